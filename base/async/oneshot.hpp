/*
 * Both ends share one locked state holding an optional value and a flag for each side's departure.
 * Sending stores the value, marks the sender as gone and wakes the receiver, which takes the value
 * out on its next poll. Receiving is a loop of polling, parking a waiter and polling again, and
 * select() can drive the same two steps itself.
 */
#pragma once
// One value from one sender to one receiver. The receiver learns when the sender went away
// without sending (recv() answers nullopt); the sender learns when the receiver is gone (send()
// hands the value back).

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/waiter.hpp"

namespace base::async::oneshot {

enum class TryRecvError { Empty, Closed };

namespace detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::optional<T> value;
  // Also set by a successful send, so it means that nothing more will come, not that nothing came;
  // readers must look at `value` first.
  bool sender_gone = false;
  bool receiver_gone = false;
  base::async::detail::WaitList receivers;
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

  // Delivers the value; hands it back when the receiver is gone. The sender is spent either way.
  std::expected<void, T> send(T value);

  bool is_closed() const {
    // A sender that was moved from or has already sent holds no state and counts as closed.
    if (!shared_) return true;
    std::lock_guard lock(shared_->mutex);
    return shared_->receiver_gone;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make();
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void drop();

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      // Lets go of the old channel first, so that its sender sees the receiver gone and an
      // undelivered value is destroyed.
      drop();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The value, or nullopt when the sender went away without one (or it was already taken).
  boost::asio::awaitable<std::optional<T>> recv();
  std::expected<T, TryRecvError> try_recv();

  // Makes a later send() fail; a value sent before stays receivable.
  void close();

  // Used by select().
  std::optional<std::optional<T>> poll_recv();
  bool subscribe(const std::shared_ptr<base::async::detail::Waiter>& waiter);

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make();
  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void drop();

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto shared = std::make_shared<detail::Shared<T>>();
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// ---- implementation ----

template <class T>
void Sender<T>::drop() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->sender_gone = true;
  shared_->receivers.notify_all();
}

template <class T>
std::expected<void, T> Sender<T>::send(T value) {
  if (!shared_) return std::unexpected(std::move(value));
  // Taking the pointer out spends the sender: its destructor then finds null and does nothing. The
  // local is declared before the lock, so the state outlives the unlocking even if this was the
  // last reference.
  auto shared = std::move(shared_);
  std::lock_guard lock(shared->mutex);
  shared->sender_gone = true;
  if (shared->receiver_gone) return std::unexpected(std::move(value));
  shared->value.emplace(std::move(value));
  shared->receivers.notify_all();
  return {};
}

template <class T>
void Receiver<T>::close() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  shared_->receiver_gone = true;
}

template <class T>
void Receiver<T>::drop() {
  if (!shared_) return;
  // Declared outside the locked block so that the destructor of T runs after the mutex is
  // released.
  std::optional<T> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->receiver_gone = true;
    dropped.swap(shared_->value);
  }
}

// The outer optional says whether there is an answer, the inner one whether it holds a value.
// Nothing sent yet gives an empty outer; a sender gone without a value gives a filled outer with
// an empty inner, hence std::in_place. After 7 was sent, the first poll gives 7 and the next one
// the empty inner.
template <class T>
std::optional<std::optional<T>> Receiver<T>::poll_recv() {
  if (!shared_) return std::optional<std::optional<T>>(std::in_place);
  std::lock_guard lock(shared_->mutex);
  if (shared_->value) {
    std::optional<T> out(std::move(*shared_->value));
    shared_->value.reset();
    return out;
  }
  if (shared_->sender_gone) return std::optional<std::optional<T>>(std::in_place);
  return std::nullopt;
}

template <class T>
bool Receiver<T>::subscribe(const std::shared_ptr<base::async::detail::Waiter>& waiter) {
  if (!shared_) return false;
  std::lock_guard lock(shared_->mutex);
  // Repeats the test of poll_recv() under the lock that adds the waiter: a send between the two
  // calls has already notified, and parking now would miss it. On false the caller polls again.
  if (shared_->value || shared_->sender_gone) return false;
  shared_->receivers.add(waiter);
  return true;
}

template <class T>
boost::asio::awaitable<std::optional<T>> Receiver<T>::recv() {
  for (;;) {
    // Checked before polling on each round, so a cancelled wait ends with the value still in the
    // channel.
    co_await base::async::detail::throw_if_cancelled();
    if (auto polled = poll_recv()) co_return std::move(*polled);
    auto waiter = std::make_shared<base::async::detail::Waiter>();
    if (subscribe(waiter)) co_await waiter->wait();
  }
}

template <class T>
std::expected<T, TryRecvError> Receiver<T>::try_recv() {
  auto polled = poll_recv();
  if (!polled) return std::unexpected(TryRecvError::Empty);
  if (!*polled) return std::unexpected(TryRecvError::Closed);
  return std::move(**polled);
}

}  // namespace base::async::oneshot
