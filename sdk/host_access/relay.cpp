// Relay connections: the URL rule, the authenticated hello, pairing, and control messages.

#include "sdk/host_access/relay.hpp"

#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/url/url.hpp"

namespace sdk::host_access::relay {

namespace {

using base::json::Object;
using base::json::Value;

constexpr std::size_t kQueuedEvents = 16;
// Stream messages carry up to 32 KiB; masked through a buffer that size, each goes out in one write
// rather than eight.
constexpr std::size_t kWriteBuffer = 32 * 1024;

HostError deadline() { return failed("deadline has elapsed"); }

// Overwrites the credentials carried by a hello once it is sent.
void wipe_hello(Object& hello, std::string& text) {
  for (auto name : {"bearer", "proof", "host_proof"}) {
    if (Value* v = hello.find(name); v && v->is_string()) base::encode::secure_wipe(v->as_string());
  }
  base::encode::secure_wipe(text);
}

}  // namespace

HostError failed(std::string text) { return HostError::transport(std::move(text)); }

HostError failed(const base::net::NetError& error) {
  if (error.kind == base::net::NetErrorKind::Timeout) return deadline();
  return failed(error.message);
}

std::expected<std::string, HostError> endpoint_url(std::string_view base, std::string_view endpoint) {
  auto parsed = base::url::Url::parse(base);
  if (!parsed) return std::unexpected(failed(parsed.error().message()));
  const auto& scheme = parsed->scheme();
  const auto& host = parsed->host();
  const bool loopback = host == "localhost" || host == "127.0.0.1" || host == "[::1]";
  if (!(scheme == "wss" || (scheme == "ws" && loopback)))
    return std::unexpected(failed("expected secure relay or local test endpoint"));
  std::string path = parsed->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  parsed->set_path(fmt::format("{}/hosts/{}", path, endpoint));
  parsed->set_query(std::nullopt);
  parsed->set_fragment(std::nullopt);
  return parsed->href();
}

// A write that crossed the relay's close (or a drop) reports the close, as the next read would.
// The reader may not have queued the end yet when the write fails, so a closed connection waits
// (bounded) for it rather than reporting the cancelled write.
namespace {

asio::awaitable<HostError> send_failure(Connection& connection, const base::net::NetError& error,
                                        const HostDurations& durations) {
  using Kind = base::net::WsEvent::Kind;
  const bool closed = error.kind == base::net::NetErrorKind::Closed;
  for (;;) {
    std::optional<base::net::WsEvent> ev = connection.try_next();
    if (!ev && closed) {
      auto reading = base::async::timeout(durations.send, connection.next());
      auto read = co_await std::move(reading);
      if (!read) co_return failed("host transport closed");
      ev = std::move(*read);
    }
    if (!ev) co_return failed(error);
    if (ev->kind == Kind::Close && ev->close_code == 1008) co_return HostError::unavailable();
    if (ev->kind == Kind::Close || ev->kind == Kind::Dropped) co_return failed("host transport closed");
  }
}

}  // namespace

asio::awaitable<std::expected<Connection, HostError>> socket(Object hello, const Identity& identity,
                                                             std::string_view endpoint, const HostDurations& durations) {
  auto url = endpoint_url(identity.base_url, endpoint);
  if (!url) co_return std::unexpected(url.error());

  base::net::WsOptions options;
  options.connect.timeout = durations.open;
  options.connect.proxy_from_environment = false;
  options.max_message_size = kMessageLimit;
  options.queue_capacity = kQueuedEvents;
  options.write_buffer_bytes = kWriteBuffer;
  auto dial = Connection::dial(std::move(*url), std::move(options));
  auto dialled = co_await std::move(dial);
  if (!dialled) co_return std::unexpected(failed(dialled.error()));

  hello.set("role", identity.role);
  hello.set("bearer", std::string(identity.bearer.expose()));
  hello.set(identity.role == "host" ? "host_proof" : "proof", std::string(identity.proof.expose()));
  std::string text = base::json::write_compact(hello);
  auto sending = base::async::timeout(durations.send, dialled->send_text(text));
  auto sent = co_await std::move(sending);
  wipe_hello(hello, text);
  if (!sent) co_return std::unexpected(deadline());
  if (!*sent) {
    auto failing = send_failure(*dialled, sent->error(), durations);
    HostError error = co_await std::move(failing);
    co_return std::unexpected(std::move(error));
  }
  co_return std::move(*dialled);
}

asio::awaitable<std::expected<Connection, HostError>> pair(Object hello, const Identity& identity,
                                                           const HostDurations& durations) {
  auto opening = socket(std::move(hello), identity, "streams", durations);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(opened.error());
  auto waiting = base::async::timeout(durations.pair, message(*opened));
  auto answer = co_await std::move(waiting);
  if (!answer) co_return std::unexpected(deadline());
  if (!*answer) co_return std::unexpected(answer->error());
  if ((*answer)->binary || (*answer)->data != "ready") co_return std::unexpected(failed("stream not paired"));
  co_return std::move(*opened);
}

asio::awaitable<std::expected<void, HostError>> send(Connection& connection, const Value& value,
                                                     const HostDurations& durations) {
  std::string text = base::json::write_compact(value);
  auto sending = base::async::timeout(durations.send, connection.send_text(text));
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(deadline());
  if (!*sent) {
    auto failing = send_failure(connection, sent->error(), durations);
    HostError error = co_await std::move(failing);
    co_return std::unexpected(std::move(error));
  }
  co_return std::expected<void, HostError>();
}

asio::awaitable<std::expected<Message, HostError>> message(Connection& connection) {
  using Kind = base::net::WsEvent::Kind;
  for (;;) {
    auto ev = co_await connection.next();
    switch (ev.kind) {
      case Kind::Text: co_return Message{false, std::move(ev.data)};
      case Kind::Binary: co_return Message{true, std::move(ev.data)};
      case Kind::Ping:  // answered by the WebSocket layer
      case Kind::Pong: continue;
      case Kind::Close:
        if (ev.close_code == 1008) co_return std::unexpected(HostError::unavailable());
        co_return std::unexpected(failed("host transport closed"));
      case Kind::Dropped: co_return std::unexpected(failed("host transport closed"));
    }
  }
}

asio::awaitable<std::expected<Value, HostError>> event(Connection& connection) {
  auto got = co_await message(connection);
  if (!got) co_return std::unexpected(got.error());
  if (got->binary) co_return std::unexpected(failed("expected host control frame"));
  auto parsed = base::json::parse(got->data);
  if (!parsed) co_return std::unexpected(HostError::invalid_payload(parsed.error().message));
  co_return std::move(*parsed);
}

std::expected<std::string, HostError> field(const Value& value, std::string_view name) {
  const Value* member = value.find(name);
  if (member && member->is_string()) return member->as_string();
  return std::unexpected(failed(fmt::format("missing {}", name)));
}

}  // namespace sdk::host_access::relay
