/*
 * Masks secrets in URLs and header values, judging query pairs and headers by their names and not
 * by what the values look like. Names are reduced to a plain form before the word lists are
 * searched, and the tests build on each other: is_secret_header falls back to is_secret_name,
 * which starts with is_secret_field. A URL is parsed and then put together again by render, which
 * hands the query and fragment to redact_pairs. Calls share nothing but constant tables.
 */
#include "base/redact/redact.hpp"

#include <array>

#include "base/text/text.hpp"
#include "base/url/url.hpp"

namespace base::redact {
namespace {

// Drops all but ASCII letters and digits, so "X-Api_Key" becomes "xapikey"; adding 32 turns 'A'
// (65) into 'a' (97) whatever the locale.
std::string reduce(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c + 32);
  }
  return out;
}

// Searched for inside reduced names, so an entry must itself be lower-case letters and digits:
// "api_key" would never match.
constexpr std::array<std::string_view, 8> kFieldWords{"key",        "token", "secret", "password", "authorization",
                                                     "credential", "auth",  "nsec"};
constexpr std::array<std::string_view, 3> kContained{"passwd", "signature", "cookie"};
// Compared with the complete reduced name, because as substrings they would hit ordinary names:
// "code" is in "postcode", "sig" in "design".
constexpr std::array<std::string_view, 3> kWhole{"sig", "code", "pwd"};

// Pairs whose name looks secret get the placeholder as value; text without such pairs is kept as
// written.
std::string redact_pairs(const std::string& text) {
  const auto pairs = url::form_urldecode(text);
  bool secret = false;
  for (const auto& p : pairs) secret = secret || is_secret_name(p.first);
  // Past this point every pair is encoded anew, so the spelling of harmless pairs may change too.
  if (!secret) return text;
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    // The placeholder is not encoded, so it stays readable: "a=1&token=x" gives
    // "a=1&token=<redacted>".
    out += url::form_urlencode(name) + '=' +
           (is_secret_name(name) ? std::string(kPlaceholder) : url::form_urlencode(value));
  }
  return out;
}

std::string render(const url::Url& u, bool keep_query) {
  std::string out = u.scheme() + ':';
  if (u.has_host()) {
    out += "//";
    // User name and password are masked separately, so the log still shows which were present:
    // "bob:pw@" becomes "<redacted>:<redacted>@".
    if (!u.username().empty()) out += kPlaceholder;
    if (!u.password().empty()) {
      out += ':';
      out += kPlaceholder;
    }
    if (u.has_credentials()) out += '@';
    out += u.authority();
  }
  out += u.path();
  if (keep_query) {
    // Fragments carry tokens in some flows (OAuth implicit grants), so they get the same treatment.
    if (u.query()) out += '?' + redact_pairs(*u.query());
    if (u.fragment()) out += '#' + redact_pairs(*u.fragment());
  }
  return out;
}

}  // namespace

bool is_secret_field(std::string_view name) {
  const std::string reduced = reduce(name);
  for (auto word : kFieldWords)
    if (reduced.find(word) != std::string::npos) return true;
  return false;
}

bool is_secret_name(std::string_view name) {
  if (is_secret_field(name)) return true;
  const std::string reduced = reduce(name);
  for (auto word : kContained)
    if (reduced.find(word) != std::string::npos) return true;
  for (auto word : kWhole)
    if (reduced == word) return true;
  return false;
}

std::string url(std::string_view text) {
  // Name lookup before :: ignores functions, so url:: means the namespace here, although this
  // function is called url as well.
  auto parsed = url::Url::parse(text);
  return parsed ? render(*parsed, true) : std::string(kPlaceholder);
}

std::string url_without_query(std::string_view text) {
  auto parsed = url::Url::parse(text);
  return parsed ? render(*parsed, false) : std::string(kPlaceholder);
}

bool is_secret_header(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kHeaders{"authorization", "proxy-authorization", "cookie",
                                                           "set-cookie", "x-api-key"};
  for (auto h : kHeaders)
    if (text::iequals_ascii(name, h)) return true;
  return is_secret_name(name);
}

std::string header_value(std::string_view name, std::string_view value) {
  if (!is_secret_header(name)) return std::string(value);
  if (text::iequals_ascii(name, "authorization") || text::iequals_ascii(name, "proxy-authorization")) {
    // Trimming first keeps a leading blank from being taken for the end of the scheme word. A
    // value of one word falls through and is masked whole, since that word may be the credential.
    const std::string_view trimmed = text::trim(value);
    const auto space = trimmed.find(' ');
    if (space != std::string_view::npos && space > 0) return std::string(trimmed.substr(0, space)) + ' ' + std::string(kPlaceholder);
  }
  return std::string(kPlaceholder);
}

}  // namespace base::redact
