#pragma once
// Relay host names and authorities in the one form used to name a relay (and its media server).

#include <string>
#include <string_view>

namespace relay::mirel_core {

// Trimmed (Unicode white space), ASCII lower case, without a final ":443" or else ":80", then
// without one final ".".
std::string normalize_host(std::string_view host);

// host[:port] of a URL (WHATWG parsing; IPv6 in brackets; a scheme's default port never shown),
// normalised as above. Empty when the text is no URL or the URL has no host.
std::string relay_url_authority(std::string_view url);

}  // namespace relay::mirel_core
