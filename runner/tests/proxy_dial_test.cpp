// The control dial: URL checks and proxy failures, against local fakes.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "runner/proxy/proxy.hpp"

namespace {

namespace asio = boost::asio;
using runner::proxy::check_control_url;

TEST(ControlUrlCheck, PlainErrorsStopAndUnparsableUrlsAreRetried) {
  struct Case {
    const char* url;
    bool ok;
    bool plain;
    const char* message;
  } cases[] = {
      {"ws://h/ws/runners?token=x", true, false, ""},
      {"wss://[::1]:9/x", true, false, ""},
      {"https://h/ws", false, true, "control URL scheme must be ws or wss, got \"https\""},
      {"WSS://h/ws", false, true, "control URL scheme must be ws or wss, got \"WSS\""},
      {"//h/ws", false, true, "control URL scheme must be ws or wss, got \"\""},
      {"ws:///path", false, true, "control URL has no host"},
      {"relative/path", false, true, "control URL has no host"},
      {"ws://h a/", false, false, ""},
  };
  for (const auto& c : cases) {
    auto r = check_control_url(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (r || c.ok) continue;
    EXPECT_EQ(r.error().plain, c.plain) << c.url;
    if (c.plain) {
      EXPECT_EQ(r.error().message, c.message) << c.url;
    }
  }
  EXPECT_EQ(check_control_url("wss://h/x")->port, 443);
  EXPECT_EQ(check_control_url("ws://h/x")->port, 80);
  EXPECT_EQ(check_control_url("wss://[::1]:9/x")->host, "[::1]");
}

// A proxy on 127.0.0.1 that answers every CONNECT with `answer` and records the request head.
struct FakeProxy {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acceptor{ctx, {asio::ip::make_address("127.0.0.1"), 0}};
  std::promise<std::string> head;
  std::thread thread;
  explicit FakeProxy(std::string answer) {
    thread = std::thread([this, answer] {
      asio::ip::tcp::socket s(ctx);
      acceptor.accept(s);
      asio::streambuf buf;
      asio::read_until(s, buf, "\r\n\r\n");
      head.set_value(std::string(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data())));
      asio::write(s, asio::buffer(answer));
      boost::system::error_code ec;
      s.shutdown(asio::socket_base::shutdown_both, ec);
    });
  }
  ~FakeProxy() { thread.join(); }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

using DialResult = std::expected<base::net::WsClient, runner::proxy::DialError>;

asio::awaitable<void> dial_into(std::string url, runner::proxy::DialOptions options, std::optional<DialResult>* out) {
  auto op = runner::proxy::connect(std::move(url), std::move(options));
  out->emplace(co_await std::move(op));
}

DialResult dial(std::string url, runner::proxy::Environment env) {
  asio::io_context ctx;
  runner::proxy::DialOptions options;
  options.environment = std::move(env);
  options.connect_timeout = std::chrono::seconds(20);
  std::optional<DialResult> out;
  asio::co_spawn(ctx, dial_into(std::move(url), std::move(options), &out), asio::detached);
  ctx.run();
  return std::move(*out);
}

TEST(ProxyDial, RejectingProxyGivesItsStatusAndSeesTheCredential) {
  FakeProxy proxy("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n");
  runner::proxy::Environment env{{"http_proxy", "http://us%40r:p%3Ass@127.0.0.1:" + std::to_string(proxy.port())}};
  auto r = dial("ws://backend.test:8080/ws/runners?token=t", env);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().plain);
  EXPECT_EQ(r.error().net.kind, base::net::NetErrorKind::ProxyRejected);
  EXPECT_EQ(r.error().net.message, "proxy CONNECT rejected with status 407");
  // "us@r:p:ss" in Base64.
  EXPECT_EQ(proxy.head.get_future().get(),
            "CONNECT backend.test:8080 HTTP/1.1\r\nHost: backend.test:8080\r\nProxy-Authorization: Basic "
            "dXNAcjpwOnNz\r\n\r\n");
}

TEST(ProxyDial, UnusableProxySettingIsAPlainError) {
  struct Case {
    runner::proxy::Environment env;
    const char* message;
  } cases[] = {
      {{{"https_proxy", "socks5://p:1"}}, "unsupported proxy scheme \"socks5\": only http:// proxy URLs are supported"},
      {{{"HTTPS_PROXY", "p:1"}}, "malformed proxy URL: expected http://[user:pass@]host:port"},
      {{{"all_proxy", "http://p:65536"}}, "malformed proxy URL: invalid port"},
      {{{"https_proxy", "http://:1"}}, "malformed proxy URL: missing host"},
  };
  for (const auto& c : cases) {
    auto r = dial("wss://backend.test/ws/runners", c.env);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().plain) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ProxyDecision, LoopbackAndBypassListGoDirect) {
  runner::proxy::Environment env{{"https_proxy", "http://p:3128"}, {"no_proxy", " .Example.COM:443, other"}};
  struct Case {
    const char* host;
    std::uint16_t port;
    bool proxied;
  } cases[] = {
      {"localhost", 443, false}, {"127.9.9.9", 443, false}, {"LOCALHOST", 443, true},
      {"example.com", 443, false}, {"a.example.com", 443, false}, {"badexample.com", 443, true},
      {"example.com", 8443, true}, {"other", 1, false},
  };
  for (const auto& c : cases) {
    auto r = runner::proxy::proxy_from_vars(true, c.host, c.port, env);
    ASSERT_TRUE(r.has_value()) << c.host;
    EXPECT_EQ(r->has_value(), c.proxied) << c.host << ":" << c.port;
  }
  auto ws_only = runner::proxy::proxy_from_vars(false, "h", 80, {{"https_proxy", "http://p:1"}});
  EXPECT_FALSE(ws_only->has_value());
}

}  // namespace
