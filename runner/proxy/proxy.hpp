#pragma once
// The control socket's dial: URL checks, the HTTP CONNECT proxy decision from an environment
// snapshot, TCP or tunnel, TLS for wss, and the WebSocket upgrade with the control limits.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/net/error.hpp"
#include "base/net/proxy.hpp"
#include "base/net/websocket.hpp"

namespace runner::proxy {

using Environment = base::net::Environment;
using Proxy = base::net::Proxy;

// No proxy for loopback hosts and hosts on no_proxy/NO_PROXY; else https_proxy, HTTPS_PROXY,
// all_proxy, ALL_PROXY for wss (http_proxy, HTTP_PROXY, ... for ws). An unusable value is an error
// text for the user.
std::expected<std::optional<Proxy>, std::string> proxy_from_vars(bool wss, std::string_view host, std::uint16_t port,
                                                                 const Environment& env);

// "proxy {reason}".
base::net::NetError proxy_rejected(std::string_view reason);

// Limits of the control WebSocket: 1 MiB plus the Base64 length of 1 MiB.
inline constexpr std::size_t kMaxControlMessage = 2'446'680;

struct DialOptions {
  std::size_t max_message = kMaxControlMessage;
  // Covers TCP, proxy, TLS and upgrade; the caller's attempt limit normally ends it first.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(35)};
  // The environment to decide the proxy from; a fresh snapshot of the process when unset.
  std::optional<Environment> environment;
};

// A failed dial: a WebSocket-level failure (`net`, retried by the caller) or a plain error of
// this program (`message`: bad URL shape or proxy setting; the caller stops).
struct DialError {
  bool plain = false;
  std::string message;
  base::net::NetError net;

  std::string text() const { return plain ? message : net.message; }
};

struct ControlTarget {
  std::string scheme;  // "ws" or "wss"
  std::string host;    // as written (an IPv6 literal keeps its brackets)
  std::uint16_t port = 0;
  bool wss() const { return scheme == "wss"; }
};

// Checks the control URL: must parse as a URI (else a WebSocket-level URL error), must have a host
// ("control URL has no host") and the scheme ws or wss in lower case
// ("control URL scheme must be ws or wss, got \"x\"").
std::expected<ControlTarget, DialError> check_control_url(std::string_view url);

// Dials the control URL and upgrades to WebSocket. Use the client on the calling strand only.
boost::asio::awaitable<std::expected<base::net::WsClient, DialError>> connect(std::string control_url,
                                                                             DialOptions options);

}  // namespace runner::proxy
