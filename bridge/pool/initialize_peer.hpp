#pragma once
// The initialize exchange of a worker: the host's own initialize request, presented once under the
// worker's caller-initialize contract, its answer recorded with the worker's slot.

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::pool {

// The host's own initialize request, used for every worker the backend road and rooms write to.
base::json::Value host_initialize_request();

// Makes sure `worker` was initialized under a contract consistent with `request`; the failure's
// message is one of the fixed failure texts ("native worker retiring", …).
boost::asio::awaitable<base::Result<void>> initialize_peer(std::shared_ptr<Workers> pool, WorkerPtr worker,
                                                           base::json::Value request);
// The same with the host's own request.
boost::asio::awaitable<base::Result<void>> initialize_peer(std::shared_ptr<Workers> pool, WorkerPtr worker);
// Its outcome when it needs no exchange (the worker is refused, or already negotiated under the
// same contract); nothing when the exchange must run.
std::optional<base::Result<void>> host_peer_initialized(const WorkerPtr& worker);

}  // namespace bridge::pool
