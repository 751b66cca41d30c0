#pragma once
// One WebSocket connection to a Nostr relay: JSON values out as text frames, relay messages in.
//
// It keeps no subscription or authentication state. A reader task of the underlying client queues
// every frame, so a read that ends in Timeout (or is cancelled by the caller's own timer) loses
// nothing and the next read takes the next frame. Pings are answered by that reader, once each,
// with their payload, whether or not a read is waiting. Use from one task at a time.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "base/net/websocket.hpp"
#include "relay/mirel_ws_client/error.hpp"
#include "relay/mirel_ws_client/message.hpp"

namespace relay::mirel_ws_client {

class NostrWsConnection {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Opens ws:// (TCP) or wss:// (TLS) to the URL. A text the URL parser refuses fails with Url
  // before any network activity; other failures (including schemes a WebSocket cannot use) are
  // WebSocket. No time-out of its own: callers bound it. Logs "connected to relay at {url}" at
  // debug level.
  static boost::asio::awaitable<std::expected<NostrWsConnection, WsClientError>> connect(std::string url);

  // Writes the value as one compact text frame, after logging "→ relay: {text}" at debug level.
  boost::asio::awaitable<std::expected<void, WsClientError>> send_raw(const base::json::Value& value);

  // The next relay message. Each wait for a frame lasts at most `read_timeout` (Timeout); binary
  // and pong frames are dropped and the wait starts again, as it does after a ping. A close frame
  // gives ConnectionClosed; a connection lost without one gives WebSocket. A text frame that is
  // no relay message gives the parser's error and consumes only that frame. After Timeout, Json
  // or UnexpectedMessage the connection stays usable.
  boost::asio::awaitable<std::expected<RelayMessage, WsClientError>> next_event(Duration read_timeout);
  // The socket-reading part of next_event; the same arguments and results.
  boost::asio::awaitable<std::expected<RelayMessage, WsClientError>> recv_one(Duration read_timeout);
  // The next relay message when a frame is already queued, as next_event would give it; nullopt
  // when none is. No timer and no suspension: a reader that keeps up with a busy relay takes each
  // frame this way and waits only when the queue is empty.
  std::optional<std::expected<RelayMessage, WsClientError>> poll_event();

 private:
  explicit NostrWsConnection(base::net::WsClient client) : client_(std::move(client)) {}
  // What one event of the client gives a reader: a message or an end; nullopt for a frame skipped.
  std::optional<std::expected<RelayMessage, WsClientError>> take(base::net::WsEvent event);
  base::net::WsClient client_;
};

}  // namespace relay::mirel_ws_client
