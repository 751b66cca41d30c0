#pragma once
// The relay connections of the host-access client: opening one to an endpoint with the identity's
// hello, pairing a data stream, and reading and writing control messages on it. A connection and
// every function given it stay on one strand (the runtime's operations run on one of their own).

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "base/net/error.hpp"
#include "base/net/websocket.hpp"
#include "sdk/host_access/durations.hpp"
#include "sdk/host_access/host_access.hpp"
#include "sdk/host_access/runtime.hpp"

namespace sdk::host_access::relay {

namespace asio = boost::asio;
using Connection = base::net::WsClient;

// Largest message and frame read from the relay.
inline constexpr std::size_t kMessageLimit = 65'536;

// Checks the base (wss, or ws to a loopback name), connects to "{base path}/hosts/{endpoint}"
// and sends the hello with `role`, `bearer` and `proof` (`host_proof` for a host) set on it.
asio::awaitable<std::expected<Connection, HostError>> socket(base::json::Object hello, const Identity& identity,
                                                             std::string_view endpoint, const HostDurations& durations);

// A data stream: a "streams" connection the relay has paired (the text "ready").
asio::awaitable<std::expected<Connection, HostError>> pair(base::json::Object hello, const Identity& identity,
                                                           const HostDurations& durations);

// One compact JSON text message.
asio::awaitable<std::expected<void, HostError>> send(Connection& connection, const base::json::Value& value,
                                                     const HostDurations& durations);

struct Message {
  bool binary = false;
  std::string data;
};
// The next data message; pings and pongs are passed over, a close or the end is an error.
asio::awaitable<std::expected<Message, HostError>> message(Connection& connection);

// The next message read as JSON.
asio::awaitable<std::expected<base::json::Value, HostError>> event(Connection& connection);

// The text of a string member, else "missing {name}".
std::expected<std::string, HostError> field(const base::json::Value& value, std::string_view name);

HostError failed(std::string text);
HostError failed(const base::net::NetError& error);

// The endpoint URL, or "expected secure relay or local test endpoint".
std::expected<std::string, HostError> endpoint_url(std::string_view base, std::string_view endpoint);

}  // namespace sdk::host_access::relay
