#pragma once
// The pure pieces of a room turn: the backend requests that admit and complete it, the reading of
// the agent's reply text, the negotiation a room needs of the agent, the room's working directory
// and the outcome the turn's log record names.

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/context/env.hpp"

namespace bridge::rooms {

inline constexpr std::size_t kPublicationLimit = 65'536;

// {"type":"roomTurnAdmit","id",sessionId,agentId,attemptId,triggerMessageId,epochId,setupRevision,nativeSessionId}
base::json::Value admit_request(const base::json::Value& message, std::string_view agent, std::string_view attempt,
                                std::string_view native);
// {"type":"roomTurnComplete","id",sessionId,agentId,attemptId,body,stopReason,usage,noContent}
base::json::Value complete_request(const base::json::Value& message, std::string_view agent, std::string_view attempt,
                                   const std::string& body, const base::json::Value& prompt_result);

// The text the agent wrote after its last tool call; "room response exceeds publication limit"
// past 65,536 bytes.
base::Result<std::string> room_text(const std::vector<base::json::Value>& updates);

// protocolVersion 1, and resume advertised when an existing native session must be resumed.
base::Result<void> check_room_negotiation(const base::json::Value& result, bool resume);

// VRELL_ACP_ROOM_CWD when it is an absolute path, else "/home/node".
std::string room_cwd(const context::Lookup& env = context::process_env());

// The `outcome` of a completed turn's record, from the completion's reply; `prompted` is false
// when the prompt failed.
std::string_view turn_outcome(const base::json::Value& reply, bool prompted, bool body_empty);

}  // namespace bridge::rooms
