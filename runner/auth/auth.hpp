#pragma once
// The runner's one credential travels in its control URL as the `token` query parameter; the
// same token is the bearer of the registration request.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "sdk/client/client.hpp"
#include "sdk/config/config.hpp"

namespace runner::auth {

// Whether the raw text's query (after the first '?', up to the next '#') has a parameter whose
// undecoded name is exactly "token".
bool has_token_param(std::string_view url);

// The URL with "token=" and the percent-encoded credential appended (a "/" path added when the
// URL has none, the fragment kept at the end).
std::string append_credential(std::string_view url, std::string_view credential);

// The given URL (unchanged when it already carries a token), else the default control URL of the
// discovered agents API base; a discovered credential is appended when the URL has no token.
base::Result<std::string> control_url_with_credential_from(const std::optional<std::string>& url,
                                                           const sdk::config::EnvMap& env,
                                                           const std::optional<std::filesystem::path>& home);
base::Result<std::string> control_url_with_credential(const std::optional<std::string>& url);

// The registration client: API base from the given control URL (else discovered), bearer = the
// URL's token.
base::Result<sdk::client::QuellanClient> registration_client(bool url_given, std::string_view control_url);

}  // namespace runner::auth
