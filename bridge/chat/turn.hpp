#pragma once
// One agent turn of one chat conversation: brings the conversation's ACP session into a usable
// state, takes every message of the conversation waiting at that moment, prompts with all of
// them and gives what is to be published.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "bridge/chat/acp.hpp"
#include "bridge/chat/types.hpp"
#include "bridge/local/hub.hpp"

namespace bridge::chat {

// A running turn asks the core for the jobs of its conversation that are waiting.
struct HandoffRequest {
  Key key;
  base::async::oneshot::Sender<std::vector<Job>> reply;
};
using HandoffSender = base::async::mpsc::Sender<HandoffRequest>;

// An error, nothing to publish, or the output of the turn's newest message.
using TurnResult = Result<std::optional<TurnOutput>>;

inline constexpr std::string_view kClientName = "vrell-acp-chat";
inline constexpr std::string_view kClientVersion = "0.14.0";

boost::asio::awaitable<TurnResult> turn(const std::string& cwd, Job job, Conversation& conversation,
                                        const local::LocalConnector& connector, HandoffSender handoff);

}  // namespace bridge::chat
