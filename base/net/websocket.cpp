#include "base/net/websocket.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "base/net/ws_impl.hpp"

namespace base::net {

using detail::use_tuple;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

namespace {
bool is_final(const WsEvent& e) { return e.kind == WsEvent::Kind::Close || e.kind == WsEvent::Kind::Dropped; }
}  // namespace

struct WsClient::Impl {
  Impl(std::shared_ptr<asio::ssl::context> c, detail::WsVariant w, asio::any_io_executor ex, std::size_t cap)
      : ctx(std::move(c)), ws(std::move(w)), capacity(cap == 0 ? 1 : cap), readable(ex), space(ex) {
    readable.expires_at(asio::steady_timer::time_point::max());
    space.expires_at(asio::steady_timer::time_point::max());
  }

  std::shared_ptr<asio::ssl::context> ctx;
  detail::WsVariant ws;
  std::size_t capacity;
  std::deque<WsEvent> queue;
  std::optional<WsEvent> final_event;  // handed out once it was taken from the queue
  bool stopping = false;
  bool closed = false;        // the reader has ended
  bool close_sent = false;    // our close frame went out: the close handshake reports the end
  bool final_pushed = false;  // Close or Dropped is queued
  // The peer's close frame, once parsed. It decides the end even when the read or close that saw
  // it fails afterwards (e.g. our write in flight hit the socket the peer already closed).
  std::optional<WsEvent> peer_close;
  // Timers used as wake-up signals: cancel() wakes every waiter.
  asio::steady_timer readable;
  asio::steady_timer space;
  // Enough for a reader and a consumer that keep pace; a deeper backlog allocates as before.
  detail::SpareBuffers spares{4};

  // The final event for an operation that ended the connection with `ec`.
  WsEvent end_event(boost::system::error_code ec) {
    if (peer_close) return *peer_close;
    // A close operation of ours reads the peer's close frame itself without reporting it, and may
    // still fail afterwards (the peer reset the connection during teardown). A recorded code shows
    // the frame arrived; one without a code cannot be told apart from none.
    const auto& r = std::visit([](auto& s) -> const websocket::close_reason& { return s.reason(); }, ws);
    if (ec != websocket::error::closed && r.code != websocket::close_code::none) return detail::close_event(r);
    return detail::end_event(ws, ec);
  }

  void push(WsEvent ev) {
    if (final_pushed) return;
    if (is_final(ev)) final_pushed = true;
    queue.push_back(std::move(ev));
    readable.cancel();
  }

  std::optional<WsEvent> pop() {
    if (!queue.empty()) {
      WsEvent ev = std::move(queue.front());
      queue.pop_front();
      space.cancel();
      if (is_final(ev)) final_event = ev;
      return ev;
    }
    if (final_event) return final_event;
    return std::nullopt;
  }
};

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<WsClient::Impl> impl) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    while (impl->queue.size() >= impl->capacity && !impl->stopping) {
      co_await impl->space.async_wait(use_tuple);
    }
    if (impl->stopping) break;
    buffer.clear();
    auto op = std::visit([&](auto& s) { return s.async_read(buffer, use_tuple); }, impl->ws);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    if (ec) {
      // After our close frame the close operation owns the end (it reads the peer's answer).
      if (!impl->stopping && (!impl->close_sent || impl->peer_close || ec == websocket::error::closed))
        impl->push(impl->end_event(ec));
      break;
    }
    bool text = std::visit([](auto& s) { return s.got_text(); }, impl->ws);
    impl->push(WsEvent{.kind = text ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                       .data = impl->spares.take(buffer),
                       .close_code = 0});
  }
  impl->closed = true;
}

NetError send_error(boost::system::error_code ec) {
  NetError e = detail::io_error("WebSocket send", ec);
  if (ec == websocket::error::closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    e.kind = NetErrorKind::Closed;
  return e;
}

}  // namespace

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&& other) noexcept {
  if (this != &other) {
    this->~WsClient();
    new (this) WsClient(std::move(other));
  }
  return *this;
}

WsClient::~WsClient() {
  if (!impl_) return;
  impl_->stopping = true;
  impl_->space.cancel();
  detail::drop(impl_->ws);
}

asio::awaitable<std::expected<WsClient, NetError>> WsClient::dial(std::string url, WsOptions options) {
  auto deadline = std::chrono::steady_clock::now() + options.connect.timeout;
  auto parsed = detail::parse_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->scheme != "ws" && parsed->scheme != "wss")
    co_return std::unexpected(detail::invalid_input("unsupported WebSocket URL scheme " + parsed->scheme));
  if (auto checked = detail::check_headers(options.headers); !checked) co_return std::unexpected(checked.error());
  if (!valid_header_value(options.user_agent)) co_return std::unexpected(detail::invalid_input("invalid User-Agent"));

  Target target{.host = parsed->host, .port = parsed->port, .tls = parsed->tls, .unix_path = std::nullopt};
  auto conn = co_await detail::connect_until(target, options.connect, deadline);
  if (!conn) co_return std::unexpected(conn.error());
  auto ex = co_await asio::this_coro::executor;

  auto& ci = conn->impl();
  detail::WsVariant ws = std::holds_alternative<detail::Socket>(ci.stream)
                             ? detail::WsVariant(std::in_place_type<detail::WsPlain>, std::move(std::get<detail::Socket>(ci.stream)))
                             : detail::WsVariant(std::in_place_type<detail::WsTls>, std::move(std::get<detail::TlsStream>(ci.stream)));
  auto impl = std::make_shared<Impl>(ci.ctx, std::move(ws), ex, options.queue_capacity);

  std::visit(
      [&](auto& s) {
        s.read_message_max(options.max_message_size);
        s.auto_fragment(false);
        s.write_buffer_bytes(std::max<std::size_t>(options.write_buffer_bytes, 8));
        s.set_option(websocket::stream_base::decorator(
            [headers = options.headers, ua = options.user_agent](websocket::request_type& req) {
              req.set(http::field::user_agent, ua);
              for (const auto& h : headers) req.set(h.name, h.value);
            }));
      },
      impl->ws);

  websocket::response_type response;
  {
    auto* sock = &detail::lowest(impl->ws);
    detail::Watchdog watchdog(ex, deadline, [sock] {
      boost::system::error_code ignored;
      sock->close(ignored);
    });
    std::string host = parsed->host_header();
    auto op = std::visit([&](auto& s) { return s.async_handshake(response, host, parsed->target, use_tuple); }, impl->ws);
    auto [ec] = co_await std::move(op);
    if (watchdog.expired()) {
      NetError e;
      e.kind = NetErrorKind::Timeout;
      e.message = fmt::format("WebSocket handshake with {} timed out after {}", parsed->host_header(),
                              detail::format_duration(options.connect.timeout));
      co_return std::unexpected(std::move(e));
    }
    if (ec == websocket::error::upgrade_declined) {
      NetError e;
      e.kind = NetErrorKind::HttpStatus;
      e.status = response.result_int();
      e.message = fmt::format("WebSocket upgrade refused with HTTP {}", e.status);
      e.body_prefix = response.body().substr(0, kBodyPrefixLimit);
      co_return std::unexpected(std::move(e));
    }
    if (ec) {
      NetError e = detail::io_error("WebSocket handshake", ec);
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() ||
          ec.category() == websocket::make_error_code(websocket::error::closed).category())
        e.kind = NetErrorKind::Protocol;
      co_return std::unexpected(std::move(e));
    }
  }

  Impl* raw = impl.get();
  detail::on_control(
      impl->ws, [raw](WsEvent ev) { raw->push(std::move(ev)); }, [raw](WsEvent ev) { raw->peer_close = std::move(ev); });
  asio::co_spawn(ex, read_loop(impl), asio::detached);
  co_return WsClient(std::move(impl));
}

asio::awaitable<std::expected<void, NetError>> WsClient::send_text(std::string_view text) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Text, text);
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> WsClient::send_binary(std::string_view data) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Binary, data);
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> WsClient::ping(std::string_view payload) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Ping, payload);
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> WsClient::pong(std::string_view payload) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Pong, payload);
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> WsClient::close(std::uint16_t code, std::string_view reason) {
  std::shared_ptr<Impl> impl = impl_;
  impl->close_sent = true;
  auto ec = co_await detail::ws_close(impl->ws, code, reason);
  // The peer's answering close frame (or the failure) is the final event.
  impl->push(impl->end_event(ec ? ec : boost::system::error_code(websocket::error::closed)));
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

std::optional<WsEvent> WsClient::try_next() { return impl_->pop(); }

void WsClient::recycle(std::string buffer) { impl_->spares.keep(std::move(buffer)); }

asio::awaitable<WsEvent> WsClient::next() {
  // Keep the state alive even if the client is moved from while this waits.
  std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (auto ev = impl->pop()) co_return std::move(*ev);
    auto [ec] = co_await impl->readable.async_wait(use_tuple);
    (void)ec;
    // A wake-up and a cancellation both end the wait; only a cancellation ends next(), and it
    // takes nothing from the queue.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace base::net
