#pragma once
// The room tables of the pool state, keyed by room session id (or native session id where said).
// The pool only holds them; bridge/rooms owns their rules.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/room_gate/history.hpp"

namespace bridge::pool {

class Worker;

// One room message on its way to its session's reception task, with its earlier lines.
struct RoomItem {
  base::json::Value message;
  room_gate::Lines earlier;
};

// A request the room flow sent to a worker itself, waiting for the agent's answer (the pool's
// request table keeps them, by request id text).
struct RoomWaiter {
  std::shared_ptr<Worker> worker;
  base::async::oneshot::Sender<base::Result<base::json::Value>> reply;
};

struct RoomTables {
  std::unordered_map<std::string, std::string> agent_ids;
  std::unordered_map<std::string, std::int64_t> high_water;
  std::set<std::pair<std::string, std::string>> seen;
  std::unordered_map<std::string, room_gate::History> histories;
  std::unordered_map<std::string, room_gate::Held> held;
  std::unordered_map<std::string, base::async::mpsc::Sender<RoomItem>> reception;
  // Native session id to the queue of the room turn prompting it.
  std::unordered_map<std::string, base::async::mpsc::Sender<base::json::Value>> updates;
  // Backend session ids whose native session was created or resumed in their current worker.
  std::set<std::string> ready;
};

}  // namespace bridge::pool
