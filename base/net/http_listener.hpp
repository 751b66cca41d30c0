#pragma once
// The production HTTP/1.1 listener: a TCP acceptor on the caller's executor that serves each
// connection in a coroutine of its own, one request after another (keep-alive). A handler sees the
// request head first and decides whether to read the body at all, under a limit of its choosing;
// a response sent without reading a request body ends the connection afterwards.
//
// Every connection is bounded: the time to a complete request head, the idle time between
// requests, the time a body may take, the bytes held unparsed; the connections at once are capped
// (the oldest waiting for a head gives way to a new one, one the handler never vouched for first)
// and so are the body bytes buffered across all of them. No parser error or exception ends more than its own connection, and the accept loop
// outlives a shortage of descriptors.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/net/headers.hpp"

namespace base::net {

struct IncomingHead {
  std::string method;  // as sent, case kept
  std::string target;  // path and query as sent
  std::string path;    // target up to "?"
  Headers headers;     // in arrival order
};

// TooLarge: past the caller's limit. Busy: the listener's buffered bytes would pass its budget.
// Broken: the connection failed, or the body took longer than its time.
enum class BodyError { TooLarge, Busy, Broken };

struct ListenerLimits {
  // From accept, or from a request's first byte, to its complete head.
  std::chrono::milliseconds head_time{std::chrono::seconds(10)};
  // A kept-alive connection waiting for the first byte of its next request.
  std::chrono::milliseconds idle_time{std::chrono::seconds(60)};
  // Reading one request body.
  std::chrono::milliseconds body_time{std::chrono::seconds(30)};
  // Connections at once; beyond it the one waiting longest for a head is closed (among those whose
  // requests the handler never vouched for, if any wait), or, when none waits, the new one.
  std::size_t max_connections = 512;
  // Request bytes buffered across all connections (bodies being read and unparsed heads).
  std::size_t buffered_bytes = 64 * 1024 * 1024;
  // The pause after accept fails for want of descriptors or buffers.
  std::chrono::milliseconds accept_pause{std::chrono::milliseconds(100)};
};

class HttpExchange {
 public:
  struct Impl;
  explicit HttpExchange(Impl& impl) : impl_(&impl) {}

  const IncomingHead& head() const;
  // The whole body, at most `limit` bytes (a body of exactly `limit` bytes is read). Once only.
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);
  // The complete response; Content-Length is set from the body. Once only.
  boost::asio::awaitable<void> respond(unsigned status, Headers headers, std::string body);
  // An empty response, then the connection closes at once: its body is neither read nor drained.
  boost::asio::awaitable<void> refuse(unsigned status);
  // The request carried what the handler asks of its callers: from now on its connection gives way
  // beyond the cap only after those that never did.
  void vouch();
  bool responded() const;

 private:
  Impl* impl_;
};

using ExchangeHandler = std::function<boost::asio::awaitable<void>(HttpExchange&)>;

class HttpListener {
 public:
  struct Impl;
  HttpListener(HttpListener&&) noexcept;
  HttpListener& operator=(HttpListener&&) noexcept;
  ~HttpListener();

  // Listens at `address`:`port` (0: any free port). The error carries the system's code
  // (std::errc::address_in_use when the port is taken).
  static Result<HttpListener> bind(boost::asio::any_io_executor executor, std::string_view address,
                                   std::uint16_t port, ListenerLimits limits = {});

  std::uint16_t port() const;
  // Connections open now, and the request bytes they hold against `buffered_bytes`.
  std::size_t connections() const;
  std::size_t buffered() const;
  // Accepts until the acceptor is closed; a failed accept is retried (after a pause when
  // descriptors or buffers ran out). Yields the failure that ended it. Connections already
  // accepted go on.
  boost::asio::awaitable<Error> serve(ExchangeHandler handler);

 private:
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::net
