#pragma once
// Caller frames on their way to a worker: the caller-initialize contract of a worker and the
// passage of a frame through the worker's capability interposer. Shared by the backend road (the
// era's caller-frame routing) and the local road.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/backend/era.hpp"
#include "bridge/agent/child.hpp"
#include "bridge/pool/initialize_peer.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

// The worker's initialize exchange lives with the pool (the room flow runs it too).
using pool::host_initialize_request;
using pool::initialize_peer;

// The local road's variant: initialize_peer with the caller's request, then the agent's negotiated
// result must agree with the caller's initialize result.
boost::asio::awaitable<base::Result<void>> ensure_initialized_for(std::shared_ptr<pool::Workers> pool,
                                                                  pool::WorkerPtr worker,
                                                                  base::json::Value caller_request,
                                                                  base::json::Value caller_result);

// Passes a caller frame through the worker's interposer and writes what is for the agent through
// `guard`. Gives the interposer's answer text for the caller, if any.
boost::asio::awaitable<base::Result<std::optional<std::string>>> forward(pool::WorkerPtr worker, std::string text,
                                                                         base::json::Value frame,
                                                                         pool::UnsentRequests& guard,
                                                                         std::optional<agent::AcpFrameObserver> observer,
                                                                         std::optional<Liveness> live);

}  // namespace bridge::backend
