#include "desktop/credentials/credentials.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <vector>

#include <fmt/format.h>

#include "base/net/proxy.hpp"
#include "base/text/text.hpp"

namespace desktop::credentials {

namespace fs = std::filesystem;
using base::json::Value;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> password_home() {
  struct passwd pw {};
  struct passwd* result = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir) {
    return fs::path(result->pw_dir);
  }
  return std::nullopt;
}

void note(std::string_view line) { std::cerr << "[quellan-desktop] " << line << std::endl; }

}  // namespace

std::optional<fs::path> home_dir() {
  if (auto home = env_value("HOME"); home && !home->empty()) return fs::path(*home);
  return password_home();
}

std::expected<fs::path, std::string> app_data_dir(std::string_view identifier) {
  if (auto data = env_value("XDG_DATA_HOME"); data && !data->empty() && fs::path(*data).is_absolute()) {
    return fs::path(*data) / identifier;
  }
  if (auto home = home_dir()) return *home / ".local" / "share" / identifier;
  return std::unexpected(std::string("unknown path"));
}

std::expected<fs::path, std::string> credential_home(std::string_view identifier) {
  if (auto v = env_value("VRELL_HOME")) {
    std::string_view trimmed = base::text::trim(*v);
    if (!trimmed.empty()) return fs::path(trimmed);
  }
  auto dir = app_data_dir(identifier);
  if (!dir) return dir;
  const fs::path config = *dir / sdk::config::kConfigFileName;
  std::error_code ec;
  if (identifier.ends_with(".dev") && !fs::exists(config, ec)) {
    if (auto seeded = sdk::config::save_api_base(*dir, sdk::config::development_agents_base()); !seeded) {
      note(fmt::format("dev API base seed failed: {}", sdk::config::message(seeded.error())));
    }
  }
  auto home = home_dir();
  if (!home || fs::exists(config, ec)) return dir;
  const fs::path legacy = *home / ".quellan";
  if (!fs::exists(legacy / sdk::config::kConfigFileName, ec)) return dir;
  const sdk::config::EnvMap empty;
  if (auto found = sdk::config::discover_client_config_from_config_dir(empty, legacy)) {
    if (auto saved = sdk::config::save_api_key(*dir, found->api_key.expose()); !saved) {
      note(fmt::format("legacy credential migration failed: {}", sdk::config::message(saved.error())));
      return dir;
    }
  }
  if (auto base = sdk::config::discover_agents_api_base_from_config_dir(empty, legacy);
      base && base->href() != sdk::config::production_agents_base()) {
    if (auto saved = sdk::config::save_api_base(*dir, base->href()); !saved) {
      note(fmt::format("legacy credential migration failed: {}", sdk::config::message(saved.error())));
    }
  }
  return dir;
}

sdk::config::EnvMap config_environment() {
  auto env = sdk::config::process_environment();
  env.erase("VRELL_API_KEY");
  env.erase("VRELL_AGENTS_API_KEY");
  return env;
}

Value to_value(const AuthStatus& status) {
  base::json::Object o;
  o.set("signed_in", status.signed_in);
  o.set("api_base", status.api_base);
  return o;
}

AuthStatus auth_status(const std::optional<fs::path>& directory) {
  auto env = config_environment();
  AuthStatus status;
  if (auto base = sdk::config::discover_agents_api_base_from_config_dir(env, directory)) status.api_base = base->href();
  // The discovered configuration goes at once; its credential is wiped with it.
  status.signed_in = sdk::config::discover_client_config_from_config_dir(env, directory).has_value();
  return status;
}

base::url::Url product_base_from_agents_base(const base::url::Url& agents_base) {
  base::url::Url out = agents_base;
  std::string_view path = out.path();
  while (path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with("/agents")) path.remove_suffix(std::string_view("/agents").size());
  std::string result(path);
  out.set_path(result.empty() ? "/" : result);
  return out;
}

std::expected<sdk::client::HttpClients, std::string> http_client(const network::Settings& settings) {
  base::net::HttpOptions options;
  if (settings.proxy_url) {
    std::string url = *settings.proxy_url;
    if (url.find("://") == std::string::npos) url = "http://" + url;
    auto proxy = base::net::parse_proxy_url(url);
    if (!proxy) return std::unexpected(proxy.error());
    options.proxy = std::move(*proxy);
    options.proxy_exceptions = settings.no_proxy;
  }
  const auto timeout = std::chrono::milliseconds(std::chrono::seconds(30));
  return sdk::client::HttpClients{std::make_shared<const sdk::client::HttpClient>(timeout, options),
                                  std::make_shared<const sdk::client::HttpClient>(timeout, options)};
}

}  // namespace desktop::credentials
