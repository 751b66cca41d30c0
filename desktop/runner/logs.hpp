#pragma once
// The lifecycle log view: the newest part of the runner's private `state/lifecycle.log`, read
// without following links, rendered as short labelled lines, newest first.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace desktop::runner {

// One log line rendered ("Waiting to reconnect · attempt 3 · backoff 2000 ms"), with its `at`;
// nothing when the line is invalid, its `at` malformed or its event not shown.
struct RenderedLine {
  std::string at;
  std::string message;
};
std::optional<RenderedLine> render_log_line(std::string_view line);

// RunnerLogs {entries, skipped, limited, unavailable}; a missing directory, `state` or log gives
// the empty record. The error is the OS error number (EACCES for a file that is not private).
std::expected<base::json::Value, int> read_runner_logs(const std::filesystem::path& settings_dir);

}  // namespace desktop::runner
