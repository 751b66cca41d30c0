// Dialling the backend: the URL check, the key, the authenticated request, the dial itself against
// a local WebSocket server (headers, hello, refusals, deadline) and the log-safe texts.
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "tests/support/server.hpp"
#include "bridge/tests/test_support.hpp"
#include "bridge/backend/connection.hpp"

namespace {

namespace asio = boost::asio;
namespace ows = bridge::backend;
using namespace std::chrono_literals;

// Sets (or unsets) the agents API key for one test.
class KeyEnv {
 public:
  explicit KeyEnv(std::optional<std::string> value) {
    if (const char* old = std::getenv(kName)) saved_ = old;
    if (value) ::setenv(kName, value->c_str(), 1);
    else ::unsetenv(kName);
  }
  ~KeyEnv() {
    if (saved_) ::setenv(kName, saved_->c_str(), 1);
    else ::unsetenv(kName);
  }

 private:
  static constexpr const char* kName = "VRELL_AGENTS_API_KEY";
  std::optional<std::string> saved_;
};

template <class T>
T run(asio::awaitable<T> task) {
  base::async::Runtime runtime;
  return runtime.block_on(std::move(task));
}

TEST(WslinkConnection, UrlCheckTexts) {
  struct Case {
    std::string url;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:9/ws", ""},
      {"wss://backend.example/ws?x=1#f", ""},
      {"WS://Backend.Example:80/ws", ""},
      {"https://backend.example/ws", "ACP WebSocket URL must use ws:// or wss://, got https://"},
      {"http://backend.example/other", "ACP WebSocket URL must use ws:// or wss://, got http://"},
      {"wss://backend.example/ws/", "ACP WebSocket URL path must be /ws"},
      {"wss://backend.example", "ACP WebSocket URL path must be /ws"},
      {"ws://backend.example/WS", "ACP WebSocket URL path must be /ws"},
  };
  for (const auto& c : cases) {
    auto checked = ows::validate_ws_url(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.url << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << c.url;
      EXPECT_EQ(checked.error().message(), c.error) << c.url;
    }
  }
  auto unparsable = ows::validate_ws_url("not a url");
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error().message(), "parse ACP WebSocket URL");
  EXPECT_NE(unparsable.error().cause(), nullptr);
}

TEST(WslinkConnection, KeyIsTrimmedAndBlankMeansNone) {
  struct Case {
    std::optional<std::string> env;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},       {"   \t ", std::nullopt},
      {"  k1  ", "k1"},             {"a b", "a b"},           {std::string("\xff\xfe"), std::nullopt},
  };
  for (const auto& c : cases) {
    KeyEnv env(c.env);
    EXPECT_EQ(ows::outbound_auth_token(), c.key) << (c.env ? *c.env : "<unset>");
  }
}

TEST(WslinkConnection, TokenQueryIsAppended) {
  struct Case {
    std::string url;
    std::optional<std::string> key;
    std::string dialled;
  };
  const std::vector<Case> cases = {
      // Without a key the text goes out byte for byte, even when a parser would rewrite it.
      {"WS://Host:80/ws?b=%7e", std::nullopt, "WS://Host:80/ws?b=%7e"},
      {"ws://h/ws?x=1", "k y&z", "ws://h/ws?x=1&token=k+y%26z"},
      {"ws://h/ws", "abc", "ws://h/ws?token=abc"},
      {"ws://h/ws?token=old", "new", "ws://h/ws?token=old&token=new"},
      {"ws://h/ws#frag", "abc", "ws://h/ws?token=abc#frag"},
  };
  for (const auto& c : cases) {
    auto url = ows::authenticated_request_url(c.url, c.key);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(*url, c.dialled) << c.url;
  }
  auto bad = ows::authenticated_request_url("::", std::string("k"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse ACP WebSocket URL");
}

TEST(WslinkConnection, RedactedUrlKeepsSchemeHostPortAndPath) {
  EXPECT_EQ(ows::redacted_ws_url("wss://user:pw@Backend.example:8443/ws?token=secret&x=1#frag"),
            "wss://backend.example:8443/ws");
  EXPECT_EQ(ows::redacted_ws_url("ws://h/ws"), "ws://h/ws");
  EXPECT_EQ(ows::redacted_ws_url("not a url"), "<invalid ws url>");
}

TEST(WslinkConnection, DialFailureClassification) {
  base::net::NetError refused;
  refused.kind = base::net::NetErrorKind::HttpStatus;
  refused.status = 401;
  EXPECT_EQ(ows::dial_failure({base::Error("connect ACP WebSocket"), refused}), "HTTP 401");
  for (auto kind : {base::net::NetErrorKind::Io, base::net::NetErrorKind::Timeout, base::net::NetErrorKind::Tls,
                    base::net::NetErrorKind::Protocol, base::net::NetErrorKind::InvalidInput}) {
    base::net::NetError other;
    other.kind = kind;
    EXPECT_EQ(ows::dial_failure({base::Error("x"), other}), "connection/handshake failed");
  }
  EXPECT_EQ(ows::dial_failure({base::Error("parse ACP WebSocket URL"), std::nullopt}), "connection/handshake failed");
}

TEST(WslinkConnection, DebugDurations) {
  EXPECT_EQ(ows::debug_duration(10s), "10s");
  EXPECT_EQ(ows::debug_duration(1500ms), "1.5s");
  EXPECT_EQ(ows::debug_duration(30s), "30s");
  EXPECT_EQ(ows::debug_duration(250ms), "250ms");
  EXPECT_EQ(ows::debug_duration(0ms), "0ns");
}

TEST(WslinkConnection, DurationsFromTestKnob) {
  auto d = ows::LinkDurations::parse("ping_interval=50,pong_limit=300,bogus=1,backoff_max=x,product_call_timeout=300");
  EXPECT_EQ(d.ping_interval, 50ms);
  EXPECT_EQ(d.product_call_timeout, 300ms);
  EXPECT_EQ(d.pong_limit, 300ms);
  EXPECT_EQ(d.backoff_max, 30s);
  EXPECT_EQ(d.dial_timeout, 10s);
}

// A WebSocket server that records the upgrade and every message until the client goes.
struct Recorder {
  std::mutex mutex;
  std::optional<base::net::ServerRequest> request;
  std::vector<base::net::WsEvent> events;
  std::promise<void> done;  // the server has seen the client's close
};

TEST(WslinkConnection, DialSendsHeadersTokenAndHelloFirst) {
  KeyEnv env(std::string("  s3cret key "));
  auto recorder = std::make_shared<Recorder>();
  base::net::Server server;
  server.websocket("/ws", [recorder](base::net::WsPeer& peer) -> asio::awaitable<void> {
    {
      std::lock_guard lock(recorder->mutex);
      recorder->request = peer.request();
    }
    for (;;) {
      auto event = co_await peer.read();
      std::lock_guard lock(recorder->mutex);
      recorder->events.push_back(event);
      if (event.kind == base::net::WsEvent::Kind::Close || event.kind == base::net::WsEvent::Kind::Dropped) break;
    }
    recorder->done.set_value();
  });
  auto done = recorder->done.get_future();
  const std::string url = server.url("ws") + "/ws?x=1";
  auto result = run([](std::string url) -> asio::awaitable<std::optional<std::string>> {
    auto socket = co_await ows::connect_socket(url, "%2Ftmp%2FMy+Project");
    if (!socket) co_return socket.error().error.report();
    co_await socket->close(1000);
    for (;;) {
      auto event = co_await socket->next();
      if (event.kind == base::net::WsEvent::Kind::Close || event.kind == base::net::WsEvent::Kind::Dropped) break;
    }
    co_return std::nullopt;
  }(url));
  ASSERT_FALSE(result) << *result;
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  std::lock_guard lock(recorder->mutex);
  ASSERT_TRUE(recorder->request);
  const auto& request = *recorder->request;
  EXPECT_EQ(request.target, "/ws?x=1&token=s3cret+key");
  EXPECT_EQ(request.headers.get("authorization"), "Bearer s3cret key");
  EXPECT_EQ(request.headers.get("user-agent"), "vrell-acp/0.1");
  EXPECT_EQ(request.headers.get("x-quellan-launch-cwd"), "%2Ftmp%2FMy+Project");
  ASSERT_FALSE(recorder->events.empty());
  EXPECT_EQ(recorder->events.front(), (base::net::WsEvent{base::net::WsEvent::Kind::Text, R"({"type":"hello","version":1})", 0}));
}

TEST(WslinkConnection, NoKeyMeansNoTokenAndNoAuthorization) {
  KeyEnv env(std::string("   "));
  auto recorder = std::make_shared<Recorder>();
  base::net::Server server;
  server.websocket("/ws", [recorder](base::net::WsPeer& peer) -> asio::awaitable<void> {
    {
      std::lock_guard lock(recorder->mutex);
      recorder->request = peer.request();
    }
    co_await peer.read();  // the hello
    co_await peer.read();  // then hold the connection until the client ends it
  });
  const std::string url = server.url("ws") + "/ws";
  auto failed = run([](std::string url) -> asio::awaitable<std::optional<std::string>> {
    auto socket = co_await ows::connect_socket(url, "%2F");
    if (!socket) co_return socket.error().error.report();
    co_await socket->close(1000);
    co_return std::nullopt;
  }(url));
  EXPECT_FALSE(failed) << *failed;
  std::lock_guard lock(recorder->mutex);
  ASSERT_TRUE(recorder->request);
  EXPECT_EQ(recorder->request->target, "/ws");
  EXPECT_FALSE(recorder->request->headers.contains("authorization"));
}

TEST(WslinkConnection, RefusedUpgradeIsClassifiedByStatus) {
  KeyEnv env(std::nullopt);
  for (unsigned status : {401u, 503u}) {
    base::net::Server server;
    server.route("GET", "/ws", [status](base::net::ServerRequest) -> asio::awaitable<base::net::ServerResponse> {
      base::net::ServerResponse response;
      response.status = status;
      response.body = "no";
      co_return response;
    });
    const std::string url = server.url("ws") + "/ws";
    auto texts = run([](std::string url) -> asio::awaitable<std::pair<std::string, std::string>> {
      auto socket = co_await ows::connect_socket(url, "%2F");
      if (socket) co_return std::pair<std::string, std::string>{"connected", ""};
      co_return std::pair{socket.error().error.message(), ows::dial_failure(socket.error())};
    }(url));
    EXPECT_EQ(texts.first, "connect ACP WebSocket");
    EXPECT_EQ(texts.second, "HTTP " + std::to_string(status));
  }
}

TEST(WslinkConnection, SilentServerHitsTheDeadline) {
  KeyEnv env(std::nullopt);
  auto texts = run([]() -> asio::awaitable<std::pair<std::string, std::string>> {
    // Accepts TCP and reads the upgrade, but never answers it.
    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/ws";
    auto socket = co_await ows::connect_socket(url, "%2F", 300ms);
    if (socket) co_return std::pair<std::string, std::string>{"connected", ""};
    co_return std::pair{socket.error().error.message(), ows::dial_failure(socket.error())};
  }());
  EXPECT_EQ(texts.first, "connect ACP WebSocket timed out after 300ms");
  EXPECT_EQ(texts.second, "connection/handshake failed");
}

TEST(WslinkConnection, BadHeaderValuesFailBeforeDialling) {
  {
    KeyEnv env(std::string("to\x01ken"));
    auto error = run([]() -> asio::awaitable<std::string> {
      auto socket = co_await ows::connect_socket("ws://127.0.0.1:9/ws", "%2F");
      co_return socket ? std::string("connected") : socket.error().error.message();
    }());
    EXPECT_EQ(error, "build ACP WebSocket authorization header");
  }
  {
    KeyEnv env(std::nullopt);
    auto error = run([]() -> asio::awaitable<std::pair<std::string, bool>> {
      auto socket = co_await ows::connect_socket("ws://127.0.0.1:9/ws", "a\nb");
      if (socket) co_return std::pair<std::string, bool>{"connected", false};
      co_return std::pair{socket.error().error.message(), socket.error().error.cause() == nullptr};
    }());
    EXPECT_EQ(error.first, "failed to parse header value");
    EXPECT_TRUE(error.second);  // no context over it
  }
}

}  // namespace
