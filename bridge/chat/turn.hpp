#pragma once
// One agent turn of one chat conversation: brings the conversation's ACP session into a usable
// state, takes every message of the conversation waiting at that moment, prompts with all of
// them and gives what is to be published.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "bridge/chat/acp.hpp"
#include "bridge/chat/types.hpp"
#include "bridge/local/hub.hpp"
#include "bridge/pool/capacity.hpp"

namespace bridge::chat {

// A running turn asks the core for the jobs of its conversation that are waiting.
struct HandoffRequest {
  Key key;
  base::async::oneshot::Sender<std::vector<Job>> reply;
};
using HandoffSender = base::async::mpsc::Sender<HandoffRequest>;

// An error, nothing to publish, or the output of the turn's newest message.
using TurnResult = Result<std::optional<TurnOutput>>;

// Starts of agent sessions by chat turns: a start goes ahead only while the worker pool has room
// for it beyond the starts already under way, so that a burst of new conversations does not ask
// the backend for sessions that no worker can take. Room is a free place in the pool, or one idle
// worker to retire (the pool retires one at a time).
class StartGate : public std::enable_shared_from_this<StartGate> {
 public:
  // Held from before the session request until the worker is held for the turn.
  class Ticket {
   public:
    explicit Ticket(std::shared_ptr<StartGate> gate) : gate_(std::move(gate)) {}
    Ticket(Ticket&&) = default;
    Ticket& operator=(Ticket&&) = default;
    ~Ticket() {
      if (gate_) gate_->finish();
    }

   private:
    std::shared_ptr<StartGate> gate_;
  };

  std::optional<Ticket> try_start(pool::Capacity& capacity);

 private:
  void finish();
  std::mutex mutex_;
  std::uint64_t starting_ = 0;
};

inline constexpr std::string_view kClientName = "vrell-acp-chat";
inline constexpr std::string_view kClientVersion = "0.14.0";

// `job` is taken at the hand-off; a turn that fails before it (a start with no worker free, among
// others) leaves it in place.
boost::asio::awaitable<TurnResult> turn(const std::string& cwd, std::optional<Job>& job, Conversation& conversation,
                                        const local::LocalConnector& connector, HandoffSender handoff,
                                        StartGate& gate);

}  // namespace bridge::chat
