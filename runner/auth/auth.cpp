/*
 * Builds the control URL the runner connects with and the HTTP client it registers with, both
 * around a token in the URL's query. control_url_with_credential_from settles the URL first, given
 * or discovered, then has_token_param decides whether append_credential must add a discovered API
 * key. registration_client comes after that, since it takes its configuration from the finished
 * URL. Discovery and configuration errors are turned into base::Error on the way out.
 */
#include "runner/auth/auth.hpp"

#include <fmt/format.h>

namespace runner::auth {

namespace {

base::Error config_error(sdk::config::ConfigError e) { return base::Error(std::string(sdk::config::message(e))); }

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

bool has_token_param(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return false;
  auto query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    // A piece without '=' is compared whole, so a bare "token" counts, while "mytoken=1" does not.
    if (piece.substr(0, piece.find('=')) == "token") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

std::string append_credential(std::string_view url, std::string_view credential) {
  std::string_view base = url;
  std::optional<std::string_view> fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    base = url.substr(0, hash);
    fragment = url.substr(hash + 1);
  }
  std::string out(base);
  auto scheme_end = base.find("://");
  bool has_path = scheme_end != std::string_view::npos ? base.find('/', scheme_end + 3) != std::string_view::npos
                                                       : base.find('/') != std::string_view::npos;
  if (!has_path) out.push_back('/');
  if (base.find('?') == std::string_view::npos) out.push_back('?');
  else if (!base.ends_with('?')) out.push_back('&');
  out += "token=";
  for (char ch : credential) {
    // The cast keeps bytes above 0x7F from being negative where char is signed: 0xC3 must come out
    // as %C3.
    auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) out.push_back(ch);
    else out += fmt::format("%{:02X}", c);
  }
  if (fragment) {
    out.push_back('#');
    out.append(*fragment);
  }
  return out;
}

base::Result<std::string> control_url_with_credential_from(const std::optional<std::string>& given,
                                                           const sdk::config::EnvMap& env,
                                                           const std::optional<std::filesystem::path>& home) {
  std::string url;
  if (given) {
    url = *given;
  } else {
    auto base = sdk::config::discover_agents_api_base_from(env, home);
    if (!base) return std::unexpected(config_error(base.error()));
    auto made = sdk::config::default_runner_control_url(base->href());
    if (!made) return std::unexpected(config_error(made.error()));
    url = std::move(*made);
  }
  // A URL that brings its token returns before the client configuration is looked up, so a missing
  // configuration is no error for it.
  if (has_token_param(url)) return url;
  auto config = sdk::config::discover_client_config_from(env, home);
  if (!config) return std::unexpected(config_error(config.error()));
  return append_credential(url, config->api_key.expose());
}

base::Result<std::string> control_url_with_credential(const std::optional<std::string>& url) {
  return control_url_with_credential_from(url, sdk::config::process_environment(), sdk::config::home_dir());
}

base::Result<sdk::client::QuellanClient> registration_client(bool url_given, std::string_view control_url) {
  auto base = url_given ? sdk::config::runner_api_base_from_control_url(control_url)
                        : sdk::config::discover_agents_api_base();
  if (!base) return std::unexpected(config_error(base.error()));
  auto config = sdk::config::runner_client_config(control_url, *base);
  if (!config) return std::unexpected(config_error(config.error()));
  auto client = sdk::client::QuellanClient::new_with_product_api_base(std::move(*config), *base);
  if (!client) return std::unexpected(base::Error(client.error().display()));
  return std::move(*client);
}

}  // namespace runner::auth
