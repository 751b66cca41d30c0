#pragma once
// Where an assignment runs and what a process runtime is given of its own: the agent directory in
// the state directory, the assignment's working directory (named, recorded, or the runner user's
// home), and managed configuration directories for the coding agents it may run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "runner/protocol/launch.hpp"

namespace runner::workspace {

// Letters, digits, '-' and '_' only, not empty.
bool valid_agent_id(std::string_view agent_id);

// The canonical form of an absolute existing directory.
base::Result<std::filesystem::path> existing(const std::filesystem::path& path);

base::Result<std::filesystem::path> resolve(const std::filesystem::path& state_dir, std::string_view agent_id,
                                            const std::optional<std::string>& retained,
                                            const std::optional<std::string>& requested, bool create_missing);

// Whether `dir` is the runner user's home as the password database gives it, the directory resolve
// falls back to; false when the home cannot be looked up.
bool is_owner_home(const std::filesystem::path& dir);

// state_dir/agent/{agent_id} as real directories (0755), never through a symbolic link.
base::Result<void> create_workspace(const std::filesystem::path& state_dir, std::string_view agent_id);
base::Result<void> remove_workspace(const std::filesystem::path& state_dir, std::string_view agent_id);

// Adds CLAUDE_CONFIG_DIR, CODEX_HOME (created in the agent directory) and VRELL_HOME unless given.
base::Result<void> configure(runner::protocol::LaunchConfig& config, const std::filesystem::path& agent_dir);

base::Result<void> create_runtime_config_dirs(const std::filesystem::path& agent_dir, std::string_view runtime);

}  // namespace runner::workspace
