#pragma once
// Where the link meets room conversations. Rooms do not exist yet: a room message is checked and
// dropped, and with no room ever seen there is nothing to catch up.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

// One inbound `roomMessage` envelope. Without room conversations it is dropped (after the
// shape check that warns "invalid Backend room message rejected").
void receive_room_message(const std::shared_ptr<pool::Workers>& pool, base::json::Value envelope);

// Catches up every room the pool has seen; with no rooms there are none, so it succeeds at once.
boost::asio::awaitable<base::Result<void>> catch_up_rooms(std::shared_ptr<pool::Workers> pool);

// The detached task an era starts: runs the catch-up and logs its failure
// ("room canonical-history catch-up incomplete").
boost::asio::awaitable<void> room_catch_up_task(std::shared_ptr<pool::Workers> pool);

}  // namespace bridge::backend
