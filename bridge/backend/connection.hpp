#pragma once
// Dialling the backend's agents WebSocket: the URL check, the agents API key, the authenticated
// upgrade request and the hello that opens every connection; plus the log-safe forms of the URL
// and of a failed dial.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/net/error.hpp"
#include "base/net/websocket.hpp"
#include "bridge/backend/supervisor_durations.hpp"

namespace bridge::backend {

// The largest message (and frame) accepted from the backend.
inline constexpr std::size_t kMaxBackendMessage = 70'953'644;
inline constexpr std::string_view kUserAgent = "vrell-acp/0.1";
inline constexpr std::string_view kLaunchCwdHeader = "x-quellan-launch-cwd";
inline constexpr Millis kDialTimeout{10'000};
inline constexpr std::string_view kHello = R"({"type":"hello","version":1})";

// A failed dial: the reported error, and the WebSocket client's own failure when there was one
// (it tells an HTTP answer to the upgrade from every other failure).
struct DialError {
  base::Error error;
  std::optional<base::net::NetError> client;
};

// Scheme ws or wss and the path exactly /ws; query and fragment are not looked at.
base::Result<void> validate_ws_url(std::string_view url);

// VRELL_AGENTS_API_KEY, trimmed; none when absent, not UTF-8, or blank. Read at every call.
std::optional<std::string> outbound_auth_token();

// Without a key the URL unchanged; with one, the URL with `token`=key appended to its query.
base::Result<std::string> authenticated_request_url(std::string_view url, const std::optional<std::string>& key);

// Dials the backend and sends the hello. `launch_cwd` is the header value of the launch directory.
boost::asio::awaitable<std::expected<base::net::WsClient, DialError>> connect_socket(
    std::string url, std::string launch_cwd, Millis timeout = kDialTimeout);

// The URL without query, fragment and user information; "<invalid ws url>" when it does not parse.
std::string redacted_ws_url(std::string_view url);

// "HTTP {status}" when the backend answered the upgrade with another status than 101, otherwise
// "connection/handshake failed".
std::string dial_failure(const DialError& error);

}  // namespace bridge::backend
