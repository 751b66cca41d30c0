#pragma once
// What the operations of this module share (private to it): running on a strand of their own,
// since a relay connection and the branches that share it must never run on two threads at once
// whatever executor the caller has, the claim as the other operations run it on theirs, and the
// helper tasks that feed a control loop's select (the control reader and the ticker).

#include <memory>
#include <optional>
#include <variant>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/time.hpp"
#include "base/net/websocket.hpp"
#include "sdk/host_access/runtime.hpp"

namespace sdk::host_access::detail {

template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = asio::co_spawn(asio::make_strand(ex), base::async::detail::boxed(std::move(op)), asio::use_awaitable);
  auto result = co_await std::move(spawned);
  co_return std::move(*result);
}

// The executor under any strands wrapped around `ex`. Tasks that own their connections (the
// streams of a tunnel or of a publication) start from it, so that each gets a strand over the
// thread pool rather than one nested in (and serialised with) their control loop's strand.
boost::asio::any_io_executor unstranded(boost::asio::any_io_executor ex);

// `claim` on the caller's strand.
boost::asio::awaitable<std::expected<Claim, HostError>> claim_here(const HostRuntime& runtime, wire::Lookup lookup);

// Stops a task on its strand; emits only while the task runs, since a finished task's slot
// handler is gone.
struct StopSwitch {
  boost::asio::cancellation_signal signal;
  bool running = true;
  void stop() {
    if (running) signal.emit(boost::asio::cancellation_type::terminal);
  }
};

// Marks its task finished when the task's frame goes.
struct Running {
  std::shared_ptr<StopSwitch> stop;
  ~Running() { stop->running = false; }
};

// Starts `task` on `ex` with the switch that stops it.
void spawn_stoppable(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task,
                     const std::shared_ptr<StopSwitch>& stop);

// Reads the control connection's events into a channel until the first error (sent too).
boost::asio::awaitable<void> read_events(base::net::WsClient& control,
                                         base::async::mpsc::Sender<std::expected<base::json::Value, HostError>> events,
                                         std::shared_ptr<StopSwitch> stop);

// Ticks at once, then every period. With a bounded channel a busy loop sees one tick for several;
// with an unbounded one missed ticks queue up.
boost::asio::awaitable<void> tick(Millis period, base::async::mpsc::Sender<std::monostate> ticks,
                                  std::shared_ptr<StopSwitch> stop);

// An OS error as "{text} (os error {n})"; other errors as their message.
std::string system_text(const boost::system::error_code& ec);

}  // namespace sdk::host_access::detail
