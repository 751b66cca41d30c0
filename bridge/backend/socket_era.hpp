#pragma once
// One socket era: the life of one backend connection, from its dial (or the supervisor's first
// socket) to its end. The era publishes its outgoing queue, runs its reader loop, writer, pinger and
// watchdog until the first of them ends, then withdraws everything again.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/error/error.hpp"
#include "base/net/websocket.hpp"
#include "bridge/local/routing.hpp"
#include "bridge/backend/era.hpp"
#include "bridge/backend/supervisor_durations.hpp"
#include "bridge/agent/child.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

inline constexpr std::string_view kEraTarget = "vrell_acp::transport::outbound_ws::socket_era";

// The era's reader loop; the link passes pump_socket_with_routing.
using SocketReader = boost::asio::awaitable<EraResult> (*)(PumpInputs);

using OutputReceiver = base::async::mpsc::Receiver<pool::ChildOutput>;

// What every era of one link shares.
struct EraContext {
  std::string url;
  std::string launch_cwd;  // the launch directory as its header value
  std::optional<agent::AcpFrameObserver> observer;
  std::shared_ptr<pool::Workers> pool;
  std::shared_ptr<local::LocalRouting> local;  // the pool's local routing, when a local host was given
  LinkDurations durations;
  SocketReader reader = nullptr;
};

// The child-output receiver, lent to one era at a time; `open` turns false once it has closed.
struct LentOutput {
  OutputReceiver receiver;
  bool open = true;
};

// Runs one era: success when the connection ended or a re-dial failed (then the caller backs off),
// the error when a branch ended fatally.
boost::asio::awaitable<base::Result<void>> run_socket_era(const EraContext& context,
                                                          std::optional<base::net::WsClient>& initial,
                                                          LentOutput& output);

// The text a worker's output item puts on the socket: relayed permission requests its broker no
// longer holds are filtered out; none when nothing is left.
std::optional<std::string> era_frame(pool::ChildOutput item);

// The notice that a request relayed to the backend was settled elsewhere.
std::string cancel_request_notice(const std::string& request_id);

}  // namespace bridge::backend
