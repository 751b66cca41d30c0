#pragma once
// The desktop's credential home (its own copy of the shared client configuration, with the
// one-time development seed and import from ~/.quellan), the configuration environment every
// lookup receives, the sign-in summary, the product base, the backend HTTP clients built with the
// proxy settings in effect, and the copy of a key into OpenCode's credential store.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "desktop/network/settings.hpp"
#include "sdk/client/http.hpp"
#include "sdk/config/config.hpp"

namespace desktop::credentials {

// The application data directory: the user's data directory ($XDG_DATA_HOME, else
// ~/.local/share) joined with the identifier. On Linux it also serves as the configuration
// directory. Fails with the path resolver's text when no data directory is known.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view identifier);

// The home directory: HOME when set and not empty, else the password database's entry.
std::optional<std::filesystem::path> home_dir();

// VRELL_HOME when set and not blank; otherwise the application data directory, seeded with the
// development base (identifier ending in ".dev") or given the credential and base of
// ~/.quellan/config, each only while it has no `config` yet.
std::expected<std::filesystem::path, std::string> credential_home(std::string_view identifier);

// The process environment without VRELL_API_KEY and VRELL_AGENTS_API_KEY.
sdk::config::EnvMap config_environment();

struct AuthStatus {
  bool signed_in = false;
  std::string api_base;
};
base::json::Value to_value(const AuthStatus& status);

// Never fails: a discovery failure gives signed_in false or an empty api_base.
AuthStatus auth_status(const std::optional<std::filesystem::path>& directory);

// The agents base with a trailing "/agents" (and trailing slashes) taken off its path.
base::url::Url product_base_from_agents_base(const base::url::Url& agents_base);

// Both clients: 30-second time-out, redirects handed back, the settings' proxy with their no-proxy
// list as its exceptions (without one: the default proxy behaviour).
std::expected<sdk::client::HttpClients, std::string> http_client(const network::Settings& settings);

// OpenCode's store: `opencode/auth.json` under $XDG_DATA_HOME or ~/.local/share.
std::expected<std::filesystem::path, std::string> opencode_store_path();
// "quellan-dev" for a development agents host, else "quellan".
std::string opencode_provider_id(std::string_view agents_base);
// Sets the provider's {"type":"api","key":…} entry, keeping every other member. An unreadable
// store is first moved aside to `.bak-{seconds}`; the store is replaced atomically, 0600.
std::expected<void, std::string> sync_api_key(std::string_view agents_base, std::string_view key);

}  // namespace desktop::credentials
