/*
 * Finds the credential and the service addresses from the environment, a key=value config file and
 * a JSON agent key file. The discover functions first settle on a directory, load its config file
 * and then let a non-blank environment variable win over the file's entry. Addresses found this
 * way pass through normalize_agents_base, so callers get an http or https URL without query or
 * fragment. Absent files count as empty, while unreadable or oversized ones are returned as
 * errors.
 */
#include "sdk/config/config.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/json/json.hpp"
#include "base/text/text.hpp"

// The POSIX array of "NAME=value" strings, ended by a null pointer; process_environment walks it.
extern char** environ;

namespace sdk::config {

namespace {

namespace fs = std::filesystem;
using base::url::Url;

// Shorthand whose result converts to a Result of any value type.
std::unexpected<ConfigError> error(ConfigError e) { return std::unexpected(e); }

// Compares exactly, so netloc should come from normalized_netloc. A host with a port matches only
// an entry spelled with that port.
bool is_one_of(std::string_view netloc, std::initializer_list<std::string_view> hosts) {
  return std::find(hosts.begin(), hosts.end(), netloc) != hosts.end();
}

bool is_second_development_host(std::string_view netloc) {
  return std::find(std::begin(kSecondDevelopmentApiHosts), std::end(kSecondDevelopmentApiHosts), netloc) !=
         std::end(kSecondDevelopmentApiHosts);
}

// Dereferences the parse result unchecked, so the text must be a valid URL. Callers pass addresses
// built from the host constants and not user input.
Url fixed(const std::string& text) { return *Url::parse(text); }

std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Size checks before reading a credential file: a failed first metadata read means "absent".
enum class Presence { Absent, Present };
Result<Presence> check_size(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Presence::Absent;
  if (::stat(path.c_str(), &st) != 0) return error(ConfigError::CredentialFile);
  // A file of exactly the limit is accepted.
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxCredentialFileBytes) {
    return error(ConfigError::CredentialFileTooLarge);
  }
  return Presence::Present;
}

// The whole file as UTF-8 text, capped so that a file that grew after the size check is refused.
Result<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return error(ConfigError::CredentialFile);
  std::string text;
  char buf[8192];
  // The last read usually comes up short and sets the fail state, yet its bytes still count, hence
  // the gcount test. A file of 10000 bytes arrives as 8192, then 1808, and the next read gives 0
  // and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxCredentialFileBytes) return error(ConfigError::CredentialFileTooLarge);
  }
  // Tells a real read error from the normal end of the file, which also stops the loop.
  if (in.bad()) return error(ConfigError::CredentialFile);
  if (!base::text::is_valid_utf8(text)) return error(ConfigError::CredentialFile);
  return text;
}

// No directory is a success without values, and a missing file gives an empty map, so both read as
// "nothing set".
Result<std::optional<ConfigValues>> load_dir(const std::optional<fs::path>& dir) {
  if (!dir) return std::optional<ConfigValues>();
  auto values = load_kv_file(*dir / kConfigFileName);
  if (!values) return std::unexpected(values.error());
  return std::optional<ConfigValues>(std::move(*values));
}

// A blank environment variable counts as unset through set_value, so the file's entry then
// applies.
std::optional<std::string> first_set(const EnvMap& env, const std::optional<ConfigValues>& values,
                                     std::string_view name) {
  if (auto v = set_value(env, name)) return v;
  if (values) return set_value(*values, name);
  return std::nullopt;
}

// Reads the string member "key" of the JSON file. A missing file, a missing or non-string member
// and a blank key all mean MissingCredential; text that does not parse has its own error.
Result<SecretString> agent_key(const fs::path& dir) {
  fs::path path = dir / kAgentKeyFileName;
  auto presence = check_size(path);
  if (!presence) return std::unexpected(presence.error());
  if (*presence == Presence::Absent) return error(ConfigError::MissingCredential);
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  auto doc = base::json::parse(*text);
  if (!doc) return error(ConfigError::InvalidAgentCredentialFile);
  const base::json::Value* key = doc->find("key");
  const std::string* s = key ? key->if_string() : nullptr;
  if (!s) return error(ConfigError::MissingCredential);
  std::string_view trimmed = base::text::trim(*s);
  if (trimmed.empty()) return error(ConfigError::MissingCredential);
  return SecretString(trimmed);
}

// Credential order: VRELL_API_KEY from the environment, the same name from the config file,
// VRELL_AGENTS_API_KEY from the environment, then the agent key file. A config file that exists
// but can't be loaded ends the search at once, even if the environment holds a key.
Result<ClientConfig> discover_client_config(const EnvMap& env, const std::optional<fs::path>& dir) {
  auto values = load_dir(dir);
  if (!values) return std::unexpected(values.error());
  std::optional<SecretString> credential;
  if (auto v = first_set(env, *values, "VRELL_API_KEY")) {
    credential.emplace(*v);
  } else if (auto a = set_value(env, "VRELL_AGENTS_API_KEY")) {
    credential.emplace(*a);
  } else {
    // Without a directory there is no agent key file to fall back on.
    if (!dir) return error(ConfigError::MissingCredential);
    auto key = agent_key(*dir);
    if (!key) return std::unexpected(key.error());
    credential.emplace(std::move(*key));
  }
  std::optional<std::string> trace = first_set(env, *values, "VRELL_HTTP_TRACE_FILE");
  auto base = discover_api_base(env, *values);
  if (!base) return std::unexpected(base.error());
  return ClientConfig{std::move(*base), std::move(trace), std::nullopt, std::move(*credential)};
}

Result<Url> discover_base_in(const EnvMap& env, const std::optional<fs::path>& dir) {
  auto values = load_dir(dir);
  if (!values) return std::unexpected(values.error());
  return discover_api_base(env, *values);
}

}  // namespace

std::string_view message(ConfigError e) {
  switch (e) {
    case ConfigError::MissingCredential:
      return "no Quellan credential found; set VRELL_API_KEY, run `vrell configure`, set VRELL_AGENTS_API_KEY, or "
             "run `vrell agent login`";
    case ConfigError::InvalidApiBase: return "invalid Quellan agents API URL";
    case ConfigError::CredentialFile: return "could not read Quellan credential file";
    case ConfigError::CredentialFileTooLarge: return "Quellan credential file is too large";
    case ConfigError::InvalidAgentCredentialFile: return "Quellan agent credential file is not valid JSON";
    case ConfigError::ConfigWrite: return "could not write Quellan config file";
  }
  // For a value outside the enumeration; each named error returns above.
  return "";
}

std::string production_agents_base() { return "https://" + std::string(kProductionApiHost) + "/agents"; }
std::string development_agents_base() { return "https://" + std::string(kDevelopmentApiHost) + "/agents"; }
std::string production_agents_ws_url() { return "wss://" + std::string(kProductionAgentsHost) + "/ws"; }
std::string development_agents_ws_url() { return "wss://" + std::string(kDevelopmentAgentsHost) + "/ws"; }
std::string production_product_api() { return "https://" + std::string(kProductionApiHost); }

std::string normalized_netloc(const Url& url) {
  std::string host = base::text::to_lower_ascii(url.host());
  // An IPv6 host needs brackets before a port is added, or its colons would run into the port's:
  // "::1" becomes "[::1]".
  if (host.find(':') != std::string::npos && !host.starts_with('[')) host = "[" + host + "]";
  auto port = url.port();
  if (port && port != base::url::default_port(url.scheme())) host += ":" + std::to_string(*port);
  return host;
}

// Treats a blank value like a missing one and returns the others trimmed, which lets callers fall
// through to their next source.
std::optional<std::string> set_value(const std::map<std::string, std::string>& map, std::string_view name) {
  auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  std::string_view v = base::text::trim(it->second);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Parses one assignment per line, so export NAME="abc" stores abc under NAME. A later line with
// the same name replaces the earlier one, and a line without '=' is skipped, not reported.
Result<ConfigValues> load_kv_file(const fs::path& path) {
  auto presence = check_size(path);
  if (!presence) return std::unexpected(presence.error());
  if (*presence == Presence::Absent) return ConfigValues{};
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  ConfigValues values;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // Without a final newline the last line takes all that is left, and rest becomes empty to end
    // the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::text::trim(line);
    // Comments are recognised at the start of a line only; a '#' after a value stays part of that
    // value.
    if (line.empty() || line.starts_with('#')) continue;
    if (line.starts_with("export ")) line = base::text::trim(line.substr(7));
    // Splits at the first '=', so a value may contain more of them: a=b=c stores b=c under a.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::text::trim(line.substr(0, eq));
    std::string_view value = base::text::trim(line.substr(eq + 1));
    // Removes one matching pair of quotes and handles no escapes. The size check keeps a lone
    // quote character, which is both front and back, from being cut as a pair.
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    values[std::string(key)] = std::string(value);
  }
  return values;
}

// VRELL_HOME names the config directory itself, so ".quellan" is added only to a home directory.
std::optional<fs::path> config_dir_from_home(const EnvMap& env, const std::optional<fs::path>& home) {
  if (auto v = set_value(env, "VRELL_HOME")) return fs::path(*v);
  if (home) return *home / ".quellan";
  return std::nullopt;
}

// Differs from config_dir_from_home in using data_dir as it stands, without a subdirectory.
std::optional<fs::path> config_dir_from_data_dir(const EnvMap& env, const std::optional<fs::path>& data_dir) {
  if (auto v = set_value(env, "VRELL_HOME")) return fs::path(*v);
  return data_dir;
}

// VRELL_AGENTS_API_BASE is explicit and keeps its host. Otherwise VRELL_API_BASE, or the
// production address, is mapped to an agents base. The name is decided before the source: an
// agents base in the config file beats VRELL_API_BASE in the environment.
Result<Url> discover_api_base(const EnvMap& env, const std::optional<ConfigValues>& values) {
  if (auto v = first_set(env, values, "VRELL_AGENTS_API_BASE")) return normalize_agents_base(*v, true);
  auto product = first_set(env, values, "VRELL_API_BASE");
  return normalize_agents_base(product ? *product : production_agents_base(), false);
}

Result<Url> normalize_agents_base(std::string_view text, bool explicit_base) {
  std::string input(base::text::trim(text));
  if (input.empty()) return fixed(production_agents_base());
  if (input.find("://") == std::string::npos) input = "https://" + input;
  auto parsed = Url::parse(input);
  if (!parsed) return error(ConfigError::InvalidApiBase);
  Url url = std::move(*parsed);
  if ((url.scheme() != "http" && url.scheme() != "https") || !url.has_host() || url.host().empty()) {
    return error(ConfigError::InvalidApiBase);
  }
  const std::string netloc = normalized_netloc(url);
  std::string path(trim_trailing_slashes(url.path()));
  // A path that already ends in "/agents" is kept in both modes, which makes a second
  // normalisation harmless.
  if (!path.ends_with("/agents")) {
    bool api = path.ends_with("/api");
    if (explicit_base) {
      // Drops the four characters of "/api", so that "/agents" takes its place and is not added
      // behind it.
      if (api) path.resize(path.size() - 4);
      path += "/agents";
    } else if (api) {
      if (netloc == kProductionAgentsHost) return fixed(production_agents_base());
      if (netloc == kDevelopmentAgentsHost) return fixed(development_agents_base());
      path.resize(path.size() - 4);
      path += "/agents";
    } else {
      if (is_one_of(netloc, {kProductionAgentsHost, kProductionApiHost, kSecondProductionApiHost})) {
        return fixed(production_agents_base());
      }
      if (is_one_of(netloc, {kDevelopmentAgentsHost, kDevelopmentApiHost}) || is_second_development_host(netloc)) {
        return fixed(development_agents_base());
      }
      path += "/agents";
    }
  }
  url.set_path(path);
  // endpoint() appends to this URL's text, so a query or fragment left here would end up in the
  // middle of the request URL.
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  return url;
}

Result<Url> default_agents_ws_url(const Url& base) {
  const std::string netloc = normalized_netloc(base);
  if (base.path() == "/agents") {
    if (is_one_of(netloc, {kProductionApiHost, kSecondProductionApiHost})) return fixed(production_agents_ws_url());
    if (netloc == kDevelopmentApiHost || is_second_development_host(netloc)) return fixed(development_agents_ws_url());
  }
  Url copy = base;
  std::string_view path = trim_trailing_slashes(base.path());
  // Seven is the length of "/agents".
  if (path.ends_with("/agents")) path.remove_suffix(7);
  copy.set_path(path);
  return normalize_agents_ws_url(copy.href());
}

Result<Url> normalize_agents_ws_url(std::string_view text) {
  std::string_view input = base::text::trim(text);
  if (input.empty()) return error(ConfigError::InvalidApiBase);
  auto parsed = Url::parse(input);
  if (!parsed) return error(ConfigError::InvalidApiBase);
  Url url = std::move(*parsed);
  const std::string scheme = url.scheme();
  if (scheme == "http" || scheme == "https") {
    if (!url.set_scheme(scheme == "http" ? "ws" : "wss")) return error(ConfigError::InvalidApiBase);
  } else if (scheme != "ws" && scheme != "wss") {
    return error(ConfigError::InvalidApiBase);
  }
  std::string path(trim_trailing_slashes(url.path()));
  if (!path.ends_with("/ws")) path += "/ws";
  url.set_path(path);
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  return url;
}

// Takes the config directory itself, where discover_agents_api_base_from takes the home directory
// above it.
Result<Url> discover_agents_api_base_from_config_dir(const EnvMap& env, const std::optional<fs::path>& data_dir) {
  return discover_base_in(env, config_dir_from_data_dir(env, data_dir));
}

Result<Url> discover_agents_api_base_from(const EnvMap& env, const std::optional<fs::path>& home) {
  return discover_base_in(env, config_dir_from_home(env, home));
}

Result<Url> discover_agents_api_base() {
  EnvMap env = process_environment();
  return discover_base_in(env, config_dir_from_home(env, home_dir()));
}

Result<ClientConfig> discover_client_config_from_config_dir(const EnvMap& env,
                                                            const std::optional<fs::path>& data_dir) {
  return discover_client_config(env, config_dir_from_data_dir(env, data_dir));
}

Result<ClientConfig> discover_client_config_from(const EnvMap& env, const std::optional<fs::path>& home) {
  return discover_client_config(env, config_dir_from_home(env, home));
}

// Takes a copy of the environment, so later lookups work on fixed values. Entries without a name
// or with invalid UTF-8 are skipped whole.
EnvMap process_environment() {
  EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (!base::text::is_valid_utf8(entry)) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

std::optional<fs::path> home_dir() {
  // A HOME that is set but empty counts as unset, and the user database is asked instead.
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  struct passwd pw{};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  // The call returns 0 even when the user has no entry, so result must be checked as well. pw_dir
  // points into buf, hence the copy into a path before buf goes away.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

}  // namespace sdk::config
