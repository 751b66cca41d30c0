/*
 * Carries relay traffic over one WebSocket: connect dials and wraps the client, send_raw writes,
 * and the other public methods read. Incoming events pass through take, which turns each into a
 * message, an error or nothing, so the waiting and the non-waiting reader judge frames alike.
 * recv_one empties the queue through poll_event before it waits, so a timer starts only when
 * nothing usable is queued.
 */
#include "relay/mirel_ws_client/connection.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/url/url.hpp"

namespace relay::mirel_ws_client {

namespace {

constexpr std::string_view kTarget = "mirel_ws_client::connection";
constexpr std::size_t kRecycledBufferLimit = 64 * 1024;

}  // namespace

// url is taken by value so that the coroutine frame owns the text; it is still needed for the log
// line after the suspension in dial.
boost::asio::awaitable<std::expected<NostrWsConnection, WsClientError>> NostrWsConnection::connect(std::string url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed) co_return std::unexpected(WsClientError::url(parsed.error().message()));
  base::net::WsOptions options;
  // Callers put their own timer around connecting; a direct connection, as for any relay URL.
  options.connect.timeout = std::chrono::hours(24);
  options.connect.proxy_from_environment = false;
  auto client = co_await base::net::WsClient::dial(parsed->href(), std::move(options));
  if (!client) co_return std::unexpected(WsClientError::web_socket(client.error().message));
  base::log::debug(kTarget, "connected to relay at " + url);
  co_return NostrWsConnection(std::move(*client));
}

boost::asio::awaitable<std::expected<void, WsClientError>> NostrWsConnection::send_raw(const base::json::Value& value) {
  std::string text = base::json::write_compact(value);
  base::log::debug(kTarget, "→ relay: " + text);
  auto sent = co_await client_.send_text(text);
  if (!sent) co_return std::unexpected(WsClientError::web_socket(sent.error().message));
  co_return std::expected<void, WsClientError>();
}

boost::asio::awaitable<std::expected<RelayMessage, WsClientError>> NostrWsConnection::next_event(Duration read_timeout) {
  co_return co_await recv_one(read_timeout);
}

// The outer optional says whether the reader stops, the inner expected whether it stops with a
// message or an error.
std::optional<std::expected<RelayMessage, WsClientError>> NostrWsConnection::take(base::net::WsEvent event) {
  using Kind = base::net::WsEvent::Kind;
  switch (event.kind) {
    case Kind::Text: {
      // The parser reads event.data through a view, so it must finish before the buffer is moved
      // away below.
      auto message = parse_relay_message(event.data);
      // The frame's buffer goes back to the reader for a later frame; a large one is let go.
      if (event.data.capacity() <= kRecycledBufferLimit) client_.recycle(std::move(event.data));
      return message;
    }
    case Kind::Close: return std::unexpected(WsClientError::connection_closed());
    case Kind::Dropped: return std::unexpected(WsClientError::web_socket(event.data));
    case Kind::Ping:  // already answered by the reader, with the same payload
    case Kind::Pong:
    case Kind::Binary: return std::nullopt;
  }
  return std::nullopt;
}

boost::asio::awaitable<std::expected<RelayMessage, WsClientError>> NostrWsConnection::recv_one(Duration read_timeout) {
  if (auto ready = poll_event()) co_return std::move(*ready);
  for (;;) {
    auto event = co_await base::async::timeout(read_timeout, client_.next());
    if (!event) co_return std::unexpected(WsClientError::timeout());
    // This tests the optional, not the expected inside it, so a parse error or a close ends the
    // loop too. After a skipped frame the wait starts over with the full read_timeout, so the
    // whole call can last longer than that.
    if (auto message = take(std::move(*event))) co_return std::move(*message);
  }
}

std::optional<std::expected<RelayMessage, WsClientError>> NostrWsConnection::poll_event() {
  while (auto event = client_.try_next())
    if (auto message = take(std::move(*event))) return message;
  return std::nullopt;
}

}  // namespace relay::mirel_ws_client
