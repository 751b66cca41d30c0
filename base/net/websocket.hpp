#pragma once
// WebSocket client. One reader task owns the socket's read side and turns everything that arrives
// into events in a queue; consumers take events from the queue, so a consumer whose wait is
// cancelled loses nothing. Pings are answered automatically and still reported.
//
// Writes: at most one send_text/send_binary at a time, one ping at a time, one close (a single
// writer task per connection, as with any Asio stream). Use from one thread or strand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/net/connect.hpp"
#include "base/net/error.hpp"
#include "base/net/headers.hpp"

namespace base::net {

// Close code reported when a close frame carries no code.
inline constexpr std::uint16_t kCloseNoStatus = 1005;

struct WsEvent {
  enum class Kind {
    Text,
    Binary,
    Ping,
    Pong,
    Close,    // the peer sent a close frame: code (1005 when it had none) and reason
    Dropped,  // the connection ended without a close frame, or failed; `data` says why
  };
  Kind kind = Kind::Text;
  std::string data;  // message, ping/pong payload, close reason, or the failure text
  std::uint16_t close_code = 0;
  bool operator==(const WsEvent&) const = default;
};

struct WsOptions {
  ConnectOptions connect;  // its timeout covers TCP, proxy, TLS and the upgrade handshake
  Headers headers;         // extra upgrade request headers
  std::size_t max_message_size = 16 * 1024 * 1024;
  std::string user_agent{"vrell/0.1"};
  // Events buffered before the reader stops reading (back-pressure on the peer).
  std::size_t queue_capacity = 256;
  // A client masks what it sends through a buffer of this size and writes it a buffer at a time;
  // bulk senders want it as large as their messages.
  std::size_t write_buffer_bytes = 4096;
};

class WsClient {
 public:
  struct Impl;
  explicit WsClient(std::shared_ptr<Impl> impl);
  WsClient(WsClient&&) noexcept;
  WsClient& operator=(WsClient&&) noexcept;
  // Stops the reader and closes the TCP connection (no close frame: close() first for that).
  ~WsClient();

  // ws:// or wss:// URL. A refused upgrade fails with HttpStatus carrying the status and the
  // start of the response body.
  static asio::awaitable<std::expected<WsClient, NetError>> dial(std::string url, WsOptions options = {});

  asio::awaitable<std::expected<void, NetError>> send_text(std::string_view text);
  asio::awaitable<std::expected<void, NetError>> send_binary(std::string_view data);
  // Sends text messages in order. Framed together and written at once (one system call when the
  // socket takes them all), so a peer reading them may find them in one TCP segment; exactly the
  // frames send_text would put on the wire, one after another.
  asio::awaitable<std::expected<void, NetError>> send_texts(std::span<const std::string> texts);
  asio::awaitable<std::expected<void, NetError>> ping(std::string_view payload = {});
  asio::awaitable<std::expected<void, NetError>> pong(std::string_view payload = {});
  // Sends a close frame; the peer's answering close arrives as a Close event.
  asio::awaitable<std::expected<void, NetError>> close(std::uint16_t code = 1000, std::string_view reason = {});

  // The next event. After Close or Dropped, further calls return the same final event. Cancelling
  // the wait leaves every queued and future event in the queue.
  asio::awaitable<WsEvent> next();
  // The next event if one is queued.
  std::optional<WsEvent> try_next();
  // Hands back the data of a message taken from next(): the reader fills it with a later message
  // instead of allocating one. A bulk reader that recycles what it has written keeps a few buffers
  // of its stream in use rather than freeing and allocating one per message (a churn that makes the
  // allocator hand pages back to the kernel and fault them in again). At most a few are kept.
  void recycle(std::string buffer);

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::net
