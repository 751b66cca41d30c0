/*
 * Turns URL text into the scheme, host, port and request target a connection needs, and checks
 * header fields before anything is sent. Failures come back as InvalidInput errors, all built by
 * one helper, so WsClient::dial can return them before it opens a socket. The parsed result later
 * rebuilds its own host header value.
 */
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "base/net/stream_impl.hpp"
#include "base/url/url.hpp"

namespace base::net::detail {

NetError invalid_input(std::string message) {
  NetError e;
  e.kind = NetErrorKind::InvalidInput;
  e.message = std::move(message);
  return e;
}

std::string ParsedUrl::host_header() const {
  // Only an IPv6 host contains a colon here, so "::1" with port 8443 gives "[::1]:8443".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!default_port) h += ":" + std::to_string(port);
  return h;
}

std::expected<ParsedUrl, NetError> parse_url(std::string_view text) {
  // Text that is not ASCII (an international host name, say) is read as WHATWG reads it first:
  // its serialisation is ASCII, the host in its Punycode form, as DNS and TLS take it.
  std::string normalised;
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    auto url = base::url::Url::parse(text);
    if (!url) return std::unexpected(invalid_input(fmt::format("invalid URL: {}", url.error().message())));
    normalised = url->href();
    // The parsed view below points into this text, so the string behind it must live to the end of
    // the function.
    text = normalised;
  }
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::unexpected(invalid_input(fmt::format("invalid URL: {}", parsed.error().message())));
  const boost::urls::url_view& u = *parsed;
  ParsedUrl out;
  for (char c : u.scheme()) out.scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  std::uint16_t default_port = 0;
  if (out.scheme == "http" || out.scheme == "ws") default_port = 80;
  else if (out.scheme == "https" || out.scheme == "wss") default_port = 443, out.tls = true;
  else return std::unexpected(invalid_input(fmt::format("unsupported URL scheme {}", out.scheme)));
  // host() would keep the brackets of an IPv6 literal; the address form has none, as
  // ParsedUrl::host requires.
  if (u.host_type() == boost::urls::host_type::ipv6) out.host = u.host_ipv6_address().to_string();
  else out.host = u.host();
  if (out.host.empty()) return std::unexpected(invalid_input("URL has no host"));
  if (u.has_port()) {
    if (u.port().empty()) {
      out.port = default_port;
    } else {
      auto n = u.port_number();
      // port_number() also yields 0 for a port beyond 16 bits, such as 70000, so only a literal
      // "0" passes as zero.
      if (n == 0 && u.port() != "0") return std::unexpected(invalid_input("invalid port in URL"));
      out.port = n;
      out.default_port = n == default_port;
    }
  } else {
    out.port = default_port;
  }
  // Path and query stay percent-encoded for the request line; a fragment is left out.
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

std::expected<void, NetError> check_headers(const Headers& headers) {
  for (const auto& h : headers) {
    if (!valid_header_name(h.name)) return std::unexpected(invalid_input(std::string("invalid header name")));
    // The name has passed its check by now, so the message can quote it; the value is not
    // repeated.
    if (!valid_header_value(h.value))
      return std::unexpected(invalid_input(fmt::format("invalid value for header {}", h.name)));
  }
  return {};
}

}  // namespace base::net::detail
