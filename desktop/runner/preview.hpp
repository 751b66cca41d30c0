#pragma once
// The registration preview: one run of the runner with --print-connect under time and size
// limits, and the checks that turn its printed record into the RunnerRegistration the page shows.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "desktop/runner/launch.hpp"
#include "desktop/runner/manager.hpp"

namespace desktop::runner {

// The printed bytes checked and turned into the record (the runner's version replaced by
// `desktop_version`); "Invalid runner registration preview" otherwise.
std::expected<base::json::Value, std::string> parse_preview(std::string_view bytes, std::string_view desktop_version);

struct PreviewRequest {
  std::optional<std::string> mode;
  std::optional<std::string> distribution;
  EnvLookup env = process_env();
  std::function<std::optional<std::string>()> login_shell;  // default: login_shell_path
};

// The runner_prepare body.
std::expected<base::json::Value, std::string> prepare_runner_registration(RunnerState& state,
                                                                          const PreviewRequest& request);

}  // namespace desktop::runner
