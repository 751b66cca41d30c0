#pragma once
// The control session around the loop: lifecycle log, Docker check, registration record, owner
// restore, the race between the loop and the operator's stop (SIGINT, SIGTERM, optionally end of
// stdin), the optional bounded teardown and the final log flush.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "runner/control/assignments.hpp"
#include "runner/control/connection.hpp"
#include "runner/control/durations.hpp"
#include "runner/lifecycle/log.hpp"
#include "runner/state/store.hpp"

namespace runner::control {

// The Docker executor's start-up check: reached and Linux containers, not reachable (set-up
// failed), or reached but failing its check.
enum class DockerStatus { Ready, SetupFailed, Unavailable };
using DockerSetup =
    std::function<boost::asio::awaitable<DockerStatus>(std::string runner_id, std::optional<std::string> socket)>;

struct SessionArgs {
  std::string control_url;
  std::optional<std::string> docker_socket;
  std::filesystem::path state_dir;
  runner::state::RunnerState state;
  bool process_enabled = true;
  bool docker_enabled = true;
  bool exit_on_stdin_eof = false;
  bool stop_assignments_on_shutdown = false;
};

struct SessionServices {
  DockerSetup docker_setup;  // unset: Docker set-up fails
  AssignmentsFactory assignments;
  Durations durations;
};

// Success means the operator stopped the runner; an error means set-up or the shutdown monitor
// failed, or the control loop stopped for good.
boost::asio::awaitable<base::Result<void>> serve_session(SessionArgs args, SessionServices services);

boost::asio::awaitable<base::Result<void>> run_with_log(SessionConfig config, runner::lifecycle::LifecycleLog log,
                                                        SessionServices services);

enum class StopKind { OperatorStop, StdinEof };

}  // namespace runner::control
