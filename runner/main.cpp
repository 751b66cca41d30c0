// vrell-runner: registers this machine with the backend and keeps its control session.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/uuid/uuid.hpp"
#include "runner/auth/auth.hpp"
#include "runner/control/durations.hpp"
#include "runner/control/serve.hpp"
#include "runner/docker/executor.hpp"
#include "runner/owner/seam/control_assignments.hpp"
#include "runner/state/lock.hpp"
#include "runner/state/register.hpp"
#include "runner/state/store.hpp"
#include "runner/state/version.hpp"
#include "sdk/config/config.hpp"
#include "sdk/runners/runners.hpp"

namespace {

struct Args {
  std::optional<std::string> name;
  std::vector<std::string> tags;
  std::optional<std::string> state_dir;
  bool no_process = false;
  bool no_docker = false;
  bool print_connect = false;
  std::optional<std::string> connect;
  bool exit_on_stdin_eof = false;
  bool stop_assignments_on_shutdown = false;
  std::optional<std::string> docker_socket;
};

constexpr std::chrono::seconds kDockerProbeLimit{3};

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

void split_tags(std::string_view text, std::vector<std::string>& out) {
  while (true) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

// Parses the command line; on a parse error, help or version the process ends here.
Args parse_args(int argc, char** argv) {
  Args args;
  CLI::App app("Run user-owned ACP agents on this machine", "vrell-runner");
  app.set_version_flag("-V,--version", "vrell-runner " + runner::state::version_line());
  app.allow_extras(false);
  std::string name, state_dir, connect, docker_socket;
  std::vector<std::string> tags;
  auto* o_name = app.add_option("--name", name, "Runner display name persisted in runner.json [env: VRELL_ACP_RUNNER_NAME]")
                     ->type_name("NAME");
  auto* o_tag = app.add_option("--tag", tags,
                               "Scheduling tag. Repeat for multiple tags, or comma-separate via env [env: "
                               "VRELL_ACP_RUNNER_TAGS]")
                    ->type_name("TAGS")
                    ->allow_extra_args(false);
  auto* o_dir = app.add_option("--state-dir", state_dir,
                               "Runner state directory. Defaults to ~/.quellan/runner [env: VRELL_ACP_RUNNER_DIR]")
                    ->type_name("STATE_DIR");
  auto* o_no_process = app.add_flag("--no-process", args.no_process, "Disable host process executor advertisement");
  auto* o_no_docker = app.add_flag("--no-docker", args.no_docker, "Disable Docker executor advertisement");
  auto* o_print = app.add_flag("--print-connect", args.print_connect,
                               "Print the computed runner connect payload without credentials or a backend control "
                               "connection. May probe the configured Docker daemon for executor availability");
  auto* o_connect = app.add_option("--connect", connect,
                                   "Override the runner control websocket (ws:// or wss://). Defaults to production, "
                                   "honoring the configured SDK agents API base [env: VRELL_ACP_RUNNER_CONTROL_URL]")
                        ->type_name("CONNECT");
  auto* o_eof = app.add_flag("--exit-on-stdin-eof", args.exit_on_stdin_eof,
                             "Exit control gracefully on stdin EOF, preserving assignments (opt-in pipe lifetime)");
  auto* o_stop = app.add_flag(
      "--stop-assignments-on-shutdown", args.stop_assignments_on_shutdown,
      "Opt-in for supervising launchers (the desktop app's locally managed runner): on graceful shutdown \u2014 "
      "operator signal or stdin EOF \u2014 stop every owned runtime first instead of preserving it. Standalone "
      "runners keep the default preserve contract. Abrupt runner death does not delegate runtime shutdown through "
      "child stdin");
  auto* o_socket = app.add_option("--docker-socket", docker_socket,
                                  "Docker daemon socket path for the docker executor. Defaults to the DOCKER_HOST "
                                  "environment or the platform default socket [env: VRELL_ACP_DOCKER_SOCKET]")
                       ->type_name("DOCKER_SOCKET");
  for (auto* single : {o_name, o_dir, o_connect, o_socket, o_no_process, o_no_docker, o_print, o_eof, o_stop})
    single->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  o_tag->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  try {
    app.parse(argc, argv);
    if (o_dir->count() > 0 && state_dir.empty()) throw CLI::ValidationError("--state-dir", "a value is required");
  } catch (const CLI::ParseError& e) {
    const bool benign = e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success);
    app.exit(e);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(benign ? 0 : 2);
  }

  // Environment fallbacks apply only to options absent from the command line.
  if (o_name->count() > 0) args.name = name;
  else args.name = env("VRELL_ACP_RUNNER_NAME");
  if (o_tag->count() > 0) {
    for (const auto& t : tags) split_tags(t, args.tags);
  } else if (auto t = env("VRELL_ACP_RUNNER_TAGS")) {
    split_tags(*t, args.tags);
  }
  if (o_dir->count() > 0) args.state_dir = state_dir;
  else args.state_dir = env("VRELL_ACP_RUNNER_DIR");
  if (args.state_dir && args.state_dir->empty()) {
    std::fputs("error: a value is required for '--state-dir <STATE_DIR>' but none was supplied\n", stderr);
    std::fflush(stderr);
    _exit(2);
  }
  if (o_connect->count() > 0) args.connect = connect;
  else args.connect = env("VRELL_ACP_RUNNER_CONTROL_URL");
  if (o_socket->count() > 0) args.docker_socket = docker_socket;
  else args.docker_socket = env("VRELL_ACP_DOCKER_SOCKET");
  return args;
}

base::Result<std::filesystem::path> resolve_state_dir(const std::optional<std::string>& state_dir) {
  if (state_dir) return std::filesystem::path(*state_dir);
  auto home = sdk::config::home_dir();
  if (!home) return base::fail("could not resolve home directory");
  return *home / ".quellan" / "runner";
}

runner::state::DockerProbe docker_probe() {
  return [](const std::optional<std::string>& socket) {
    return runner::docker::docker_available(socket, runner::docker::DiscoveryEnv::from_process(),
                                            runner::docker::DockerDurations{.probe = kDockerProbeLimit});
  };
}

boost::asio::awaitable<std::expected<sdk::runners::Runner, sdk::client::QuellanError>> register_once(
    const sdk::client::QuellanClient& client, sdk::runners::RunnerRegisterRequest request) {
  sdk::runners::RunnersClient runners(client);
  auto call = runners.register_runner(request);
  co_return co_await std::move(call);
}

// Control URL, registration (only without a runner id), identity save, then the session.
base::Result<void> complete_startup(const Args& args, const std::filesystem::path& state_dir,
                                    runner::state::RunnerState state, bool process_enabled, bool docker_enabled) {
  auto control_url = runner::auth::control_url_with_credential(args.connect);
  if (!control_url) return std::unexpected(control_url.error());
  std::optional<sdk::client::QuellanClient> client;
  if (state.runner_id.empty()) {
    auto made = runner::auth::registration_client(args.connect.has_value(), *control_url);
    if (!made) return std::unexpected(made.error());
    client.emplace(std::move(*made));
  }
  // Never destroyed: the process ends right after the session, and tasks still unwinding there must
  // not be waited for or torn down under the feet of the threads running them.
  auto& runtime = *new base::async::Runtime();
  if (client) {
    auto executors = runner::state::detect_executors(process_enabled, docker_enabled, args.docker_socket, docker_probe());
    auto record = runner::state::build_register(state, executors);
    sdk::runners::RunnerRegisterRequest request{
        .runner_id = std::nullopt,
        .name = record.name,
        .tags = record.tags,
        .version = record.version,
        .platform = {.os = record.platform.os, .arch = record.platform.arch},
    };
    auto registered = runtime.block_on(register_once(*client, std::move(request)));
    client.reset();
    if (!registered)
      return base::fail("runner registration failed; if the reply was lost, backend allocation may have succeeded "
                        "(not retried)",
                        base::Error(registered.error().display()));
    // Kept in canonical form so every later comparison and record agrees on one spelling.
    auto id = base::uuid::normalize(registered->runner_id);
    if (!id) return base::fail("invalid registered runner identity", id.error());
    state.runner_id = std::move(*id);
  }
  runner::state::RunnerStore store(state_dir);
  if (auto saved = store.save(state); !saved) return saved;

  runner::control::SessionArgs session{
      .control_url = std::move(*control_url),
      .docker_socket = args.docker_socket,
      .state_dir = state_dir,
      .state = state,
      .process_enabled = process_enabled,
      .docker_enabled = docker_enabled,
      .exit_on_stdin_eof = args.exit_on_stdin_eof,
      .stop_assignments_on_shutdown = args.stop_assignments_on_shutdown,
  };
  const auto durations = runner::control::Durations::from_env();
  auto docker = std::make_shared<runner::owner::DockerSlot>();
  const runner::docker::DockerDurations docker_durations{.observe = durations.docker_observe};
  runner::control::SessionServices services{
      .docker_setup = runner::owner::docker_setup(docker, docker_durations),
      .assignments = runner::owner::control_assignments({}, docker),
      .durations = durations,
  };
  return runtime.block_on(runner::control::serve_session(std::move(session), std::move(services)));
}

base::Result<void> run(const Args& args) {
  auto state_dir = resolve_state_dir(args.state_dir);
  if (!state_dir) return std::unexpected(state_dir.error());
  std::optional<runner::state::RunnerLock> lock;
  if (!args.print_connect) {
    auto taken = runner::state::RunnerLock::acquire(*state_dir);
    if (!taken) return std::unexpected(taken.error().to_error());
    lock.emplace(std::move(*taken));
  }
  runner::state::RunnerStore store(*state_dir);
  auto state = store.load_or_create();
  if (!state) return std::unexpected(state.error());
  if (auto changed = runner::state::apply_cli_overrides(*state, args.name, args.tags); !changed)
    return std::unexpected(changed.error());
  const bool process_enabled = !args.no_process;
  const bool docker_enabled = !args.no_docker;

  if (args.print_connect) {
    auto executors = runner::state::detect_executors(process_enabled, docker_enabled, args.docker_socket, docker_probe());
    auto preview = runner::state::render_register_preview(runner::state::build_register(*state, executors));
    if (!preview) return std::unexpected(preview.error());
    std::fwrite(preview->data(), 1, preview->size(), stdout);
    return {};
  }
  return complete_startup(args, *state_dir, std::move(*state), process_enabled, docker_enabled);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Args args = parse_args(argc, argv);
  auto result = run(args);
  int status = 0;
  if (!result) {
    std::string text = "Error: " + result.error().report() + "\n";
    std::fputs(text.c_str(), stderr);
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Detached threads (log writers, the stdin watcher) may still run; skip static destruction.
  _exit(status);
}
