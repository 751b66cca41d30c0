#pragma once
// What every runner launch shares: the base command with its cleared environment (allow-list,
// checked agent-tool directories, the effective PATH, the state directory) and the login shell's
// PATH, asked once per run when the desktop's own PATH lists only system directories.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/process.hpp"

namespace desktop::runner {

// The desktop's environment as launches see it (the process environment in production).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_env();

// Whether an agent-tool variable's value may reach the runner.
bool agent_tool_value_ok(std::string_view name, std::string_view value);

// The PATH to give the runner: the desktop's own unless it lists only system directories (or is
// missing or not UTF-8), then the login shell's; nothing when neither exists.
std::optional<std::string> effective_runner_path(const std::optional<std::string>& desktop_path,
                                                 const std::function<std::optional<std::string>()>& login_shell);

// One probe of `shell` (no caching): its PATH line between the markers, or nothing on any failure
// or after `deadline` (the shell is then killed and reaped).
std::optional<std::string> probe_login_shell(const std::string& shell, std::chrono::milliseconds deadline);

// The cached outcome for this process, probing $SHELL on first use (later callers wait for it).
std::optional<std::string> login_shell_path(std::chrono::milliseconds deadline = std::chrono::seconds(4));

// The runner command with the base environment; arguments, stdio and more variables are the
// caller's. `login_shell` is asked only when the desktop's PATH needs it.
base::process::Command base_runner_command(const std::filesystem::path& runner, const std::filesystem::path& settings_dir,
                                           const EnvLookup& env,
                                           const std::function<std::optional<std::string>()>& login_shell);

}  // namespace desktop::runner
