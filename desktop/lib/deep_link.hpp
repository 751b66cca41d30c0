#pragma once
// Sign-in through the `quellan` URL scheme: the token of a `quellan://auth` link reaches the page
// as "auth-token" and the main window comes to the front.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app.hpp"

namespace desktop::lib {

std::optional<std::string> auth_token_from_url(std::string_view url);
// Consumes pairs up to and including the next non-empty "token" pair; its decoded value.
std::optional<std::string> token_parameter(std::span<const std::string_view>& pairs);
void deliver_auth_token(shell::AppHandle& app, const std::string& token);
void handle_deep_link_event(shell::AppHandle& app, const std::string& payload_json);
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);
shell::Window* main_window(shell::AppHandle& app);

}  // namespace desktop::lib
