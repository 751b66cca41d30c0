#include "desktop/mirel_identity/relay_url.hpp"

#include <algorithm>

#include "base/url/url.hpp"
#include "sdk/config/config.hpp"

namespace desktop::mirel_identity {

Outcome<std::string> validate_relay_url(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  // Blank text has no first character to keep; substr at npos would throw, so an empty view goes
  // to the parser instead.
  text = first == std::string_view::npos ? std::string_view{} : text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  auto url = base::url::Url::parse(text);
  if (!url) return failure(code::kInvalidRelay);
  const auto& hosts = sdk::config::kMirelRelayHosts;
  const bool accepted = url->scheme() == "wss" && url->username().empty() && url->password().empty() &&
                        !url->port() && !url->query() && !url->fragment() && url->path() == "/" &&
                        std::find(std::begin(hosts), std::end(hosts), url->host()) != std::end(hosts);
  if (!accepted) return failure(code::kUnsupportedRelay);
  return "wss://" + url->host();
}

}  // namespace desktop::mirel_identity
