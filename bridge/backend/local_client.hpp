#pragma once
// The host end of the in-process hub in WebSocket mode: local callers' frames run against the
// shared worker pool, one at a time per connection, side by side across connections.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "bridge/local/hub.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

// Runs until the hub's request channel closes (success) or a request fails fatally (the error).
// `trusted` false refuses local session/new.
boost::asio::awaitable<base::Result<void>> serve_local(local::LocalHost host, std::shared_ptr<pool::Workers> pool,
                                                       bool trusted);

}  // namespace bridge::backend
