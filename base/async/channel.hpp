#pragma once
// Multi-producer, single-consumer channel, bounded or unbounded.
//
// The channel closes when the receiver calls close() or goes away, or when the last Sender goes
// away. Items already queued when it closes still reach the receiver; recv() answers nullopt only
// once the channel is closed and drained. Waits honour per-operation cancellation (cancellation
// slots, so co_spawn with a signal or an awaitable `||`), and a cancelled recv() leaves the item
// in the channel: the item is taken only after the wait ended and the coroutine was found not
// cancelled. Under an awaitable `||` this holds when the branches share a strand (every TaskSet
// task and the runtime's main coroutine run on one); select() is the way to wait on several.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/waiter.hpp"

namespace base::async::mpsc {

enum class TrySendErrorKind { Full, Closed };

// A value that could not be sent comes back to the caller.
template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
  bool full() const { return kind == TrySendErrorKind::Full; }
  bool closed() const { return kind == TrySendErrorKind::Closed; }
};

template <class T>
struct SendError {
  T value;
};

enum class TryRecvError { Empty, Disconnected };

// How send() wakes a parked receiver. AtOnce: the receiver runs before send() returns, when it
// waits on the sender's own thread (see detail::Waiter::fire_at_once). Posted: through a pass of
// the scheduler, so that what the sender queues before it next waits joins the same batch; for a
// receiver that takes everything waiting in one go. try_send and close always post.
enum class Wake { AtOnce, Posted };

namespace detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t capacity = 0;  // 0: unbounded
  Wake wake = Wake::AtOnce;
  std::size_t senders = 1;
  bool closed = false;
  base::async::detail::WaitList receivers;  // parked until an item arrives or the channel closes
  base::async::detail::WaitList senders_waiting;  // parked until there is room or it closes

  bool has_room() const { return capacity == 0 || queue.size() < capacity; }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

// A channel that holds at most `capacity` items (capacity 0 is treated as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, Wake wake = Wake::AtOnce);

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) { retain(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      release();
      shared_ = other.shared_;
      retain();
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Waits for room; fails, handing the value back, once the channel is closed.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T value);

  // As send(), but a parked receiver stays parked (unless the channel is full: it is woken at
  // once to make room), so that what the sender queues until its flush() joins one batch. For a
  // sender that knows where its batch ends, and flushes there on every path.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send_held(T value);
  // Wakes a receiver parked while items wait: at once (see Wake::AtOnce; only inside an awaited
  // operation, holding no lock) or through the scheduler.
  void flush(Wake how = Wake::AtOnce);

  // Queues the value at once or hands it back, telling a full channel from a closed one.
  std::expected<void, TrySendError<T>> try_send(T value);

  bool is_closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity, Wake wake);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void retain() {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  void release();
  boost::asio::awaitable<std::expected<void, SendError<T>>> send_as(T value, bool held);

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close_and_clear();
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close_and_clear(); }

  // The next item; nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv();

  std::expected<T, TryRecvError> try_recv();

  // Refuses further sends; queued items can still be received.
  void close();

  std::size_t size() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->queue.size();
  }

  // Used by select(): take an item or learn of the close without waiting; park a waiter.
  std::optional<std::optional<T>> poll_recv();
  bool subscribe(const std::shared_ptr<base::async::detail::Waiter>& waiter);

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity, Wake wake);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();

  explicit Receiver(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}
  void close_and_clear();

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, Wake wake) {
  auto shared = std::make_shared<detail::Shared<T>>();
  shared->capacity = capacity == 0 ? 1 : capacity;
  shared->wake = wake;
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// A channel without a bound: send never waits and try_send is never Full.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto shared = std::make_shared<detail::Shared<T>>();
  shared->capacity = 0;
  return {Sender<T>(shared), Receiver<T>(shared)};
}

// ---- implementation ----

template <class T>
void Sender<T>::release() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (--shared_->senders == 0) {
    shared_->closed = true;
    shared_->receivers.notify_all();
  }
  // shared_ keeps the state alive only as long as this handle; dropped by the caller.
}

template <class T>
boost::asio::awaitable<std::expected<void, SendError<T>>> Sender<T>::send(T value) {
  return send_as(std::move(value), false);
}

template <class T>
boost::asio::awaitable<std::expected<void, SendError<T>>> Sender<T>::send_held(T value) {
  return send_as(std::move(value), true);
}

template <class T>
boost::asio::awaitable<std::expected<void, SendError<T>>> Sender<T>::send_as(T value, bool held) {
  for (;;) {
    co_await base::async::detail::throw_if_cancelled();
    // Made only for a full channel: most sends find room.
    std::shared_ptr<base::async::detail::Waiter> waiter;
    {
      // The sender is inside an awaited operation, where other tasks may run: a receiver parked on
      // this thread takes the item before send() returns, instead of after a scheduler pass.
      base::async::detail::Wakes wakes;
      std::lock_guard lock(shared_->mutex);
      if (shared_->closed) co_return std::unexpected(SendError<T>{std::move(value)});
      if (shared_->has_room()) {
        shared_->queue.push_back(std::move(value));
        if (held) {
          // The receiver stays parked until the flush.
        } else if (shared_->wake == Wake::AtOnce) {
          shared_->receivers.notify_all(wakes);
        } else {
          shared_->receivers.notify_all();
        }
      } else {
        // Only the receiver makes room: a held batch wakes it now, on what it holds so far.
        if (held) shared_->receivers.notify_all(wakes);
        waiter = std::make_shared<base::async::detail::Waiter>();
        shared_->senders_waiting.add(waiter);
      }
    }
    if (!waiter) co_return std::expected<void, SendError<T>>{};
    co_await waiter->wait();
  }
}

template <class T>
void Sender<T>::flush(Wake how) {
  base::async::detail::Wakes wakes;
  std::lock_guard lock(shared_->mutex);
  if (shared_->queue.empty()) return;
  if (how == Wake::AtOnce) {
    shared_->receivers.notify_all(wakes);
  } else {
    shared_->receivers.notify_all();
  }
}

template <class T>
std::expected<void, TrySendError<T>> Sender<T>::try_send(T value) {
  std::lock_guard lock(shared_->mutex);
  if (shared_->closed) return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
  if (!shared_->has_room()) return std::unexpected(TrySendError<T>{TrySendErrorKind::Full, std::move(value)});
  shared_->queue.push_back(std::move(value));
  shared_->receivers.notify_all();
  return {};
}

template <class T>
std::optional<std::optional<T>> Receiver<T>::poll_recv() {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->queue.empty()) {
    std::optional<T> item(std::move(shared_->queue.front()));
    shared_->queue.pop_front();
    shared_->senders_waiting.notify_all();
    return item;
  }
  if (shared_->closed) return std::optional<std::optional<T>>(std::in_place);
  return std::nullopt;
}

template <class T>
bool Receiver<T>::subscribe(const std::shared_ptr<base::async::detail::Waiter>& waiter) {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->queue.empty() || shared_->closed) return false;
  shared_->receivers.add(waiter);
  return true;
}

template <class T>
boost::asio::awaitable<std::optional<T>> Receiver<T>::recv() {
  for (;;) {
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
  if (!*polled) return std::unexpected(TryRecvError::Disconnected);
  return std::move(**polled);
}

template <class T>
void Receiver<T>::close() {
  std::lock_guard lock(shared_->mutex);
  shared_->closed = true;
  shared_->senders_waiting.notify_all();
  shared_->receivers.notify_all();
}

template <class T>
void Receiver<T>::close_and_clear() {
  if (!shared_) return;
  std::deque<T> dropped;  // destroyed outside the lock: an item's destructor may use the channel
  {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    dropped.swap(shared_->queue);
    shared_->senders_waiting.notify_all();
  }
}

}  // namespace base::async::mpsc
