#pragma once
// Starting the runner and following it: the enable body, the control URL rule, the proxy
// variables, the two pipe readers and the lifecycle lines they observe; the disable body, the
// exit and sign-out stops.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "desktop/network/settings.hpp"
#include "desktop/runner/launch.hpp"
#include "desktop/runner/manager.hpp"

namespace desktop::runner {

// ws only to loopback names, wss to any host; no user, password or fragment; at most 16384 bytes.
bool control_url_ok(std::string_view url);

// The control URL a stored agents API base gives, without its query: the agents WebSocket base
// plus "/runners", as the web frontend builds it. None for a base that gives no WebSocket URL.
std::optional<std::string> stored_control_url(const base::url::Url& agents_base);

// Whether `url` leads to `stored` (scheme, host, port and path; the query, which carries the
// credential, is free), so that a page cannot point the runner and its key at another host.
bool control_url_matches(std::string_view url, std::string_view stored);

// Both names of each proxy pair: the active custom settings, or the desktop's environment in
// system mode (lower-case name first, trimmed, blank values skipped).
std::map<std::string, std::string> proxy_variables(const network::Settings& active, const EnvLookup& env);

// One stderr line's effect on the observed record.
void observe_lifecycle_line(ObservedRunner& observed, std::string_view line);

// Reads one pipe to its end, counting bytes (saturating); with `observed`, complete lines of at
// most 8192 bytes are observed. Takes ownership of `fd`.
void read_runner_pipe(int fd, std::shared_ptr<std::atomic<std::uint64_t>> counter,
                      std::shared_ptr<SharedObserved> observed);

struct StartRequest {
  std::string control_url;
  std::optional<std::string> mode;
  std::optional<std::string> distribution;
  // The credential check: nothing, or the failure text ("Credential storage unavailable", "Sign in
  // before enabling the local runner").
  std::function<std::optional<std::string>()> check_credential;
  // The control URL the stored API base gives (stored_control_url); none, or no function, refuses
  // every control URL.
  std::function<std::optional<std::string>()> stored_control_url;
  network::Settings active_proxy;
  EnvLookup env = process_env();
  std::function<std::optional<std::string>()> login_shell;  // default: login_shell_path
};

// The runner_enable body: a status, or "Runner manager unavailable".
std::expected<base::json::Value, std::string> start_local_runner(RunnerState& state, const StartRequest& request);

// The runner_disable body (also the sign-out's first step).
std::expected<base::json::Value, std::string> disable_runner(RunnerState& state);

// Marks the exit and stops the runner (15 s, then SIGKILL); the error text, if any.
std::optional<std::string> shutdown_for_exit(RunnerState& state);

// The sign-out's second step: stop_for_exit without marking the exit.
std::expected<void, std::string> stop_for_sign_out(RunnerState& state);

}  // namespace desktop::runner
