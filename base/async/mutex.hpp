#pragma once
// A mutex that can be held across co_await: waiting for it suspends the coroutine instead of
// blocking the thread. The guard unlocks on destruction. The mutex must outlive its guards.

#include <boost/asio/awaitable.hpp>

#include <mutex>
#include <optional>

#include "base/async/waiter.hpp"

namespace base::async {

class Mutex;

class MutexGuard {
 public:
  MutexGuard(MutexGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  MutexGuard& operator=(MutexGuard&& other) noexcept;
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;
  ~MutexGuard();

  void unlock();

 private:
  friend class Mutex;
  explicit MutexGuard(Mutex* mutex) : mutex_(mutex) {}
  Mutex* mutex_;
};

class Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  boost::asio::awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();

 private:
  friend class MutexGuard;
  void release();

  std::mutex mutex_;
  bool locked_ = false;
  detail::WaitList waiting_;
};

}  // namespace base::async
