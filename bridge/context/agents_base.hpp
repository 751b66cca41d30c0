#pragma once
// Base URLs of the backend's APIs.

#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/url/url.hpp"
#include "bridge/context/env.hpp"

namespace bridge::context {

// The agents API base from VRELL_AGENTS_API_BASE: a product origin whose path ends in "/agents"
// (a trailing "/api" is replaced), without a trailing slash.
base::Result<std::string> agents_base(const Lookup& lookup);

// An http or https URL with a host and without user name, password, query or fragment, returned
// unchanged; else "Invalid product API base" (or the URL parser's own error).
base::Result<base::url::Url> product_origin(std::string_view text);

}  // namespace bridge::context
