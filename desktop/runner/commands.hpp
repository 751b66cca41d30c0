#pragma once
// The runner rows of the command table (each body on the blocking pool), the sign-out step that
// heads `logout`, and the exit clean-up of the run events.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "desktop/shell/app.hpp"

namespace desktop::runner {

using CommandAnswer = std::expected<base::json::Value, std::string>;

// Whether `name` is one of runner_status, runner_enable, runner_disable, runner_prepare, runner_logs.
bool serves(std::string_view name);
// The row's body with its arguments (already checked by the command layer).
boost::asio::awaitable<CommandAnswer> run_command(shell::AppHandle& app, std::string_view name, base::json::Object args);

// The disable body, then stop_for_exit, both on the blocking pool; an error ends the sign-out.
boost::asio::awaitable<std::expected<void, std::string>> sign_out_step(shell::AppHandle& app);

// For ExitRequested and Exit: Mac sharing's disconnect, then the runner's stop, an error printed as
// "runner exit cleanup failed: {}". Other events do nothing.
void exit_cleanup(shell::AppHandle& app, shell::RunEvent event);

}  // namespace desktop::runner
