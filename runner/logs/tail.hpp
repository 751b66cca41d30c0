#pragma once
// The end of an agent's captured stdout or stderr, for the backend's log tail command.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "runner/persistence/record.hpp"
#include "runner/protocol/commands.hpp"
#include "runner/protocol/events.hpp"

namespace runner::logs {

inline constexpr std::uint64_t kMaxTailBytes = 65536;
inline constexpr std::uint64_t kMaxTailLines = 1000;
inline constexpr std::string_view kCaptureDir = ".quellan";

// "agent.out.log", "agent.err.log.1", ...
std::string_view capture_file_name(runner::protocol::LogSource source, runner::protocol::LogGeneration generation);

// Builds the log result: the selected bytes, or a failure code in `unavailable`. The capture,
// diagnostics and executable members are left for the caller.
runner::protocol::AssignmentLogResult tail(const std::optional<runner::persistence::AssignmentRecord>& record,
                                           const runner::protocol::AssignmentLogTail& command,
                                           const std::filesystem::path& agent_dir);

// The bytes kept of `data` when only the last `max_lines` lines are wanted (a final newline does
// not start a line of its own): the offset of the first kept byte.
std::size_t last_lines_start(std::string_view data, std::uint64_t max_lines);

}  // namespace runner::logs
