#pragma once
// The text of a room turn's prompt: who the agent is in the room, the room's brief, owner,
// participants, rules and policy, debug guidance, the canonical history reference, the held
// messages and the message itself.

#include <optional>
#include <string>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/context/env.hpp"
#include "bridge/room_gate/history.hpp"

namespace bridge::rooms {

inline constexpr std::size_t kPromptLimit = 70'949'547;

// `held` is the session's held list when the prompt carries it.
base::Result<std::string> room_prompt(const base::json::Value& message, const room_gate::Held* held,
                                      const context::Lookup& env = context::process_env());

// ROOMS.md of the agent context directory, only when VRELL_ACP_CONTEXT_DEBUG is exactly "1".
std::optional<std::string> room_guidance(const context::Lookup& env);

}  // namespace bridge::rooms
