#pragma once
// The desktop's one record of its local runner, the check of the chosen runner mode, where the
// bundled runner executable is found, and the status the page sees.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// Kept under one mutex by the caller for the whole application run.
struct RunnerManager {
  std::vector<Distribution> distributions;
  std::optional<std::string> selected_distribution;
  std::optional<std::string> last_error;
  std::optional<base::process::Child> process;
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
};

// The manager as the application keeps it: one mutex for the whole run. `poisoned` marks a body
// that failed while holding it; later commands then answer "Runner manager unavailable".
struct RunnerState {
  std::mutex mutex;
  RunnerManager manager;
  bool poisoned = false;
  std::optional<std::filesystem::path> settings_dir;  // none: "Runner settings directory unavailable"
};

// Creates the state with the start-up preference reading done.
std::shared_ptr<RunnerState> make_runner_state(std::optional<std::filesystem::path> settings_dir);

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
