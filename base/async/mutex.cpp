/*
 * Waiters park on a list and retry whenever the flag `locked_` is cleared, while the std::mutex
 * guards only flag and list and is never held across a suspension.
 */
#include "base/async/mutex.hpp"

namespace base::async {

MutexGuard& MutexGuard::operator=(MutexGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    mutex_ = std::exchange(other.mutex_, nullptr);
  }
  return *this;
}

MutexGuard::~MutexGuard() { unlock(); }

void MutexGuard::unlock() {
  if (auto* m = std::exchange(mutex_, nullptr)) m->release();
}

boost::asio::awaitable<MutexGuard> Mutex::lock() {
  for (;;) {
    co_await detail::throw_if_cancelled();
    auto waiter = std::make_shared<detail::Waiter>();
    {
      std::lock_guard lock(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return MutexGuard(this);
      }
      // Added under the same lock that saw `locked_` set, so a release cannot slip in between and
      // leave this waiter asleep.
      waiting_.add(waiter);
    }
    co_await waiter->wait();
  }
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return MutexGuard(this);
}

void Mutex::release() {
  std::lock_guard lock(mutex_);
  locked_ = false;
  waiting_.notify_all();
}

}  // namespace base::async
