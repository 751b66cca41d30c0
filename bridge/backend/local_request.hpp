#pragma once
// One frame of one in-process caller, handled end to end against the shared worker pool: the
// caller's own discovery slot, the permission broker, session creation through the backend, and
// the worker's turn, initialize contract and interposer.

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/local/hub.hpp"
#include "bridge/local/routing.hpp"
#include "bridge/pool/discovery.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

inline constexpr std::string_view kLocalClientTarget = "vrell_acp::transport::outbound_ws::local_client";

// A fresh discovery state for one local connection.
pool::Discovery local_discovery();

// Handles one caller frame. Every refusal is answered to the caller through the hub and gives
// success; the error result is reserved for faults that end the serve loop.
boost::asio::awaitable<base::Result<void>> handle_local_request(local::LocalRequest request,
                                                                std::shared_ptr<local::LocalRouting> routing,
                                                                std::shared_ptr<pool::Workers> pool,
                                                                pool::Discovery& discovery, bool trusted);

// A trusted caller's session/new: allocates a backend session (sessionAllocate) and records the
// local set-up under the frame's id. `routing` is the hub routing the pool is linked to, if any.
boost::asio::awaitable<base::Result<void>> allocate_local(std::shared_ptr<pool::Workers> pool,
                                                          std::shared_ptr<local::LocalRouting> routing,
                                                          base::json::Value frame);

}  // namespace bridge::backend
