#pragma once
// Proof that a recorded pid is still the process this runner started: the kernel's start time of
// the pid (clock ticks since boot, so wall-clock changes do not matter) and the runner's markers in
// the environment the process was started with. All calls block and have no side effects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "runner/protocol/values.hpp"

namespace runner::executors {

// "{seconds}:{microseconds}" of the process's start, or "unknown:{pid}".
std::string start_identity(std::uint32_t pid);

// False when proven not ours; true when ours or when the environment cannot be read.
bool process_markers_match(std::uint32_t pid, std::string_view runner_id, std::string_view agent_id);

struct IdentityInput {
  std::optional<std::uint32_t> pid;
  std::optional<std::string> start_identity;
  runner::protocol::AssignmentState state = runner::protocol::AssignmentState::Pending;
  bool holds_child = false;
};

// Whether the recorded process still lives as the one recorded, or an error when neither presence
// nor absence can be proven.
base::Result<bool> process_identity_alive(const IdentityInput& input);

}  // namespace runner::executors
