#pragma once
// Absolute URLs with WHATWG normalisation: what `href` returns is what a browser's URL parser gives
// (lower-case scheme and host of special schemes, default port dropped, empty special path "/",
// dot segments resolved, WHATWG percent-encoding sets).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.hpp"

namespace base::url {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

class Url {
 public:
  // Parses an absolute URL. Error messages: "relative URL without a base", "empty host",
  // "invalid port number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain character",
  // "invalid international domain name", "URLs more than 4 GB are not supported".
  static Result<Url> parse(std::string_view input);

  // Lower case, without the ':'.
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp, file.
  bool is_special() const;
  // Percent-encoded as serialised; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  bool has_credentials() const { return !username_.empty() || !password_.empty(); }
  // The serialised host: a domain (lower case for special schemes), a dotted IPv4 address, or an
  // IPv6 literal in brackets. Empty when the URL has no host.
  const std::string& host() const { return host_; }
  bool has_host() const { return has_host_; }
  // The host without IPv6 brackets (what a resolver or TLS SNI wants).
  std::string hostname() const;
  // The explicit port; a scheme's default port is never stored.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default (http/ws 80, https/wss 443, ftp 21).
  std::optional<std::uint16_t> port_or_known_default() const;
  // Percent-encoded path ("/" at least for special schemes); opaque for "mailto:x"-like URLs.
  const std::string& path() const { return path_; }
  // Without the '?' / '#'; nullopt when absent, "" when present but empty.
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The full serialisation.
  std::string href() const;
  // `reference` resolved against this URL as `new URL(reference, this)` does: absolute references
  // stand alone; "//h", "/p", "?q", "#f" and relative paths take what they lack from this URL.
  // Fails like parse(); a base without a host (an opaque path) takes absolute references only.
  Result<Url> join(std::string_view reference) const;
  // scheme://host[:port] for http(s)/ws(s)/ftp; "null" otherwise.
  std::string origin() const;
  // host[:port], as a Host header would carry it.
  std::string authority() const;
  // Path and query, as a request target ("/p?q").
  std::string path_and_query() const;

  // Setters re-apply the same normalisation as parsing.
  void set_path(std::string_view path);
  void set_query(std::optional<std::string_view> query);
  void set_fragment(std::optional<std::string_view> fragment);
  void clear_credentials();
  // Changes the scheme between special schemes (http <-> ws, ...); a port equal to the new default
  // is dropped. Refused between special and non-special schemes.
  Result<void> set_scheme(std::string_view scheme);
  Result<void> set_host(std::string_view host);
  void set_port(std::optional<std::uint16_t> port);

  // The query read as application/x-www-form-urlencoded pairs (decoded).
  QueryPairs query_pairs() const;
  // The first value of `name`, decoded.
  std::optional<std::string> query_param(std::string_view name) const;
  // Appends name=value, form-encoded, after the pairs already present, whose text is kept as written.
  void append_query_param(std::string_view name, std::string_view value);
  // Removes every pair named `name`; the query is rewritten form-encoded and dropped when empty.
  void remove_query_param(std::string_view name);
  // Replaces the whole query by the form encoding of `pairs` (no query when empty).
  void set_query_pairs(const QueryPairs& pairs);

  friend bool operator==(const Url& a, const Url& b) { return a.href() == b.href(); }

 private:
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::string host_;
  bool has_host_ = false;
  std::optional<std::uint16_t> port_;
  std::string path_;
  bool opaque_path_ = false;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// application/x-www-form-urlencoded byte serialiser: ASCII alphanumerics and *-._ kept, space as '+',
// every other byte as upper-case %XX.
std::string form_urlencode(std::string_view bytes);
// name=value pairs joined with '&'.
std::string form_urlencode_pairs(const QueryPairs& pairs);
// The parser of that format: '+' is a space, %XX decoded (invalid escapes kept), empty pieces skipped,
// invalid UTF-8 replaced by U+FFFD.
QueryPairs form_urldecode(std::string_view text);

// Decodes %XX escapes (invalid escapes are kept as written); the bytes are not checked for UTF-8.
std::string percent_decode(std::string_view text);

// The default port of a special scheme (nullopt for file and non-special schemes).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace base::url
