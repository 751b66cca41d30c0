#pragma once
// Which HTTP proxy, if any, a connection goes through. The decision reads only the environment map
// it is given, so callers pass a snapshot (or a filtered copy) and tests pass tables.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace base::net {

using Environment = std::map<std::string, std::string>;

// A snapshot of the process environment.
Environment process_environment();

struct Proxy {
  std::string host;                    // as written in the proxy URL (brackets kept for IPv6)
  std::uint16_t port = 80;
  std::optional<std::string> authorization;  // "Basic ..." from the URL's user info
  // host ":" port
  std::string address() const;
  bool operator==(const Proxy&) const = default;
};

// The proxy for a connection to host:port; `secure` is true for https and wss targets.
// Loopback hosts and hosts on the no_proxy/NO_PROXY list go direct (nullopt). An unusable proxy
// setting is an error with a text for the user.
std::expected<std::optional<Proxy>, std::string> proxy_from_env(bool secure, std::string_view host,
                                                                std::uint16_t port,
                                                                const Environment& env);

// Parses "http://[user:pass@]host[:port][/...]" into a proxy.
std::expected<Proxy, std::string> parse_proxy_url(std::string_view value);

// True when the no_proxy list `list` names host:port.
bool no_proxy_matches(std::string_view list, std::string_view host, std::uint16_t port);

}  // namespace base::net
