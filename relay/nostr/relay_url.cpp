/*
 * Text passes three gates in turn, a separator count, the URL parser and a scheme check, and the
 * first to refuse decides the error.
 */
#include "relay/nostr/relay_url.hpp"

namespace relay::nostr {

base::Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  std::size_t separators = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) ++separators;
  if (separators > 1) return base::fail("Multiple scheme separators");
  auto url = base::url::Url::parse(text);
  if (!url) return std::unexpected(std::move(url.error()));
  if (url->scheme() != "ws" && url->scheme() != "wss") return base::fail("Unsupported scheme");
  return RelayUrl(std::move(*url));
}

}  // namespace relay::nostr
