#pragma once
// Where the shared client configuration lives, how its `config` and `agent-key.json` files are
// read, which credential and API bases win, and the writers of the `config` file.
//
// Every lookup takes the environment as an explicit map so that callers can filter it. A variable
// or key counts as set only when its value is non-empty after trimming; the trimmed text is used.

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"
#include "sdk/config/secret.hpp"

namespace sdk::config {

using EnvMap = std::map<std::string, std::string>;
using ConfigValues = std::map<std::string, std::string>;

enum class ConfigError {
  MissingCredential,
  InvalidApiBase,
  CredentialFile,
  CredentialFileTooLarge,
  InvalidAgentCredentialFile,
  ConfigWrite,
};

std::string_view message(ConfigError error);

template <class T>
using Result = std::expected<T, ConfigError>;

// Deployment constants: the backend hosts this library recognises.
inline constexpr std::string_view kProductionApiHost = "api.quellan.com";
inline constexpr std::string_view kDevelopmentApiHost = "api.dev.quellan.com";
inline constexpr std::string_view kProductionAgentsHost = "agents.quellan.com";
inline constexpr std::string_view kDevelopmentAgentsHost = "agents.dev.quellan.com";
inline constexpr std::string_view kSecondProductionApiHost = "api.vrell.app";
inline constexpr std::string_view kSecondDevelopmentApiHosts[] = {"api.dev.vrell.app", "api.staging.vrell.app"};
// The mirel relays the desktop binds agents to: the community, development and internal relay.
inline constexpr std::string_view kMirelRelayHosts[] = {"relay.mirel.quellan.com", "relay.dev.mirel.quellan.com",
                                                        "relay.internal.mirel.quellan.com"};

std::string production_agents_base();    // https://{production API host}/agents
std::string development_agents_base();   // https://{development API host}/agents
std::string production_agents_ws_url();  // wss://{production agents host}/ws
std::string development_agents_ws_url(); // wss://{development agents host}/ws
std::string production_product_api();    // https://{production API host}

inline constexpr std::size_t kMaxCredentialFileBytes = 65536;

// Configuration directory members and keys.
inline constexpr std::string_view kConfigFileName = "config";
inline constexpr std::string_view kAgentKeyFileName = "agent-key.json";

struct ClientConfig {
  base::url::Url agents_api_base;
  std::optional<std::string> http_trace_file;
  std::optional<std::chrono::milliseconds> timeout;  // discovery leaves it unset
  SecretString api_key;
};

// The host of a URL in lower case (bracketed when it holds ':'), then ":port" when the URL has a
// port other than its scheme's default.
std::string normalized_netloc(const base::url::Url& url);

// The variable's trimmed value when it is set and not blank.
std::optional<std::string> set_value(const std::map<std::string, std::string>& map, std::string_view name);

// Reads `key=value` lines; a missing file is an empty map.
Result<ConfigValues> load_kv_file(const std::filesystem::path& path);

std::optional<std::filesystem::path> config_dir_from_home(const EnvMap& env,
                                                          const std::optional<std::filesystem::path>& home);
std::optional<std::filesystem::path> config_dir_from_data_dir(const EnvMap& env,
                                                              const std::optional<std::filesystem::path>& data_dir);

Result<base::url::Url> discover_api_base(const EnvMap& env, const std::optional<ConfigValues>& values);
// `explicit_base` is true for a value that names the agents API itself.
Result<base::url::Url> normalize_agents_base(std::string_view text, bool explicit_base);
Result<base::url::Url> default_agents_ws_url(const base::url::Url& agents_api_base);
Result<base::url::Url> normalize_agents_ws_url(std::string_view text);

Result<base::url::Url> discover_agents_api_base_from_config_dir(const EnvMap& env,
                                                                const std::optional<std::filesystem::path>& data_dir);
Result<base::url::Url> discover_agents_api_base_from(const EnvMap& env, const std::optional<std::filesystem::path>& home);
// From the process environment and the user's home directory.
Result<base::url::Url> discover_agents_api_base();

Result<ClientConfig> discover_client_config_from_config_dir(const EnvMap& env,
                                                            const std::optional<std::filesystem::path>& data_dir);
Result<ClientConfig> discover_client_config_from(const EnvMap& env, const std::optional<std::filesystem::path>& home);

// The runner's control URL and registration configuration.
// `{agents WebSocket URL}/runners` for an agents API base text (normalised as explicit).
Result<std::string> default_runner_control_url(std::string_view agents_api_base);
// The agents API base a control URL leads back to: ws(s) becomes http(s), a path ending in
// /ws/runners keeps its prefix before /agents, and a default control URL's host maps back.
Result<base::url::Url> runner_api_base_from_control_url(std::string_view control_url);
// The registration configuration: the control URL's first `token` parameter is the credential.
Result<ClientConfig> runner_client_config(std::string_view control_url, base::url::Url runner_api_base);

// A snapshot of the process environment (variables that are not valid UTF-8 are left out), and the
// user's home directory ($HOME, else the password database).
EnvMap process_environment();
std::optional<std::filesystem::path> home_dir();

// Writers of `{dir}/config`. The file is replaced atomically and is 0600 from the moment it exists.
Result<void> write_config_values(const std::filesystem::path& dir, const std::map<std::string, std::string>& values);
Result<void> remove_config_values(const std::filesystem::path& dir, const std::vector<std::string>& keys);
Result<void> save_api_key(const std::filesystem::path& dir, std::string_view credential);
Result<void> save_api_base(const std::filesystem::path& dir, std::string_view url);
// Sign-out: removes every stored credential key, then agent-key.json; the error is display text.
std::expected<void, std::string> clear_stored_credentials(const std::filesystem::path& dir);

}  // namespace sdk::config
