#pragma once
// One backend caller frame on its way to the workers: the pool answers where it goes
// (Workers::caller_route) and this sends what the answer says: the host's refusals to the caller,
// the part for at once to its worker, then the routed part in its worker's turn, after the worker's
// initialize exchange, through the worker's interposer, and the answer back to the caller.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "bridge/backend/era.hpp"
#include "bridge/agent/child.hpp"
#include "bridge/backend/era_socket.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

struct CallerFrame {
  std::string text;          // as received; passed on unchanged while the frame is unchanged
  base::json::Value frame;   // a validated ACP frame
  std::shared_ptr<pool::Workers> pool;
  EraSender outgoing;
  Liveness live;
  std::optional<agent::AcpFrameObserver> observer;
  bool at_capacity = false;  // the era's pending task set was full when the frame arrived
};

// Ends with the closed-link error when the outgoing queue is gone, with a fatal error when the
// observer, the write to the worker or the interposer's answer fails, else with success.
boost::asio::awaitable<EraResult> route_caller_frame(CallerFrame input);

}  // namespace bridge::backend
