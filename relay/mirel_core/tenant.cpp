/*
 * Brings host names to one comparable spelling; the URL reader rebuilds host and port, then passes
 * them through the same normaliser.
 */
#include "relay/mirel_core/tenant.hpp"

#include "base/text/text.hpp"
#include "base/url/url.hpp"

namespace relay::mirel_core {

std::string normalize_host(std::string_view host) {
  std::string out = base::text::to_lower_ascii(base::text::trim(host));
  if (out.size() >= 4 && out.ends_with(":443")) out.resize(out.size() - 4);
  else if (out.size() >= 3 && out.ends_with(":80")) out.resize(out.size() - 3);
  // Runs after the port is cut, so "Example.com.:443" becomes "example.com." and then
  // "example.com".
  if (out.ends_with('.')) out.pop_back();
  return out;
}

std::string relay_url_authority(std::string_view url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed || !parsed->has_host() || parsed->host().empty()) return {};
  std::string authority = parsed->host();
  if (parsed->port()) authority += ":" + std::to_string(*parsed->port());
  return normalize_host(authority);
}

}  // namespace relay::mirel_core
