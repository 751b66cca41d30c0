#include <algorithm>

#include "base/text/text.hpp"
#include "sdk/config/config.hpp"

namespace sdk::config {

Result<std::string> default_runner_control_url(std::string_view agents_api_base) {
  auto base = normalize_agents_base(agents_api_base, true);
  if (!base) return std::unexpected(base.error());
  auto ws = default_agents_ws_url(*base);
  if (!ws) return std::unexpected(ws.error());
  return ws->href() + "/runners";
}

Result<base::url::Url> runner_api_base_from_control_url(std::string_view control_url) {
  auto parsed = base::url::Url::parse(control_url);
  if (!parsed) return std::unexpected(ConfigError::InvalidApiBase);
  base::url::Url url = std::move(*parsed);
  if (url.scheme() != "ws" && url.scheme() != "wss") return std::unexpected(ConfigError::InvalidApiBase);
  if (!url.set_scheme(url.scheme() == "wss" ? "https" : "http")) return std::unexpected(ConfigError::InvalidApiBase);
  std::string_view path = url.path();
  while (path.ends_with('/')) path.remove_suffix(1);
  constexpr std::string_view kSuffix = "/ws/runners";
  std::string prefix = path.ends_with(kSuffix) ? std::string(path.substr(0, path.size() - kSuffix.size())) : "";
  std::string new_path = prefix + "/agents";
  if (new_path == "/agents" && !url.port()) {
    std::string host = url.host();
    if (host == kProductionAgentsHost && !url.set_host(kProductionApiHost)) {
      return std::unexpected(ConfigError::InvalidApiBase);
    }
    if (host == kDevelopmentAgentsHost && !url.set_host(kDevelopmentApiHost)) {
      return std::unexpected(ConfigError::InvalidApiBase);
    }
  }
  url.set_path(new_path);
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  return url;
}

Result<ClientConfig> runner_client_config(std::string_view control_url, base::url::Url runner_api_base) {
  auto parsed = base::url::Url::parse(control_url);
  if (!parsed) return std::unexpected(ConfigError::InvalidApiBase);
  for (auto& [name, value] : parsed->query_pairs()) {
    if (name == "token") {
      ClientConfig config{std::move(runner_api_base), std::nullopt, std::nullopt, SecretString(value)};
      std::fill(value.begin(), value.end(), '\0');
      return config;
    }
  }
  return std::unexpected(ConfigError::MissingCredential);
}

}  // namespace sdk::config
