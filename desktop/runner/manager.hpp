#pragma once
// The desktop's one record of its local runner, the check of the chosen runner mode, where the
// bundled runner executable is found, the status the page sees, and the stop routines.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "base/process/process.hpp"

namespace desktop::runner {

// What the runner last reported about its control connection (from its stderr).
struct ObservedRunner {
  std::optional<std::string> runner_id;
  bool connected = false;
  bool rejected = false;
};

struct SharedObserved {
  std::mutex mutex;
  ObservedRunner value;
};

struct Distribution {
  std::string name;
  std::uint8_t version = 0;
};

inline constexpr const char* kExitedText = "Runner control process exited; check credentials and backend, then enable to retry";
inline constexpr const char* kRejectedText =
    "Runner control was rejected; check credentials, original owner and backend registration. Disable before "
    "retrying.";

// The running runner: the child (its pipes taken) and the write end of its stdin, whose closing
// tells the runner (started with --exit-on-stdin-eof) to stop. Releasing it closes the pipe.
struct RunnerProcess {
  base::process::Child child;
  int lifetime_pipe = -1;

  RunnerProcess(base::process::Child c, int pipe = -1) : child(std::move(c)), lifetime_pipe(pipe) {}  // NOLINT
  RunnerProcess(RunnerProcess&& other) noexcept
      : child(std::move(other.child)), lifetime_pipe(std::exchange(other.lifetime_pipe, -1)) {}
  RunnerProcess& operator=(RunnerProcess&& other) noexcept {
    if (this != &other) {
      close_lifetime_pipe();
      child = std::move(other.child);
      lifetime_pipe = std::exchange(other.lifetime_pipe, -1);
    }
    return *this;
  }
  ~RunnerProcess();
  void close_lifetime_pipe();
};

// Every wait of the manager; tests shrink them.
struct Waits {
  using Millis = std::chrono::milliseconds;
  Millis stop_grace{5'000};         // disable
  Millis exit_grace{15'000};        // exit and sign-out, before SIGKILL
  Millis kill_wait{5'000};          // after SIGKILL
  Millis poll{25};                  // between exit checks
  Millis preview_deadline{10'000};  // --print-connect must have exited
  Millis preview_output{1'000};     // its output after the exit
  Millis shell_probe{4'000};        // the login shell's PATH
};

// Kept under one mutex by the caller for the whole application run.
struct RunnerManager {
  std::vector<Distribution> distributions;
  std::optional<std::string> selected_distribution;
  std::optional<std::string> last_error;
  std::optional<RunnerProcess> process;
  std::string mode = "native";
  std::shared_ptr<std::atomic<std::uint64_t>> stdout_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> stderr_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<SharedObserved> observed = std::make_shared<SharedObserved>();
  bool preference_enabled = false;
  bool exiting = false;

  // Reaps the child when it has exited, recording the exit text.
  void poll_child_exit();
  // Never fails. `executable` is the outcome of runner_executable_path; `settings_dir` the runner
  // settings directory, when known.
  base::json::Value status(const std::expected<std::filesystem::path, std::string>& executable,
                           const std::optional<std::filesystem::path>& settings_dir);

  // Closes the lifetime pipe, sends SIGTERM to the pid and waits up to `grace`; at the deadline
  // "Runner is still stopping; retry disable" is stored and returned, the runner still held.
  std::expected<void, std::string> stop(std::chrono::milliseconds grace, std::chrono::milliseconds poll);
  // stop with the exit grace, then SIGKILL and the kill wait.
  std::expected<void, std::string> stop_for_exit(const Waits& waits);
};

// The manager as the application keeps it: one mutex for the whole run. `poisoned` marks a body
// that failed while holding it; later commands then answer "Runner manager unavailable".
struct RunnerState {
  std::mutex mutex;
  RunnerManager manager;
  bool poisoned = false;
  std::optional<std::filesystem::path> settings_dir;  // none: "Runner settings directory unavailable"
  Waits waits;
  // runner_executable_path for this process (tests point it elsewhere).
  std::function<std::expected<std::filesystem::path, std::string>()> locate;
  // The version text the preview reports as the desktop's own.
  std::string desktop_version;
};

// Runs `body` (which answers a std::expected<T, std::string>) on the locked manager. A poisoned
// manager gives "Runner manager unavailable"; a body that throws marks it poisoned (standing in
// for a poisoned mutex) and the exception goes on.
template <class F>
auto with_manager(RunnerState& state, F&& body) -> std::invoke_result_t<F&, RunnerState&> {
  std::lock_guard lock(state.mutex);
  if (state.poisoned) return std::unexpected(std::string("Runner manager unavailable"));
  try {
    return body(state);
  } catch (...) {
    state.poisoned = true;
    throw;
  }
}

// Creates the state with the start-up preference reading done.
std::shared_ptr<RunnerState> make_runner_state(std::optional<std::filesystem::path> settings_dir, Waits waits = {},
                                               std::string desktop_version = {});

// The manager's status with its own executable lookup and settings directory (lock held).
base::json::Value status_of(RunnerState& state);

// The `runner_status` body (blocking: it takes the manager's mutex).
std::expected<base::json::Value, std::string> runner_status(RunnerState& state);

// A missing mode means "native"; anything else, or a distribution with "native", is refused.
std::expected<void, std::string> select_runner_mode(RunnerManager& manager, const std::optional<std::string>& mode,
                                                    const std::optional<std::string>& distribution);

// `vrell-runner` beside `self_exe` (the desktop's own executable), refused when run as root, when
// missing and when not a regular file (a link is not followed). Permission bits are not examined.
std::expected<std::filesystem::path, std::string> runner_executable_path(const std::filesystem::path& self_exe,
                                                                        uid_t euid);
// The same for /proc/self/exe.
std::expected<std::filesystem::path, std::string> runner_executable_path();

// `local-runner` under the application data directory.
std::filesystem::path runner_settings_dir(const std::filesystem::path& app_data_dir);

}  // namespace desktop::runner
