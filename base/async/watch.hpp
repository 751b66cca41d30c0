#pragma once
// The latest value of something, observed by any number of receivers. A receiver sees the value
// that is current when it looks; intermediate values may be skipped. changed() waits for a
// version the receiver has not seen yet.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/waiter.hpp"

namespace base::async::watch {

namespace detail {

template <class T>
struct Shared {
  explicit Shared(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers_alive = 0;
  base::async::detail::WaitList waiting;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { drop(); }

  // Replaces the value and wakes every receiver. False when no receiver is left (the value is
  // stored all the same, so a later subscribe() sees it).
  bool send(T value);

  // Changes the value in place under the lock; receivers are woken only when `modify` says so.
  template <class F>
  void send_if_modified(F modify);

  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }

  // A new receiver that has seen the current value.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make(U initial);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void drop();

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : shared_(other.shared_), seen_(other.seen_) { retain(); }
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), seen_(other.seen_) {}
  Receiver& operator=(Receiver other) noexcept {
    std::swap(shared_, other.shared_);
    std::swap(seen_, other.seen_);
    return *this;
  }
  ~Receiver() { drop(); }

  // A copy of the current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->value;
  }
  // A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(shared_->mutex);
    seen_ = shared_->version;
    return shared_->value;
  }
  bool has_changed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->version != seen_;
  }

  // Waits for a value not seen yet and marks it seen. False when the sender is gone and nothing
  // new is left to see.
  boost::asio::awaitable<bool> changed();

  // Used by select(): Some(true) for an unseen value (marked seen), Some(false) when closed.
  std::optional<bool> poll_changed();
  bool subscribe(const std::shared_ptr<base::async::detail::Waiter>& waiter);

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make(U initial);
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t seen)
      : shared_(std::move(shared)), seen_(seen) {
    retain();
  }
  void retain() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->receivers_alive;
  }
  void drop() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers_alive;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t seen_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(T initial) {
  auto shared = std::make_shared<detail::Shared<T>>(std::move(initial));
  return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

// ---- implementation ----

template <class T>
void Sender<T>::drop() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->sender_gone = true;
  shared_->waiting.notify_all();
}

template <class T>
bool Sender<T>::send(T value) {
  bool anyone;
  {
    std::lock_guard lock(shared_->mutex);
    std::swap(shared_->value, value);
    ++shared_->version;
    shared_->waiting.notify_all();
    anyone = shared_->receivers_alive > 0;
  }
  return anyone;  // `value` now holds the old value, destroyed outside the lock
}

template <class T>
template <class F>
void Sender<T>::send_if_modified(F modify) {
  std::lock_guard lock(shared_->mutex);
  if (modify(shared_->value)) {
    ++shared_->version;
    shared_->waiting.notify_all();
  }
}

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::uint64_t version;
  {
    std::lock_guard lock(shared_->mutex);
    version = shared_->version;
  }
  return Receiver<T>(shared_, version);
}

template <class T>
std::optional<bool> Receiver<T>::poll_changed() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->version != seen_) {
    seen_ = shared_->version;
    return true;
  }
  if (shared_->sender_gone) return false;
  return std::nullopt;
}

template <class T>
bool Receiver<T>::subscribe(const std::shared_ptr<base::async::detail::Waiter>& waiter) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->version != seen_ || shared_->sender_gone) return false;
  shared_->waiting.add(waiter);
  return true;
}

template <class T>
boost::asio::awaitable<bool> Receiver<T>::changed() {
  for (;;) {
    co_await base::async::detail::throw_if_cancelled();
    if (auto polled = poll_changed()) co_return *polled;
    auto waiter = std::make_shared<base::async::detail::Waiter>();
    if (subscribe(waiter)) co_await waiter->wait();
  }
}

}  // namespace base::async::watch
