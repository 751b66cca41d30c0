#pragma once
// Relay URL acceptance: only the makers' own relays, in one normal form "wss://" + host.

#include <string>
#include <string_view>

#include "desktop/mirel_identity/codes.hpp"

namespace desktop::mirel_identity {

// "invalid-relay" for text that is not a URL; "unsupported-relay" for anything but wss to an
// accepted host with no user, password, port, query or fragment and the path "/".
Outcome<std::string> validate_relay_url(std::string_view text);

}  // namespace desktop::mirel_identity
