// The runner manager record and its status.
#include "desktop/runner/manager.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "desktop/runner/preferences.hpp"

namespace desktop::runner {

RunnerProcess::~RunnerProcess() { close_lifetime_pipe(); }

void RunnerProcess::close_lifetime_pipe() {
  if (lifetime_pipe >= 0) ::close(lifetime_pipe);
  lifetime_pipe = -1;
}

void RunnerManager::poll_child_exit() {
  if (!process) return;
  auto exited = process->child.try_wait();
  if (!exited) {
    last_error = "Unable to inspect runner process";
    return;
  }
  if (!*exited) return;
  process.reset();
  last_error = kExitedText;
}

namespace {

std::optional<std::string> stored_runner_id(const std::filesystem::path& settings_dir) {
  auto text = base::fs::read_file(settings_dir / "state" / "runner.json", 1 << 20);
  if (!text) return std::nullopt;
  auto value = base::json::parse(*text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* id = value->find("runner_id");
  if (!id || !id->is_string() || id->as_string().empty()) return std::nullopt;
  return id->as_string();
}

base::json::Value optional_text(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return base::json::Value(*text);
}

}  // namespace

base::json::Value RunnerManager::status(const std::expected<std::filesystem::path, std::string>& executable,
                                        const std::optional<std::filesystem::path>& settings_dir) {
  poll_child_exit();
  bool running = process.has_value();
  ObservedRunner seen;
  {
    std::lock_guard lock(observed->mutex);
    seen = observed->value;
  }
  std::optional<std::string> runner_id = seen.runner_id;
  if (!runner_id && !running && mode == "native" && settings_dir) runner_id = stored_runner_id(*settings_dir);
  bool rejected = seen.rejected && running;
  bool connected = seen.connected && running;
  bool ok = connected && !rejected;

  const char* state = "stopped";
  if (rejected) state = "failed";
  else if (running && ok) state = "running";
  else if (running) state = "starting";
  else if (last_error) state = "failed";
  else if (!executable) state = "unavailable";

  std::optional<std::string> error = last_error;
  if (!error && rejected) error = kRejectedText;
  if (!error && !executable) error = executable.error();

  base::json::Array distribution_list;
  for (const auto& d : distributions) {
    base::json::Object entry;
    entry.set("name", d.name);
    entry.set("version", base::json::Number::from_uint(d.version));
    distribution_list.emplace_back(std::move(entry));
  }
  base::json::Object out;
  out.set("runner_id", optional_text(runner_id));
  out.set("supported", true);
  out.set("available", executable.has_value());
  out.set("preference_enabled", preference_enabled);
  out.set("enabled", ok);
  out.set("state", state);
  out.set("error", optional_text(error));
  out.set("docker_available", nullptr);
  out.set("backend_connected", ok);
  out.set("stdout_bytes", base::json::Number::from_uint(stdout_bytes->load(std::memory_order_relaxed)));
  out.set("stderr_bytes", base::json::Number::from_uint(stderr_bytes->load(std::memory_order_relaxed)));
  out.set("modes", base::json::Array{base::json::Value("native")});
  out.set("mode", mode);
  out.set("distributions", std::move(distribution_list));
  out.set("selected_distribution", optional_text(selected_distribution));
  return out;
}

std::expected<void, std::string> RunnerManager::stop(std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
  poll_child_exit();
  if (!process) {
    last_error.reset();
    return {};
  }
  process->close_lifetime_pipe();
  // The pid only: the runner tears its own agents down.
  if (!process->child.kill(SIGTERM)) return std::unexpected("Unable to signal runner process");
  auto deadline = std::chrono::steady_clock::now() + grace;
  for (;;) {
    auto exited = process->child.try_wait();
    if (!exited) return std::unexpected("Unable to inspect runner process");
    if (*exited) {
      process.reset();
      last_error.reset();
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      last_error = "Runner is still stopping; retry disable";
      return std::unexpected(*last_error);
    }
    std::this_thread::sleep_for(poll);
  }
}

std::expected<void, std::string> RunnerManager::stop_for_exit(const Waits& waits) {
  poll_child_exit();
  if (!process) {
    last_error.reset();
    return {};
  }
  if (stop(waits.exit_grace, waits.poll)) return {};
  if (!process) {
    last_error.reset();
    return {};
  }
  if (!process->child.kill(SIGKILL)) return std::unexpected("Unable to kill runner process");
  auto deadline = std::chrono::steady_clock::now() + waits.kill_wait;
  for (;;) {
    auto exited = process->child.try_wait();
    if (!exited) return std::unexpected("Unable to inspect runner process");
    if (*exited) {
      process.reset();
      last_error.reset();
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      last_error = "Runner did not exit after kill";
      return std::unexpected(*last_error);
    }
    std::this_thread::sleep_for(waits.poll);
  }
}

std::expected<void, std::string> select_runner_mode(RunnerManager& manager, const std::optional<std::string>& mode,
                                                    const std::optional<std::string>& distribution) {
  std::string chosen = mode.value_or("native");
  if (chosen != "native") return std::unexpected("Selected runner mode is unavailable on this platform");
  if (distribution) return std::unexpected("Distribution selection requires explicit WSL2 mode");
  manager.mode = "native";
  return {};
}

std::expected<std::filesystem::path, std::string> runner_executable_path(const std::filesystem::path& self_exe,
                                                                        uid_t euid) {
  if (euid == 0) return std::unexpected("Local runner must run as a regular desktop user");
  if (self_exe.empty() || !self_exe.has_parent_path()) return std::unexpected("Installed runner location unavailable");
  auto candidate = self_exe.parent_path() / "vrell-runner";
  struct stat st {};
  if (::lstat(candidate.c_str(), &st) != 0) return std::unexpected("Bundled vrell-runner is missing from this build");
  if (!S_ISREG(st.st_mode)) return std::unexpected("Bundled vrell-runner is not a regular executable");
  return candidate;
}

std::expected<std::filesystem::path, std::string> runner_executable_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    if (::geteuid() == 0) return std::unexpected("Local runner must run as a regular desktop user");
    return std::unexpected("Installed runner location unavailable");
  }
  return runner_executable_path(self, ::geteuid());
}

std::shared_ptr<RunnerState> make_runner_state(std::optional<std::filesystem::path> settings_dir, Waits waits,
                                               std::string desktop_version) {
  auto state = std::make_shared<RunnerState>();
  std::lock_guard lock(state->mutex);
  state->waits = waits;
  state->desktop_version = std::move(desktop_version);
  state->locate = [] { return runner_executable_path(); };
  auto prefs = load_preferences(settings_dir);
  state->manager.preference_enabled = prefs.enabled;
  state->manager.selected_distribution = std::move(prefs.distribution);
  state->settings_dir = std::move(settings_dir);
  return state;
}

base::json::Value status_of(RunnerState& state) {
  return state.manager.status(state.locate ? state.locate() : runner_executable_path(), state.settings_dir);
}

std::expected<base::json::Value, std::string> runner_status(RunnerState& state) {
  return with_manager(state, [](RunnerState& s) -> std::expected<base::json::Value, std::string> { return status_of(s); });
}

std::filesystem::path runner_settings_dir(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "local-runner";
}

}  // namespace desktop::runner
