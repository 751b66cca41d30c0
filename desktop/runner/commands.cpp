// The runner command rows, the sign-out step and the exit clean-up.
// GCC 12 misreads Asio's coroutine frame allocator as a mismatched new/delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "desktop/runner/commands.hpp"

#include <iostream>

#include "base/async/runtime.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/credentials/credentials.hpp"
#include "desktop/mac_sharing/manager.hpp"
#include "desktop/network/settings.hpp"
#include "desktop/runner/logs.hpp"
#include "desktop/runner/manager.hpp"
#include "desktop/runner/preview.hpp"
#include "desktop/runner/start.hpp"
#include "sdk/config/config.hpp"

namespace desktop::runner {
namespace {

std::optional<std::string> optional_arg(const base::json::Object& args, std::string_view key) {
  const auto* v = args.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// Runs `fn` on the blocking pool; a body that does not complete gives `failure`.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn, std::string failure) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> result;
  try {
    auto op = base::async::spawn_blocking(std::move(fn));
    R value = co_await std::move(op);
    result.emplace(std::move(value));
  } catch (...) {
  }
  if (!result) co_return R(std::unexpected(std::move(failure)));
  co_return std::move(*result);
}

}  // namespace

bool serves(std::string_view name) {
  return name == "runner_status" || name == "runner_enable" || name == "runner_disable" || name == "runner_prepare" ||
         name == "runner_logs";
}

// GCC 12: each awaitable is a named local, never a temporary inside the co_await expression.
boost::asio::awaitable<CommandAnswer> run_command(shell::AppHandle& app, std::string_view name, base::json::Object args) {
  RunnerState* state = &app.states().state<RunnerState>();
  if (name == "runner_status") {
    auto op = run_blocking([state] { return runner_status(*state); }, "Runner task failed");
    co_return co_await std::move(op);
  }
  if (name == "runner_disable") {
    auto op = run_blocking([state] { return disable_runner(*state); }, "Runner task failed");
    co_return co_await std::move(op);
  }
  if (name == "runner_enable") {
    StartRequest request;
    request.control_url = optional_arg(args, "controlUrl").value_or("");
    request.mode = optional_arg(args, "mode");
    request.distribution = optional_arg(args, "distribution");
    request.active_proxy = app.states().state<network::NetworkState>().active;
    // No credential reaches the runner: the discovery only proves one is stored.
    request.check_credential = [identifier = app.context().product.identifier]() -> std::optional<std::string> {
      auto home = credentials::credential_home(identifier);
      if (!home) return "Credential storage unavailable";
      if (!sdk::config::discover_client_config_from_config_dir(credentials::config_environment(), *home))
        return "Sign in before enabling the local runner";
      return std::nullopt;
    };
    // The runner registers where the stored API base points, whatever the page asks for.
    request.stored_control_url = [identifier = app.context().product.identifier]() -> std::optional<std::string> {
      auto home = credentials::credential_home(identifier);
      if (!home) return std::nullopt;
      auto base = sdk::config::discover_agents_api_base_from_config_dir(credentials::config_environment(), *home);
      if (!base) return std::nullopt;
      return stored_control_url(*base);
    };
    auto op = run_blocking([state, request = std::move(request)] { return start_local_runner(*state, request); },
                           "Runner task failed");
    co_return co_await std::move(op);
  }
  if (name == "runner_prepare") {
    PreviewRequest request;
    request.mode = optional_arg(args, "mode");
    request.distribution = optional_arg(args, "distribution");
    auto op = run_blocking([state, request = std::move(request)] { return prepare_runner_registration(*state, request); },
                           "Runner prepare task failed");
    co_return co_await std::move(op);
  }
  // runner_logs: no manager lock, only the settings directory.
  if (!state->settings_dir) co_return std::unexpected("Runner settings directory unavailable");
  auto op = run_blocking(
      [dir = *state->settings_dir]() -> CommandAnswer {
        auto logs = read_runner_logs(dir);
        if (!logs) return std::unexpected("Could not read the private local runner lifecycle log.");
        return std::move(*logs);
      },
      "Local runner log task failed.");
  co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<void, std::string>> sign_out_step(shell::AppHandle& app) {
  auto shared = app.states().try_state<RunnerState>();
  if (!shared) co_return std::expected<void, std::string>{};
  RunnerState* state = shared.get();
  auto disable = run_blocking([state] { return disable_runner(*state); }, "Runner task failed");
  CommandAnswer disabled = co_await std::move(disable);
  if (!disabled) co_return std::unexpected(disabled.error());
  // Up to about 20 s: on the blocking pool too, so the async workers keep answering other commands.
  auto stop = run_blocking([state] { return stop_for_sign_out(*state); }, "Runner task failed");
  co_return co_await std::move(stop);
}

void exit_cleanup(shell::AppHandle& app, shell::RunEvent event) {
  if (event != shell::RunEvent::ExitRequested && event != shell::RunEvent::Exit) return;
  mac_sharing::disconnect(app);
  auto state = app.states().try_state<RunnerState>();
  if (!state) return;
  std::optional<std::string> error;
  try {
    error = shutdown_for_exit(*state);
  } catch (...) {
    error = "Runner manager unavailable";
  }
  if (error) std::cerr << "runner exit cleanup failed: " << *error << "\n" << std::flush;
}

}  // namespace desktop::runner
