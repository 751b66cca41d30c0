#pragma once
// The account, credential and extension commands: sign-in by a typed key (checked first) or by a
// minted key, the backend base, the credentials handed to the page, sign-out, the login page and
// the browser-extension export. The blocking bodies are plain functions, called by the command
// rows on the blocking pool and directly by tests.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "desktop/assets/asset_table.hpp"
#include "desktop/network/settings.hpp"
#include "desktop/shell/app.hpp"

namespace desktop::account {

using Answer = std::expected<base::json::Value, std::string>;

// The rows these bodies serve, by name; nullopt for other names.
std::optional<Answer> run_now(shell::AppHandle& app, std::string_view name, const base::json::Object& args);
bool serves_task(std::string_view name);
boost::asio::awaitable<Answer> run_task(shell::AppHandle& app, std::string_view name, base::json::Object args);

// The blocking parts; each answers the AuthStatus (or the row's record) as JSON.
Answer save_api_key(const network::Settings& proxy, const std::filesystem::path& home, std::string_view key);
Answer mint_api_key(const network::Settings& proxy, const std::filesystem::path& home, std::string_view token);
Answer save_api_base(const std::filesystem::path& home, std::string_view url);
Answer acp_credentials(const std::filesystem::path& home);
// The credential side of sign-out: the three key entries, then agent-key.json.
std::expected<void, std::string> remove_credentials(const std::filesystem::path& home);

// The login page with the deep-link redirect, handed to `open`.
Answer start_login(std::string_view page, const std::function<std::expected<void, std::string>(const std::string&)>& open);

// Writes the eight extension files to ~/Downloads/Quellan Selected Tab (or `exports` in the
// application data directory without a home), refusing to change any file that differs.
Answer chrome_extension_export(const assets::EmbeddedAssets& assets, std::string_view identifier);

}  // namespace desktop::account
