#pragma once
// What the host answers on the backend socket without a worker: `initialize` and `session/list`
// served through the era's discovery state, and the errors for a batch refused as a whole.

#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/backend/era.hpp"
#include "bridge/pool/discovery.hpp"
#include "bridge/backend/era_socket.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

// One era's discovery state; its tasks take turns through the lock.
struct EraDiscovery {
  EraDiscovery();
  base::async::Mutex lock;
  pool::Discovery discovery;
};

// Answers `frames` (host-answered methods only) through the era's discovery and sends the replies
// as one text message: an array when the frames came as a batch. A full pool is answered at once
// with its sessionStartupError envelope. Only a closed queue fails (EraError::closed()).
// Notifications (no `id`) are not answered and not run.
boost::asio::awaitable<EraResult> answer_host_requests(std::vector<base::json::Value> frames, bool batch,
                                                       std::shared_ptr<EraDiscovery> discovery,
                                                       std::shared_ptr<pool::Workers> pool,
                                                       EraSender outgoing);

// One host error per member of a refused batch that has both `method` and `id`, in member order.
std::vector<base::json::Value> batch_rejection_replies(const base::json::Value& batch, const base::Error& error);

}  // namespace bridge::backend
