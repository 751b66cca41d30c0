#pragma once
// WebSocket stream types and operations shared by the client and the server kit of this module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/net/serial_writes.hpp"
#include "base/net/stream_impl.hpp"
#include "base/net/websocket.hpp"

namespace base::net::detail {

namespace websocket = boost::beast::websocket;
using WsPlain = websocket::stream<SerialWrites<Socket>>;
using WsTls = websocket::stream<SerialWrites<TlsStream>>;
using WsVariant = std::variant<WsPlain, WsTls>;

inline Socket& lowest(WsVariant& ws) {
  if (auto* p = std::get_if<WsPlain>(&ws)) return p->next_layer().next_layer();
  return std::get<WsTls>(ws).next_layer().next_layer().next_layer();
}

inline void drop(WsVariant& ws) {
  boost::system::error_code ignored;
  lowest(ws).shutdown(asio::socket_base::shutdown_both, ignored);
  lowest(ws).close(ignored);
}

enum class SendKind { Text, Binary, Ping, Pong };

inline asio::awaitable<boost::system::error_code> ws_send(WsVariant& ws, SendKind kind, std::string_view data) {
  if (kind == SendKind::Ping || kind == SendKind::Pong) {
    if (data.size() > 125) co_return boost::beast::websocket::error::bad_control_size;
    websocket::ping_data payload(data.begin(), data.end());
    auto op = std::visit(
        [&](auto& s) { return kind == SendKind::Ping ? s.async_ping(payload, use_tuple) : s.async_pong(payload, use_tuple); },
        ws);
    auto [ec] = co_await std::move(op);
    co_return ec;
  }
  auto op = std::visit(
      [&](auto& s) {
        s.text(kind == SendKind::Text);
        return s.async_write(asio::buffer(data.data(), data.size()), use_tuple);
      },
      ws);
  auto [ec, n] = co_await std::move(op);
  (void)n;
  co_return ec;
}

inline asio::awaitable<boost::system::error_code> ws_close(WsVariant& ws, std::optional<std::uint16_t> code,
                                                           std::string_view reason) {
  websocket::close_reason cr;
  if (code) cr = websocket::close_reason(static_cast<websocket::close_code>(*code), reason);
  auto op = std::visit([&](auto& s) { return s.async_close(cr, use_tuple); }, ws);
  auto [ec] = co_await std::move(op);
  co_return ec;
}

inline WsEvent close_event(const websocket::close_reason& r) {
  return WsEvent{.kind = WsEvent::Kind::Close,
                 .data = std::string(r.reason.data(), r.reason.size()),
                 .close_code = r.code == websocket::close_code::none ? kCloseNoStatus : static_cast<std::uint16_t>(r.code)};
}

// The event for a read that ended with `ec` (a close frame or a failure).
inline WsEvent end_event(WsVariant& ws, boost::system::error_code ec) {
  if (ec == websocket::error::closed)
    return close_event(std::visit([](auto& s) -> const websocket::close_reason& { return s.reason(); }, ws));
  return WsEvent{.kind = WsEvent::Kind::Dropped, .data = ec.message(), .close_code = 0};
}

// Message buffers handed back by a consumer (recycle), filled before a new one is allocated.
class SpareBuffers {
 public:
  explicit SpareBuffers(std::size_t limit) : limit_(limit) {}
  // The message in `buffer`, in a spare string when one is kept.
  std::string take(const boost::beast::flat_buffer& buffer) {
    std::string data;
    if (!spares_.empty()) {
      data = std::move(spares_.back());
      spares_.pop_back();
    }
    const auto bytes = buffer.data();
    data.assign(static_cast<const char*>(bytes.data()), bytes.size());
    return data;
  }
  // Keeps `data` for a later message unless enough are kept (or it holds no heap buffer).
  void keep(std::string data) {
    if (spares_.size() < limit_ && data.capacity() > std::string().capacity()) spares_.push_back(std::move(data));
  }

 private:
  std::size_t limit_;
  std::vector<std::string> spares_;
};

// Pings and pongs go to `sink`. The peer's close frame goes to `on_close` the moment it is parsed:
// the read that found it may still end with an error (a write of ours failing on the closing
// socket makes Beast fail the read), yet the close frame was received.
inline void on_control(WsVariant& ws, std::function<void(WsEvent)> sink, std::function<void(WsEvent)> on_close = {}) {
  std::visit(
      [&](auto& s) {
        s.control_callback([sink = std::move(sink), on_close = std::move(on_close), stream = &s](
                               websocket::frame_type kind, boost::beast::string_view payload) {
          if (kind == websocket::frame_type::close) {
            // The stream records the close reason just before this call.
            if (on_close) on_close(close_event(stream->reason()));
            return;
          }
          sink(WsEvent{.kind = kind == websocket::frame_type::ping ? WsEvent::Kind::Ping : WsEvent::Kind::Pong,
                       .data = std::string(payload.data(), payload.size()),
                       .close_code = 0});
        });
      },
      ws);
}

}  // namespace base::net::detail
