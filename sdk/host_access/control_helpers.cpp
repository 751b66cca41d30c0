// The helper tasks of the control loops: the control connection's reader and the keep-alive ticker.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "sdk/host_access/internal.hpp"
#include "sdk/host_access/relay.hpp"

namespace sdk::host_access::detail {

namespace asio = boost::asio;
using base::json::Value;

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
