// The enable body with its checks and readers, and the disable, exit and sign-out stops.
#include "desktop/runner/start.hpp"

#include <unistd.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/url/url.hpp"
#include "desktop/runner/preferences.hpp"
#include "desktop/runner/spawn.hpp"
#include "sdk/config/config.hpp"

namespace desktop::runner {
namespace {

using Answer = std::expected<base::json::Value, std::string>;

constexpr std::size_t kLineLimit = 8192;

// Both names of one pair get the value.
constexpr std::pair<const char*, const char*> kProxyPairs[] = {
    {"http_proxy", "HTTP_PROXY"}, {"https_proxy", "HTTPS_PROXY"}, {"all_proxy", "ALL_PROXY"}, {"no_proxy", "NO_PROXY"}};

void add_counter(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  for (;;) {
    std::uint64_t next = current > UINT64_MAX - n ? UINT64_MAX : current + n;
    if (counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) return;
  }
}

// One unnamed reader thread; a thread that cannot be made is given up and its pipe closed.
void start_reader(int fd, std::shared_ptr<std::atomic<std::uint64_t>> counter, std::shared_ptr<SharedObserved> observed) {
  if (fd < 0) return;
  try {
    std::thread(read_runner_pipe, fd, std::move(counter), std::move(observed)).detach();
  } catch (...) {
    ::close(fd);
  }
}

}  // namespace

bool control_url_ok(std::string_view text) {
  if (text.size() > 16384) return false;
  auto url = base::url::Url::parse(text);
  if (!url) return false;
  const auto& host = url->host();
  if (url->scheme() == "wss") {
    if (!url->has_host() || host.empty()) return false;
  } else if (url->scheme() == "ws") {
    if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  } else {
    return false;
  }
  return url->username().empty() && url->password().empty() && !url->fragment();
}

std::optional<std::string> stored_control_url(const base::url::Url& agents_base) {
  auto ws = sdk::config::default_agents_ws_url(agents_base);
  if (!ws) return std::nullopt;
  std::string text = ws->href();
  while (text.ends_with('/')) text.pop_back();
  return text + "/runners";
}

bool control_url_matches(std::string_view url, std::string_view stored) {
  auto given = base::url::Url::parse(url);
  auto expected = base::url::Url::parse(stored);
  if (!given || !expected) return false;
  return given->scheme() == expected->scheme() && given->host() == expected->host() &&
         given->port() == expected->port() && given->path() == expected->path();
}

std::map<std::string, std::string> proxy_variables(const network::Settings& active, const EnvLookup& env) {
  std::map<std::string, std::string> out;
  for (const auto& [lower, upper] : kProxyPairs) {
    std::optional<std::string> value;
    if (active.mode == network::ProxyMode::Custom) {
      value = std::string_view(lower) == "no_proxy" ? active.no_proxy : active.proxy_url;
    } else {
      for (const char* name : {lower, upper}) {
        auto v = env(name);
        if (!v || !base::text::is_valid_utf8(*v)) continue;
        auto trimmed = base::text::trim(*v);
        if (trimmed.empty()) continue;
        value = std::string(trimmed);
        break;
      }
    }
    if (!value) continue;
    out[lower] = *value;
    out[upper] = *value;
  }
  return out;
}

void observe_lifecycle_line(ObservedRunner& observed, std::string_view line) {
  auto value = base::json::parse(line);
  if (!value || !value->is_object()) return;
  const auto* event = value->find("event");
  if (!event || !event->is_string()) return;
  const auto& name = event->as_string();
  if (name == "registered") {
    const auto* id = value->find("runner_id");
    observed.runner_id = id && id->is_string() ? std::optional<std::string>(id->as_string()) : std::nullopt;
    observed.connected = observed.runner_id.has_value();
  } else if (name == "connect_failed_protocol") {
    observed.connected = false;
    observed.rejected = true;
  } else if (name == "disconnected" || name == "reconnect_wait" || name == "operator_stop" || name == "stdin_eof") {
    observed.connected = false;
  }
}

void read_runner_pipe(int fd, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                      std::shared_ptr<SharedObserved> observed) {
  char buffer[4096];
  std::string line;
  bool overflow = false;
  if (observed) line.reserve(kLineLimit);
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    add_counter(*counter, static_cast<std::uint64_t>(n));
    if (!observed) continue;
    for (ssize_t i = 0; i < n; ++i) {
      char c = buffer[i];
      if (c == '\n') {
        if (!overflow) {
          std::lock_guard lock(observed->mutex);
          observe_lifecycle_line(observed->value, line);
        }
        line.clear();
        overflow = false;
      } else if (line.size() < kLineLimit) {
        line.push_back(c);
      } else {
        overflow = true;
      }
    }
  }
  ::close(fd);
}

std::expected<base::json::Value, std::string> start_local_runner(RunnerState& state, const StartRequest& request) {
  return with_manager(state, [&request](RunnerState& s) -> Answer {
    RunnerManager& m = s.manager;
    auto fail = [&](std::string text) -> Answer {
      m.last_error = std::move(text);
      return status_of(s);
    };
    if (m.exiting) return fail("Application is exiting; runner cannot start");
    m.poll_child_exit();
    if (m.process) return status_of(s);
    if (auto chosen = select_runner_mode(m, request.mode, request.distribution); !chosen) return fail(chosen.error());
    auto runner = s.locate ? s.locate() : runner_executable_path();
    if (!runner) return fail(runner.error());
    if (!control_url_ok(request.control_url)) return fail("Invalid runner control URL");
    auto stored = request.stored_control_url ? request.stored_control_url() : std::nullopt;
    if (!stored || !control_url_matches(request.control_url, *stored)) return fail("Invalid runner control URL");
    if (request.check_credential) {
      if (auto refused = request.check_credential()) return fail(*refused);
    }
    if (!s.settings_dir) return fail("Runner settings directory unavailable");
    auto proxies = proxy_variables(request.active_proxy, request.env);
    if (auto saved = save_enabled_preference(*s.settings_dir, true); !saved) return fail(saved.error());
    if (auto saved = save_mode(*s.settings_dir, m.mode); !saved) return fail(saved.error());

    m.preference_enabled = true;
    m.stdout_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    m.stderr_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    m.observed = std::make_shared<SharedObserved>();

    auto shell = request.login_shell ? request.login_shell : [probe = s.waits.shell_probe] { return login_shell_path(probe); };
    auto command = base_runner_command(*runner, *s.settings_dir, request.env, shell);
    for (const auto& [name, value] : proxies) command.set_env(name, value);
    command.arg("--exit-on-stdin-eof").arg("--stop-assignments-on-shutdown");
    command.set_env("VRELL_ACP_RUNNER_CONTROL_URL", request.control_url);
    command.stdin_mode = command.stdout_mode = command.stderr_mode = base::process::Stdio::Pipe;
    auto child = spawn_child(command);
    if (!child) return fail("Unable to start bundled vrell-runner");

    int lifetime = take_fd(child->take_stdin());
    start_reader(take_fd(child->take_stdout()), m.stdout_bytes, nullptr);
    start_reader(take_fd(child->take_stderr()), m.stderr_bytes, m.observed);
    m.process.emplace(std::move(*child), lifetime);
    m.last_error.reset();
    m.poll_child_exit();
    return status_of(s);
  });
}

std::expected<base::json::Value, std::string> disable_runner(RunnerState& state) {
  return with_manager(state, [](RunnerState& s) -> Answer {
    RunnerManager& m = s.manager;
    std::optional<std::string> e1;
    if (!s.settings_dir) {
      e1 = "Runner settings directory unavailable";
    } else if (auto saved = save_enabled_preference(*s.settings_dir, false); !saved) {
      e1 = saved.error();
    }
    if (!e1) m.preference_enabled = false;
    auto stopped = m.stop(s.waits.stop_grace, s.waits.poll);
    if (!stopped) m.last_error = stopped.error();
    else if (e1) m.last_error = e1;
    return status_of(s);
  });
}

std::optional<std::string> shutdown_for_exit(RunnerState& state) {
  auto done = with_manager(state, [](RunnerState& s) -> std::expected<void, std::string> {
    s.manager.exiting = true;
    return s.manager.stop_for_exit(s.waits);
  });
  if (!done) return done.error();
  return std::nullopt;
}

std::expected<void, std::string> stop_for_sign_out(RunnerState& state) {
  return with_manager(state, [](RunnerState& s) { return s.manager.stop_for_exit(s.waits); });
}

}  // namespace desktop::runner
