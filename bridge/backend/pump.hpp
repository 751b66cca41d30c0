#pragma once
// The era's reader loop with the hub it filters against. pump_socket_with_routing (era.hpp) is
// this loop with the pool's own hub link.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "bridge/local/routing.hpp"
#include "bridge/backend/era.hpp"

namespace bridge::backend {

// `hub`: the local hub's routing the pool is linked to, or null. Run it on a strand (as every
// task of the runtime is): its pending tasks share the pump's executor.
boost::asio::awaitable<EraResult> pump_socket_with_hub(PumpInputs inputs, std::shared_ptr<local::LocalRouting> hub);

}  // namespace bridge::backend
