#include "tests/support/server.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/http.hpp>

#include <unistd.h>

#include "base/net/ws_impl.hpp"

namespace base::net {

using detail::use_tuple;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// ---- WsPeer ----

struct WsPeer::Impl {
  detail::WsVariant ws;
  ServerRequest request;
  std::deque<WsEvent> pending;  // control frames seen during the last read, and the read's result
  bool done = false;
  boost::beast::flat_buffer buffer;  // kept between reads: bulk streams reuse its capacity
  detail::SpareBuffers spares{2};    // recycled message buffers
};

WsPeer::WsPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
  Impl* raw = impl_.get();
  detail::on_control(impl_->ws, [raw](WsEvent ev) { raw->pending.push_back(std::move(ev)); });
}
WsPeer::~WsPeer() = default;

const ServerRequest& WsPeer::request() const { return impl_->request; }

asio::awaitable<WsEvent> WsPeer::read() {
  if (!impl_->pending.empty()) {
    WsEvent ev = std::move(impl_->pending.front());
    impl_->pending.pop_front();
    co_return ev;
  }
  if (impl_->done) co_return WsEvent{.kind = WsEvent::Kind::Dropped, .data = "connection closed", .close_code = 0};
  auto& buffer = impl_->buffer;
  buffer.clear();
  auto op = std::visit([&](auto& s) { return s.async_read(buffer, use_tuple); }, impl_->ws);
  auto [ec, n] = co_await std::move(op);
  (void)n;
  WsEvent ev;
  if (ec) {
    impl_->done = true;
    ev = detail::end_event(impl_->ws, ec);
  } else {
    bool text = std::visit([](auto& s) { return s.got_text(); }, impl_->ws);
    ev = WsEvent{.kind = text ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                 .data = impl_->spares.take(buffer),
                 .close_code = 0};
  }
  impl_->pending.push_back(std::move(ev));
  WsEvent first = std::move(impl_->pending.front());
  impl_->pending.pop_front();
  co_return first;
}

void WsPeer::recycle(std::string buffer) { impl_->spares.keep(std::move(buffer)); }

asio::awaitable<bool> WsPeer::send_text(std::string_view text) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Text, text);
  co_return !ec;
}

asio::awaitable<bool> WsPeer::send_binary(std::string_view data) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Binary, data);
  co_return !ec;
}

asio::awaitable<bool> WsPeer::ping(std::string_view payload) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Ping, payload);
  co_return !ec;
}

asio::awaitable<bool> WsPeer::close(std::optional<std::uint16_t> code, std::string_view reason) {
  auto ec = co_await detail::ws_close(impl_->ws, code, reason);
  impl_->done = true;
  co_return !ec;
}

void WsPeer::drop() {
  impl_->done = true;
  detail::drop(impl_->ws);
}

void WsPeer::set_max_message_size(std::size_t size) {
  std::visit([&](auto& s) { s.read_message_max(size); }, impl_->ws);
}

// ---- Server ----

struct Server::Impl {
  asio::io_context ioc;
  std::optional<tcp::acceptor> tcp_acceptor;
  std::optional<asio::local::stream_protocol::acceptor> unix_acceptor;
  std::shared_ptr<asio::ssl::context> tls;
  std::optional<std::string> unix_path;
  std::uint16_t port = 0;
  std::atomic<std::size_t> connections{0};
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, HttpHandler> routes;
  std::map<std::string, WsHandler> ws_routes;
  std::thread thread;

  std::optional<HttpHandler> find_route(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex);
    if (auto it = routes.find({method, path}); it != routes.end()) return it->second;
    if (auto it = routes.find({"*", path}); it != routes.end()) return it->second;
    return std::nullopt;
  }
  std::optional<WsHandler> find_ws(const std::string& path) {
    std::lock_guard lock(mutex);
    if (auto it = ws_routes.find(path); it != ws_routes.end()) return it->second;
    return std::nullopt;
  }
};

namespace {

ServerRequest to_request(const http::request<http::string_body>& req) {
  ServerRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  if (q != std::string::npos) out.query = out.target.substr(q + 1);
  for (const auto& f : req) out.headers.add(std::string(f.name_string()), std::string(f.value()));
  out.body = req.body();
  return out;
}

// Room for a whole request of common size per read: an empty buffer makes Beast read 512 bytes at
// a time (a 24 KB request took 49 reads), a cost every test on this server paid.
constexpr std::size_t kReadBufferBytes = 64 * 1024;

template <class Stream>
asio::awaitable<void> serve(Server::Impl* srv, Stream& stream) {
  boost::beast::flat_buffer buffer;
  buffer.reserve(kReadBufferBytes);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
    (void)n;
    if (ec) co_return;
    auto req = parser.release();
    ServerRequest sreq = to_request(req);

    if (websocket::is_upgrade(req)) {
      if (auto handler = srv->find_ws(sreq.path)) {
        // The WebSocket stream reads into its own buffer; this one would only sit for the
        // connection's lifetime.
        buffer.clear();
        buffer.shrink_to_fit();
        using WsType = std::conditional_t<std::is_same_v<Stream, detail::Socket>, detail::WsPlain, detail::WsTls>;
        detail::WsVariant ws(std::in_place_type<WsType>, std::move(stream));
        auto& typed = std::get<WsType>(ws);
        typed.read_message_max(16 * 1024 * 1024);
        typed.auto_fragment(false);  // a message goes out as one frame, as the clients send theirs
        auto [aec] = co_await typed.async_accept(req, use_tuple);
        if (aec) co_return;
        WsPeer peer(std::make_unique<WsPeer::Impl>(WsPeer::Impl{std::move(ws), std::move(sreq), {}, false, {}}));
        auto run = (*handler)(peer);
        co_await std::move(run);
        co_return;
      }
    }

    ServerResponse sres;
    if (auto handler = srv->find_route(sreq.method, sreq.path)) {
      auto run = (*handler)(std::move(sreq));
      sres = co_await std::move(run);
    } else {
      sres.status = 404;
      sres.body = "not found";
    }
    http::response<http::string_body> res;
    res.version(11);
    res.result(sres.status);
    if (!sres.reason.empty()) res.reason(sres.reason);
    for (const auto& h : sres.headers) res.insert(h.name, h.value);
    res.body() = std::move(sres.body);
    res.keep_alive(req.keep_alive());
    if (!res.has_content_length() && res.find(http::field::transfer_encoding) == res.end()) res.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
    (void)wn;
    if (wec || !req.keep_alive()) {
      boost::system::error_code ignored;
      if constexpr (std::is_same_v<Stream, detail::Socket>) {
        stream.shutdown(asio::socket_base::shutdown_send, ignored);
      } else {
        auto [sec] = co_await stream.async_shutdown(use_tuple);
        (void)sec;
      }
      co_return;
    }
  }
}

asio::awaitable<void> session(Server::Impl* srv, detail::Socket socket) {
  if (srv->tls) {
    detail::TlsStream tls(std::move(socket), *srv->tls);
    auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::server, use_tuple);
    if (ec) co_return;
    co_await serve(srv, tls);
  } else {
    co_await serve(srv, socket);
  }
}

asio::awaitable<void> accept_loop(Server::Impl* srv) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    detail::Socket socket(ex);
    if (srv->tcp_acceptor) {
      auto [ec, s] = co_await srv->tcp_acceptor->async_accept(use_tuple);
      if (ec) co_return;
      boost::system::error_code ignored;
      s.set_option(tcp::no_delay(true), ignored);
      socket = detail::Socket(std::move(s));
    } else {
      auto [ec, s] = co_await srv->unix_acceptor->async_accept(use_tuple);
      if (ec) co_return;
      socket = detail::Socket(std::move(s));
    }
    ++srv->connections;
    asio::co_spawn(ex, session(srv, std::move(socket)), asio::detached);
  }
}

}  // namespace

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>()) {
  auto& ioc = impl_->ioc;
  if (options.tls_cert_file || options.tls_key_file) {
    if (!options.tls_cert_file || !options.tls_key_file) throw std::runtime_error("TLS needs both a certificate and a key");
    impl_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(*options.tls_cert_file);
    impl_->tls->use_private_key_file(*options.tls_key_file, asio::ssl::context::pem);
  }
  if (options.unix_path) {
    ::unlink(options.unix_path->c_str());
    impl_->unix_acceptor.emplace(ioc, asio::local::stream_protocol::endpoint(*options.unix_path));
    impl_->unix_path = options.unix_path;
  } else {
    impl_->tcp_acceptor.emplace(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    impl_->port = impl_->tcp_acceptor->local_endpoint().port();
  }
  asio::co_spawn(ioc, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

Server::~Server() {
  impl_->ioc.stop();
  impl_->thread.join();
  if (impl_->unix_path) ::unlink(impl_->unix_path->c_str());
}

void Server::route(std::string method, std::string path, HttpHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void Server::websocket(std::string path, WsHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->ws_routes[std::move(path)] = std::move(handler);
}

std::uint16_t Server::port() const { return impl_->port; }

std::string Server::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::size_t Server::connections() const { return impl_->connections.load(); }

asio::any_io_executor Server::executor() const { return impl_->ioc.get_executor(); }

}  // namespace base::net
