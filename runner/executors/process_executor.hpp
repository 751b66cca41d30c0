#pragma once
// The host-process executor: starts an agent runtime as the leader of a new process group with an
// environment built from nothing (a short allow-list of the runner's own variables plus the launch
// configuration and the runner's markers), captures its output, and stops its group.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/process/process.hpp"
#include "runner/logs/capture_health.hpp"
#include "runner/protocol/commands.hpp"
#include "runner/protocol/launch.hpp"

namespace runner::executors {

using runner::protocol::Executor;
using Environment = std::map<std::string, std::string>;

inline constexpr std::string_view kRunnerIdVar = "VRELL_RUNNER_ID";
inline constexpr std::string_view kAgentIdVar = "VRELL_RUNNER_AGENT_ID";
inline constexpr std::string_view kLaunchEpochVar = "VRELL_RUNNER_LAUNCH_EPOCH";
inline constexpr std::string_view kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// Signal waits of a stop; tests shrink them.
struct StopDurations {
  std::chrono::milliseconds term_wait{5000};
  std::chrono::milliseconds kill_wait{5000};
  std::chrono::milliseconds kill_poll{50};
  std::chrono::milliseconds adopted_term_poll{100};
};

struct LaunchedProcess {
  base::process::Child child;
  std::uint32_t pid = 0;
  std::uint32_t pgid = 0;
  logs::CaptureHealth out;
  logs::CaptureHealth err;
  std::optional<std::string> executable_sha256;
};

base::Result<void> validate_launch(Executor kind, const runner::protocol::LaunchConfig& config);

Environment marker_env(std::string_view runner_id, std::string_view agent_id, std::uint32_t launch_epoch);
Environment launch_environment(const runner::protocol::LaunchConfig& config, std::string_view runner_id,
                               std::string_view agent_id, std::uint32_t launch_epoch);

// The runner's own variables, as far as they are set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
std::optional<std::string> process_env(std::string_view name);

// The child's complete environment: allow-listed runner values, acceptable managed-configuration
// values, the fallback PATH, then the launch environment over all of it.
Environment child_environment(const EnvLookup& runner_env, const Environment& launch_env);

// Whether a runner value of a managed-configuration variable may be handed on.
bool acceptable_config_value(std::string_view name, std::string_view value);

// The program to start for command[0]: unchanged with a '/', else an executable file in bin/
// beside the runner or beside it, else the bare name for the child's PATH.
std::string resolve_program(std::string_view name, const std::optional<std::filesystem::path>& runner_dir);

// Blocking: validates, builds the environment, spawns and hands the output to capture threads.
base::Result<LaunchedProcess> launch_process(const boost::asio::any_io_executor& executor, std::string_view runner_id,
                                             const runner::protocol::AssignmentStart& start,
                                             const std::filesystem::path& agent_dir,
                                             const EnvLookup& runner_env = process_env);

// TERM to the group, wait, then KILL and poll; the child's exit status.
boost::asio::awaitable<base::Result<base::process::ExitStatus>> stop_process(LaunchedProcess& child,
                                                                             StopDurations durations);

}  // namespace runner::executors
