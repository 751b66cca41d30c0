#pragma once
// Inside of a Connection, shared by the HTTP, WebSocket and server code of this module only.

#include <chrono>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/net/connect.hpp"
#include "base/net/headers.hpp"

namespace base::net {

namespace detail {
using Socket = asio::generic::stream_protocol::socket;
using TlsStream = asio::ssl::stream<Socket>;
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

NetError io_error(std::string what, boost::system::error_code ec);
bool is_tls_error(boost::system::error_code ec);

// Closes a socket when a deadline passes; the operation in flight then fails and the caller
// checks expired() to report a time-out instead of the I/O error.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline,
           std::function<void()> on_expire);
  ~Watchdog();
  bool expired() const { return *expired_; }

 private:
  std::shared_ptr<asio::steady_timer> timer_;
  std::shared_ptr<bool> expired_;
  std::shared_ptr<bool> active_;  // false once the guarded operation is over
};

std::string format_duration(std::chrono::milliseconds d);

// Connect with an absolute deadline (used by callers whose deadline covers more than connect).
// A parsed http(s)/ws(s) URL.
struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // without IPv6 brackets
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
  bool tls = false;
  bool default_port = true;
  std::string host_header() const;  // host, bracketed if IPv6, ":port" unless default
};
std::expected<ParsedUrl, NetError> parse_url(std::string_view url);
NetError invalid_input(std::string message);

// Header name and value checks before anything is sent.
std::expected<void, NetError> check_headers(const Headers& headers);

asio::awaitable<std::expected<Connection, NetError>> connect_until(Target target, ConnectOptions options,
                                                                   std::chrono::steady_clock::time_point deadline);
}  // namespace detail

struct Connection::Impl {
  std::shared_ptr<asio::ssl::context> ctx;  // outlives the TLS stream
  // Where a session the peer hands out after the handshake goes (outlives the TLS stream).
  std::shared_ptr<void> session_slot;
  std::variant<detail::Socket, detail::TlsStream> stream;

  detail::Socket& lowest() {
    if (auto* s = std::get_if<detail::Socket>(&stream)) return *s;
    return std::get<detail::TlsStream>(stream).next_layer();
  }
};

}  // namespace base::net
