#pragma once
// A value set at most once, initialised lazily by whichever caller comes first. Concurrent callers
// wait for that initialisation; if it fails (throws or is cancelled) the next caller tries again.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/waiter.hpp"

namespace base::async {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value when it is set, else nullptr.
  const T* get() const {
    std::lock_guard lock(mutex_);
    return value_ ? &*value_ : nullptr;
  }

  // Sets the value unless it is set already (or being initialised); false then.
  bool set(T value) {
    std::lock_guard lock(mutex_);
    if (value_ || initialising_) return false;
    value_.emplace(std::move(value));
    waiting_.notify_all();
    return true;
  }

  // The value, running `init()` (returning awaitable<T>) when nobody has set it yet.
  template <class F>
  boost::asio::awaitable<std::reference_wrapper<const T>> get_or_init(F init);

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool initialising_ = false;
  detail::WaitList waiting_;
};

template <class T>
template <class F>
boost::asio::awaitable<std::reference_wrapper<const T>> OnceCell<T>::get_or_init(F init) {
  for (;;) {
    auto waiter = std::make_shared<detail::Waiter>();
    {
      std::lock_guard lock(mutex_);
      if (value_) co_return std::cref(*value_);
      if (!initialising_) {
        initialising_ = true;
        break;
      }
      waiting_.add(waiter);
    }
    co_await waiter->wait();
  }
  // This caller initialises. If init() throws (cancellation included), give the turn away.
  struct Reset {
    OnceCell* cell;
    bool armed = true;
    ~Reset() {
      if (!armed) return;
      std::lock_guard lock(cell->mutex_);
      cell->initialising_ = false;
      cell->waiting_.notify_all();
    }
  } reset{this};
  T value = co_await init();
  std::lock_guard lock(mutex_);
  reset.armed = false;
  initialising_ = false;
  value_.emplace(std::move(value));
  waiting_.notify_all();
  co_return std::cref(*value_);
}

}  // namespace base::async
