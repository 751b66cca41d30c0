#pragma once
// The producer end of one platform's inbox towards the chat core. The chat bridge builds one per
// platform from its send function (admission and queueing, never waiting), the platform's queue
// semaphore and a receiver of the core's stop signal. send() gives back-pressure: on Full it waits
// for a job to finish (a permit coming free) and offers the same item again, holding no permit
// and no lock while it waits.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/semaphore.hpp"
#include "base/async/watch.hpp"

namespace adapters::core::inbox {

// The answer to a message the chat core could not take.
inline constexpr std::string_view kNotTaken =
    "No agent was free to take this message in time, so it was not answered. Please send it again.";

// Refused: not taken, and its author is to be answered so (kNotTaken) by the caller.
template <class T>
struct SendOutcome {
  enum class Kind { Queued, Dropped, Full, Closed, Refused };
  Kind kind = Kind::Dropped;
  std::optional<T> item;  // handed back with Full, Closed and Refused

  static SendOutcome queued() { return {Kind::Queued, std::nullopt}; }
  static SendOutcome dropped() { return {Kind::Dropped, std::nullopt}; }
  static SendOutcome full(T item) { return {Kind::Full, std::move(item)}; }
  static SendOutcome closed(T item) { return {Kind::Closed, std::move(item)}; }
  static SendOutcome refused(T item) { return {Kind::Refused, std::move(item)}; }
};

// The chat core's stop signal: it changes, or its sender goes away, when the core stops.
using StopReceiver = base::async::watch::Receiver<bool>;

template <class T>
class InputSender {
 public:
  using SendFn = std::function<SendOutcome<T>(T)>;

  InputSender(base::async::Semaphore permits, StopReceiver stop, SendFn send_fn)
      : permits_(std::move(permits)), stop_(std::move(stop)),
        send_fn_(std::make_shared<SendFn>(std::move(send_fn))) {}

  // One call of the send function: any of the four outcomes, decided at once.
  SendOutcome<T> try_send(T item) const { return (*send_fn_)(std::move(item)); }

  // Queued, Dropped, Closed or Refused; waits while the platform's queue is full.
  boost::asio::awaitable<SendOutcome<T>> send(T item) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
      auto outcome = try_send(std::move(item));
      if (outcome.kind != SendOutcome<T>::Kind::Full) co_return outcome;
      item = std::move(*outcome.item);
      auto race = permits_.acquire() || closed();
      auto woke = co_await std::move(race);
      if (woke.index() == 1) co_return SendOutcome<T>::closed(std::move(item));
      auto& acquired = std::get<0>(woke);
      if (!acquired) co_return SendOutcome<T>::closed(std::move(item));
      // The permit only signals that a job finished; it goes back at once.
    }
  }

  // Completes once a queue permit is free (a job finished), holding none: true; false when the
  // inbox closed first. For callers that keep items aside rather than wait in send().
  boost::asio::awaitable<bool> permit_freed() {
    using namespace boost::asio::experimental::awaitable_operators;
    auto race = permits_.acquire() || closed();
    auto woke = co_await std::move(race);
    co_return woke.index() == 0 && std::get<0>(woke).has_value();
  }

  // Completes once the chat core no longer takes input.
  boost::asio::awaitable<void> closed() const {
    StopReceiver stop = stop_;
    co_await stop.changed();
  }

  // True when closed() would complete at once.
  bool is_closed() const {
    StopReceiver stop = stop_;
    return stop.poll_changed().has_value();
  }

 private:
  base::async::Semaphore permits_;
  StopReceiver stop_;
  std::shared_ptr<SendFn> send_fn_;
};

}  // namespace adapters::core::inbox
