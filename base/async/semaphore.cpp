/*
 * Counts permits under one mutex, in a state shared by semaphore handles and permits. An acquirer
 * that finds too few parks on a wait list; each return, top-up or close wakes the whole list, and
 * the woken re-check the count, so arrival order is not kept.
 */
#include "base/async/semaphore.hpp"

#include <mutex>

#include "base/async/waiter.hpp"

namespace base::async {

namespace detail {
struct SemaphoreState {
  std::mutex mutex;
  std::size_t available = 0;
  bool closed = false;
  WaitList waiting;

  void give_back(std::size_t n) {
    std::lock_guard lock(mutex);
    available += n;
    // Wakes everyone because the amounts wanted are not recorded; resumptions are posted, so none
    // runs under this lock.
    waiting.notify_all();
  }
};
}  // namespace detail

// The source is left with a zero count, so its destructor returns nothing.
Permit::Permit(Permit&& other) noexcept
    : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    if (state_ && count_ > 0) state_->give_back(count_);
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

Permit::~Permit() {
  if (state_ && count_ > 0) state_->give_back(count_);
}

void Permit::forget() {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = permits;
}

boost::asio::awaitable<std::expected<Permit, AcquireError>> Semaphore::acquire(std::size_t n) {
  for (;;) {
    // Repeated after each wake-up, so a waiter cancelled meanwhile throws before it takes permits.
    co_await detail::throw_if_cancelled();
    auto waiter = std::make_shared<detail::Waiter>();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) co_return std::unexpected(AcquireError::Closed);
      // With 3 available, acquire(2) leaves 1 and a second acquire(2) parks.
      if (state_->available >= n) {
        state_->available -= n;
        co_return Permit(state_, n);
      }
      // Added under the lock that covered the check, so a return in between cannot be missed.
      state_->waiting.add(waiter);
    }
    co_await waiter->wait();
  }
}

std::expected<Permit, TryAcquireError> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return std::unexpected(TryAcquireError::Closed);
  if (state_->available < n) return std::unexpected(TryAcquireError::NoPermits);
  state_->available -= n;
  return Permit(state_, n);
}

void Semaphore::add_permits(std::size_t n) { state_->give_back(n); }

void Semaphore::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  state_->waiting.notify_all();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace base::async
