#include "base/net/http_listener.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace base::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 64 * 1024;
// A connection whose request body went unread is drained this long (and this far) before it is
// closed, so that the client reads the answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;
}  // namespace

struct HttpExchange::Impl {
  tcp::socket& socket;
  boost::beast::flat_buffer& buffer;
  http::request_parser<http::empty_body>& header_parser;
  IncomingHead head;
  bool keep_alive = true;
  bool body_pending = false;  // the request has a body nobody has read
  bool broken = false;        // the connection cannot carry another request
  bool responded = false;
};

const IncomingHead& HttpExchange::head() const { return impl_->head; }
bool HttpExchange::responded() const { return impl_->responded; }

asio::awaitable<std::expected<std::string, BodyError>> HttpExchange::read_body(std::size_t limit) {
  Impl& x = *impl_;
  if (!x.body_pending) co_return std::string();
  // A declared length past the limit is refused unread (the connection is drained and closed).
  if (auto declared = x.header_parser.content_length(); declared && *declared > limit)
    co_return std::unexpected(BodyError::TooLarge);
  x.body_pending = false;
  http::request_parser<http::string_body> parser(std::move(x.header_parser));
  parser.body_limit(limit);
  auto [ec, n] = co_await http::async_read(x.socket, x.buffer, parser, use_tuple);
  (void)n;
  if (ec) {
    x.broken = true;
    co_return std::unexpected(ec == http::error::body_limit ? BodyError::TooLarge : BodyError::Broken);
  }
  co_return std::move(parser.get().body());
}

asio::awaitable<void> HttpExchange::respond(unsigned status, Headers headers, std::string body) {
  Impl& x = *impl_;
  if (x.responded) co_return;
  x.responded = true;
  http::response<http::string_body> res;
  res.version(11);
  res.result(status);
  for (const auto& h : headers) res.insert(h.name, h.value);
  res.body() = std::move(body);
  const bool keep = x.keep_alive && !x.body_pending && !x.broken;
  res.keep_alive(keep);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(x.socket, res, use_tuple);
  (void)n;
  if (ec || !keep) x.broken = true;
}

namespace {

// Sends FIN, then reads and drops what the peer still sends, within bounds.
asio::awaitable<void> drain_and_close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  asio::steady_timer timer(socket.get_executor());
  timer.expires_after(kDrainTime);
  timer.async_wait([&socket](boost::system::error_code ec) {
    if (!ec) {
      boost::system::error_code ignore;
      socket.close(ignore);
    }
  });
  std::array<char, 16384> scratch{};
  std::size_t total = 0;
  while (total < kDrainBytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    total += n;
  }
  timer.cancel();
  socket.close(ignored);
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ExchangeHandler> handler) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(kHeaderLimit);
    header_parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, header_parser, use_tuple);
    (void)n;
    if (ec) {
      boost::system::error_code ignored;
      socket.close(ignored);
      co_return;
    }
    const auto& req = header_parser.get();
    HttpExchange::Impl impl{socket, buffer, header_parser, {}, req.keep_alive(), !header_parser.is_done(), false, false};
    impl.head.method = std::string(req.method_string());
    impl.head.target = std::string(req.target());
    impl.head.path = impl.head.target.substr(0, impl.head.target.find('?'));
    for (const auto& field : req) impl.head.headers.add(std::string(field.name_string()), std::string(field.value()));
    HttpExchange exchange(impl);
    try {
      co_await (*handler)(exchange);
    } catch (const std::exception&) {
      // Answered 500 below when nothing was sent yet.
    }
    if (!impl.responded && !impl.broken) {
      impl.keep_alive = false;
      co_await exchange.respond(500, {}, {});
    }
    if (impl.body_pending) {
      co_await drain_and_close(socket);
      co_return;
    }
    if (impl.broken) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
      socket.close(ignored);
      co_return;
    }
  }
}

}  // namespace

struct HttpListener::Impl {
  tcp::acceptor acceptor;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

Result<HttpListener> HttpListener::bind(asio::any_io_executor executor, std::string_view address,
                                        std::uint16_t port) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail(ec.message());
  tcp::endpoint endpoint(ip, port);
  auto impl = std::make_unique<Impl>(Impl{tcp::acceptor(executor)});
  auto& acceptor = impl->acceptor;
  auto failed = [&](boost::system::error_code code) { return std::unexpected(Error::from_code(code)); };
  if (acceptor.open(endpoint.protocol(), ec); ec) return failed(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed(ec);
  if (acceptor.bind(endpoint, ec); ec) return failed(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed(ec);
  return HttpListener(std::move(impl));
}

std::uint16_t HttpListener::port() const { return impl_->acceptor.local_endpoint().port(); }

asio::awaitable<Error> HttpListener::serve(ExchangeHandler handler) {
  auto shared = std::make_shared<ExchangeHandler>(std::move(handler));
  for (;;) {
    auto [ec, socket] = co_await impl_->acceptor.async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::connection_aborted) continue;
      co_return Error::from_code(ec);
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto ex = socket.get_executor();
    asio::co_spawn(ex, serve_connection(std::move(socket), shared), asio::detached);
  }
}

}  // namespace base::net
