// The helpers of the control loops: the control connection's reader, the keep-alive ticker, stopping a
// task, and the executor beneath a strand.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "sdk/host_access/internal.hpp"
#include "sdk/host_access/relay.hpp"

namespace sdk::host_access::detail {

namespace asio = boost::asio;
using base::json::Value;

asio::any_io_executor unstranded(asio::any_io_executor ex) {
  for (;;) {
    if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
      ex = s->get_inner_executor();
    } else if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
      return s->get_inner_executor();
    } else {
      return ex;
    }
  }
}

void spawn_stoppable(asio::any_io_executor ex, asio::awaitable<void> task, const std::shared_ptr<StopSwitch>& stop) {
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(stop->signal.slot(), asio::detached));
}

asio::awaitable<void> read_events(base::net::WsClient& control,
                                  base::async::mpsc::Sender<std::expected<Value, HostError>> events,
                                  std::shared_ptr<StopSwitch> stop) {
  Running running{std::move(stop)};
  for (;;) {
    auto event = co_await relay::event(control);
    const bool last = !event.has_value();
    auto sending = events.send(std::move(event));
    auto sent = co_await std::move(sending);
    if (!sent || last) co_return;
  }
}

asio::awaitable<void> tick(Millis period, base::async::mpsc::Sender<std::monostate> ticks,
                           std::shared_ptr<StopSwitch> stop) {
  Running running{std::move(stop)};
  for (;;) {
    if (!ticks.try_send(std::monostate{}) && ticks.is_closed()) co_return;
    co_await base::async::sleep(period);
  }
}

}  // namespace sdk::host_access::detail
