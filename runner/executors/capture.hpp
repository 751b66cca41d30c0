#pragma once
// Capture of a host runtime's stdout and stderr into private rotated files, one drain thread per
// stream. The thread reads the pipe to its end even without a file, so a child never blocks on
// a full pipe.

#include <filesystem>
#include <optional>
#include <string_view>

#include "runner/lifecycle/file_sink.hpp"
#include "runner/logs/capture_health.hpp"

namespace runner::executors {

// Creates the capture directory and opens "agent.{stream}.log" in it; none when that fails.
std::optional<runner::lifecycle::FileSink> agent_log_sink(const std::filesystem::path& dir, std::string_view stream);

// Starts a detached thread that owns `fd` and the sink until the pipe ends.
void drain_agent_output(int fd, std::optional<runner::lifecycle::FileSink> sink, logs::CaptureHealth health);

}  // namespace runner::executors
