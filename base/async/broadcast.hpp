#pragma once
// Every receiver sees every value, in order. The channel keeps the last `capacity` values; a
// receiver that fell further behind gets Lagged with the number of values it missed and then
// continues with the oldest value still kept. The channel closes when the last sender goes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async/waiter.hpp"

namespace base::async::broadcast {

struct RecvError {
  enum class Kind { Closed, Lagged, Empty };
  Kind kind;
  std::uint64_t skipped = 0;  // for Lagged: how many values were missed

  bool closed() const { return kind == Kind::Closed; }
  bool lagged() const { return kind == Kind::Lagged; }
  bool empty() const { return kind == Kind::Empty; }
  friend bool operator==(const RecvError&, const RecvError&) = default;
};

namespace detail {

template <class T>
struct Shared {
  std::mutex mutex;
  std::deque<T> values;     // the last `capacity` values
  std::uint64_t first = 0;  // sequence number of values.front()
  std::size_t capacity = 1;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  base::async::detail::WaitList waiting;

  std::uint64_t next() const { return first + values.size(); }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : shared_(other.shared_) {
    std::lock_guard lock(shared_->mutex);
    ++shared_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(shared_, other.shared_);
    return *this;
  }
  ~Sender();

  // Stores the value for every receiver; the count of receivers that will see it (0: none, the
  // value is dropped).
  std::size_t send(T value);

  // A receiver that sees values sent from now on.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->receivers;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::Shared<T>> shared) : shared_(std::move(shared)) {}

  std::shared_ptr<detail::Shared<T>> shared_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : shared_(std::move(other.shared_)), next_(other.next_) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      drop();
      shared_ = std::move(other.shared_);
      next_ = other.next_;
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value; Lagged(n) once after falling behind; Closed when all senders are gone and
  // every value was seen.
  boost::asio::awaitable<std::expected<T, RecvError>> recv();
  // As recv(), or Empty at once.
  std::expected<T, RecvError> try_recv();

  // Used by select().
  std::optional<std::expected<T, RecvError>> poll_recv();
  bool subscribe(const std::shared_ptr<base::async::detail::Waiter>& waiter);

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
  friend class Sender<T>;
  Receiver(std::shared_ptr<detail::Shared<T>> shared, std::uint64_t next)
      : shared_(std::move(shared)), next_(next) {}
  void drop() {
    if (!shared_) return;
    std::lock_guard lock(shared_->mutex);
    --shared_->receivers;
  }

  std::shared_ptr<detail::Shared<T>> shared_;
  std::uint64_t next_ = 0;
};

// A broadcast channel keeping the last `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto shared = std::make_shared<detail::Shared<T>>();
  shared->capacity = capacity == 0 ? 1 : capacity;
  shared->receivers = 1;
  return {Sender<T>(shared), Receiver<T>(shared, 0)};
}

// ---- implementation ----

template <class T>
Sender<T>::~Sender() {
  if (!shared_) return;
  std::lock_guard lock(shared_->mutex);
  if (--shared_->senders == 0) shared_->waiting.notify_all();
}

template <class T>
std::size_t Sender<T>::send(T value) {
  std::optional<T> evicted;  // destroyed outside the lock
  std::lock_guard lock(shared_->mutex);
  if (shared_->receivers == 0) return 0;
  shared_->values.push_back(std::move(value));
  if (shared_->values.size() > shared_->capacity) {
    evicted.emplace(std::move(shared_->values.front()));
    shared_->values.pop_front();
    ++shared_->first;
  }
  shared_->waiting.notify_all();
  return shared_->receivers;
}

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::lock_guard lock(shared_->mutex);
  ++shared_->receivers;
  return Receiver<T>(shared_, shared_->next());
}

template <class T>
std::optional<std::expected<T, RecvError>> Receiver<T>::poll_recv() {
  std::lock_guard lock(shared_->mutex);
  if (next_ < shared_->first) {
    auto skipped = shared_->first - next_;
    next_ = shared_->first;
    return std::unexpected(RecvError{RecvError::Kind::Lagged, skipped});
  }
  if (next_ < shared_->next()) {
    T value = shared_->values[next_ - shared_->first];
    ++next_;
    return value;
  }
  if (shared_->senders == 0) return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
  return std::nullopt;
}

template <class T>
bool Receiver<T>::subscribe(const std::shared_ptr<base::async::detail::Waiter>& waiter) {
  std::lock_guard lock(shared_->mutex);
  if (next_ < shared_->next() || shared_->senders == 0) return false;
  shared_->waiting.add(waiter);
  return true;
}

template <class T>
boost::asio::awaitable<std::expected<T, RecvError>> Receiver<T>::recv() {
  for (;;) {
    co_await base::async::detail::throw_if_cancelled();
    if (auto polled = poll_recv()) co_return std::move(*polled);
    auto waiter = std::make_shared<base::async::detail::Waiter>();
    if (subscribe(waiter)) co_await waiter->wait();
  }
}

template <class T>
std::expected<T, RecvError> Receiver<T>::try_recv() {
  if (auto polled = poll_recv()) return std::move(*polled);
  return std::unexpected(RecvError{RecvError::Kind::Empty, 0});
}

}  // namespace base::async::broadcast
