#pragma once
// What a socket era shares with its reader loop (the frame routing pump).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "base/net/websocket.hpp"
#include "bridge/agent/child.hpp"
#include "bridge/backend/era_socket.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

// How a branch of an era ended: the closed link (no cause; the supervisor reconnects) or a fatal
// error (the process ends).
struct EraError {
  std::optional<base::Error> fatal;

  static EraError closed() { return EraError{}; }
  static EraError failure(base::Error error) { return EraError{std::move(error)}; }
  bool is_fatal() const { return fatal.has_value(); }
};

using EraResult = std::expected<void, EraError>;

// Shared between the era's branches: true from the era start to its end.
using Liveness = std::shared_ptr<std::atomic<bool>>;

struct PumpInputs {
  // The era's socket. The pump only takes events (next()); the era's writer is its only sender.
  std::shared_ptr<base::net::WsClient> socket;
  std::shared_ptr<pool::Workers> pool;
  EraSender outgoing;  // the pump and its tasks send text messages only
  Liveness live;
  base::async::watch::Sender<std::chrono::steady_clock::time_point> last_pong;
  std::optional<agent::AcpFrameObserver> observer;
  std::optional<std::uint64_t> owner_id;  // the era's permission owner, when the pool has local routing
};

// The era's reader loop: routes every backend message until the socket ends (success), the link
// closes (EraError::closed) or a fatal error.
boost::asio::awaitable<EraResult> pump_socket_with_routing(PumpInputs inputs);

}  // namespace bridge::backend
