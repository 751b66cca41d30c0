#pragma once
// Room conversations of the worker pool: the reception of `roomMessage` envelopes (validation,
// duplicates, replays, the classifier's history, one reception task per room session), the room
// turn that admits, prompts and completes, the agent requests a turn sends, and the catch-up of
// the rooms after a reconnect.

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/pool/workers.hpp"
#include "bridge/room_gate/history.hpp"

namespace bridge::rooms {

// One inbound envelope. Never fails and never waits for a turn.
void receive_room_message(const std::shared_ptr<pool::Workers>& pool, base::json::Value envelope);

// One room message played through to its end.
boost::asio::awaitable<base::Result<void>> drive_room_message(std::shared_ptr<pool::Workers> pool,
                                                              base::json::Value message, room_gate::Lines earlier);

// A request the room flow sends to its agent: the result, or the failure. `native` marks an
// agent that answered with a JSON-RPC error ("native room request failed").
struct RoomFailure {
  base::Error error;
  bool native = false;
};
boost::asio::awaitable<std::expected<base::json::Value, RoomFailure>> room_request(std::shared_ptr<pool::Workers> pool,
                                                                                  pool::WorkerPtr worker,
                                                                                  std::string method,
                                                                                  base::json::Value params);

// The worker bound to the message's room session, spawned when needed.
boost::asio::awaitable<base::Result<pool::WorkerPtr>> room_worker(std::shared_ptr<pool::Workers> pool,
                                                                  const base::json::Value& message);
// The agent's native session for the room, created or resumed when not open in this worker.
boost::asio::awaitable<base::Result<std::string>> open_room_session(std::shared_ptr<pool::Workers> pool,
                                                                    pool::WorkerPtr worker,
                                                                    base::json::Value negotiated);

// Asks the backend, page by page, for the room messages after each room's high-water mark.
boost::asio::awaitable<base::Result<void>> catch_up_rooms(std::shared_ptr<pool::Workers> pool);
// The detached task of an era start: the catch-up, its failure logged.
boost::asio::awaitable<void> room_catch_up_task(std::shared_ptr<pool::Workers> pool);

}  // namespace bridge::rooms
