#pragma once
// Makes URLs, headers and request values safe for logs: secrets are replaced by one placeholder.

#include <string>
#include <string_view>

namespace base::redact {

inline constexpr std::string_view kPlaceholder = "<redacted>";

// True when a JSON member name looks like it holds a secret: the name reduced to its ASCII letters
// and digits, lower-cased, contains key, token, secret, password, authorization, credential, auth or
// nsec. Request values written to traces hide such members' values.
bool is_secret_field(std::string_view name);

// The broader test for query parameters and header names: is_secret_field, or the reduced name
// contains passwd, signature or cookie, or is exactly sig, code or pwd.
bool is_secret_name(std::string_view name);

// A URL with the password and user name, and the values of secret-named query (and fragment)
// parameters, replaced by the placeholder; a query without such parameters keeps its text. Text that does not parse as a URL is replaced whole, since it may still hold a
// secret.
std::string url(std::string_view text);

// The URL without its query and fragment (credentials redacted), for records that leave them out.
std::string url_without_query(std::string_view text);

// True for headers whose value is a secret: Authorization, Proxy-Authorization, Cookie, Set-Cookie,
// X-Api-Key and any header whose name passes is_secret_name.
bool is_secret_header(std::string_view name);

// The value safe to log: secret headers become the placeholder; for Authorization and
// Proxy-Authorization the scheme word is kept ("Bearer <redacted>").
std::string header_value(std::string_view name, std::string_view value);

}  // namespace base::redact
