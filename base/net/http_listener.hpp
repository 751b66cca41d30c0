#pragma once
// The production HTTP/1.1 listener: a TCP acceptor on the caller's executor that serves each
// connection in a coroutine of its own, one request after another (keep-alive). A handler sees the
// request head first and decides whether to read the body at all, under a limit of its choosing;
// a response sent without reading a request body ends the connection afterwards.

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

enum class BodyError { TooLarge, Broken };

class HttpExchange {
 public:
  struct Impl;
  explicit HttpExchange(Impl& impl) : impl_(&impl) {}

  const IncomingHead& head() const;
  // The whole body, at most `limit` bytes (a body of exactly `limit` bytes is read). Once only.
  boost::asio::awaitable<std::expected<std::string, BodyError>> read_body(std::size_t limit);
  // The complete response; Content-Length is set from the body. Once only.
  boost::asio::awaitable<void> respond(unsigned status, Headers headers, std::string body);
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
                                   std::uint16_t port);

  std::uint16_t port() const;
  // Accepts until the acceptor fails; yields that failure. Connections already accepted go on.
  boost::asio::awaitable<Error> serve(ExchangeHandler handler);

 private:
  explicit HttpListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::net
