#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/net/http_client.hpp"
#include "tests/support/server.hpp"
#include "base/tests/net_test_util.hpp"

namespace {

namespace asio = boost::asio;
using base::net::fetch;
using base::net::HttpOptions;
using base::net::HttpRequest;
using base::net::HttpResponse;
using base::net::NetError;
using base::net::NetErrorKind;
using base::net::ServerRequest;
using base::net::ServerResponse;
using net_test::run;
using Result = std::expected<HttpResponse, NetError>;

HttpOptions direct() {
  HttpOptions o;
  o.proxy_from_environment = false;
  return o;
}

HttpRequest req(std::string url, std::string method = "GET", base::net::Headers headers = {}, std::string body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return r;
}

Result get(HttpRequest request, HttpOptions options = direct()) {
  return run(fetch(std::move(request), std::move(options)));
}

ServerResponse respond(unsigned status, std::string body = {}, base::net::Headers headers = {}, std::string reason = {}) {
  return ServerResponse{.status = status, .reason = std::move(reason), .headers = std::move(headers), .body = std::move(body)};
}

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    server.route("*", "/echo", [](ServerRequest r) -> asio::awaitable<ServerResponse> {
      std::string seen = r.method + " " + r.target + "\n";
      for (const auto& h : r.headers) seen += h.name + ": " + h.value + "\n";
      co_return respond(200, seen + "\n" + r.body);
    });
    server.route("GET", "/silent", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return respond(200);
    });
    server.route("GET", "/big", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return respond(200, std::string(100000, 'x'));
    });
    server.route("GET", "/teapot", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return respond(418, "short and stout", {}, "I'm a teapot");
    });
    server.route("GET", "/custom-reason", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return respond(299, "", {}, "Fine Enough");
    });
    server.route("GET", "/hop", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return respond(302, "", {{"Location", "/hop2"}});
    });
    server.route("GET", "/hop2", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return respond(301, "", {{"Location", "/echo?from=hop"}});
    });
    server.route("GET", "/loop", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return respond(307, "", {{"Location", "/loop"}});
    });
  }
  base::net::Server server;
};

TEST_F(HttpClientTest, SendsMethodHeadersBodyAndDefaultUserAgent) {
  auto r = get(req(server.url() + "/echo?q=1", "POST", {{"X-One", "1"}}, "payload"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->reason, "OK");
  EXPECT_TRUE(r->body.starts_with("POST /echo?q=1\n")) << r->body;
  EXPECT_NE(r->body.find("X-One: 1\n"), std::string::npos);
  EXPECT_NE(r->body.find("User-Agent: vrell/0.1\n"), std::string::npos);
  EXPECT_NE(r->body.find("Content-Length: 7\n"), std::string::npos);
  EXPECT_TRUE(r->body.ends_with("\n\npayload"));

  auto own = get(req(server.url() + "/echo", "GET", {{"User-Agent", "mine/2"}}));
  ASSERT_TRUE(own);
  EXPECT_NE(own->body.find("User-Agent: mine/2\n"), std::string::npos);
  EXPECT_EQ(own->body.find("vrell/0.1"), std::string::npos);
}

TEST_F(HttpClientTest, ReasonPhrasesAreReportedAsSent) {
  auto teapot = get(req(server.url() + "/teapot"));
  ASSERT_TRUE(teapot);
  EXPECT_EQ(teapot->status, 418u);
  EXPECT_EQ(teapot->reason, "I'm a teapot");
  EXPECT_EQ(teapot->body, "short and stout");
  auto custom = get(req(server.url() + "/custom-reason"));
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->status, 299u);
  EXPECT_EQ(custom->reason, "Fine Enough");
  auto missing = get(req(server.url() + "/nowhere"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
}

TEST_F(HttpClientTest, WholeRequestDeadlineEndsASilentServer) {
  HttpOptions o = direct();
  o.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto r = get(req(server.url() + "/silent"), o);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetErrorKind::Timeout) << r.error().message;
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST_F(HttpClientTest, BodyLimitStopsTheRead) {
  HttpOptions o = direct();
  o.body_limit = 1000;
  auto r = get(req(server.url() + "/big"), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetErrorKind::BodyTooLarge);
  EXPECT_EQ(r.error().status, 200u);
  o.body_limit = 100000;
  auto exact = get(req(server.url() + "/big"), o);
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->body.size(), 100000u);
}

TEST_F(HttpClientTest, RedirectsAreReturnedUnlessFollowingIsAllowed) {
  struct Case {
    int max_redirects;
    std::string path;
    unsigned status;
    std::string url_suffix;
  };
  const std::vector<Case> cases = {
      {0, "/hop", 302, "/hop"},
      {1, "/hop", 301, "/hop2"},
      {2, "/hop", 200, "/echo?from=hop"},
      {5, "/loop", 307, "/loop"},
  };
  for (const auto& c : cases) {
    HttpOptions o = direct();
    o.max_redirects = c.max_redirects;
    auto r = get(req(server.url() + c.path), o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status) << c.path << " max " << c.max_redirects;
    EXPECT_EQ(r->url, server.url() + c.url_suffix);
  }
  HttpOptions o = direct();
  o.max_redirects = 2;
  auto followed = get(req(server.url() + "/hop"), o);
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->body.starts_with("GET /echo?from=hop\n"));
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  for (const std::string& bad : std::vector<std::string>{"a\r\nX-Evil: 1", "a\nb", "a\rb", std::string("a\0b", 3)}) {
    auto r = get(req(server.url() + "/echo", "GET", {{"X-Bad", bad}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NetErrorKind::InvalidInput);
  }
  auto r = get(req(server.url() + "/echo", "GET", {{"Bad Name", "v"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClientUnix, RequestsOverAUnixSocket) {
  auto dir = net_test::temp_dir("net-unix");
  base::net::Server server(base::net::ServerOptions{(dir / "api.sock").string(), std::nullopt, std::nullopt});
  server.route("GET", "/version", [](ServerRequest r) -> asio::awaitable<ServerResponse> {
    co_return respond(200, "host=" + r.headers.get("Host").value_or(""));
  });
  HttpOptions o = direct();
  o.unix_path = (dir / "api.sock").string();
  auto r = get(req("http://docker/version"), o);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "host=docker");
  std::filesystem::remove_all(dir);
}

TEST(HttpClientConnect, RefusedConnectionIsAnIoError) {
  std::uint16_t port;
  {
    base::net::Server gone;
    port = gone.port();
  }
  auto r = get(req("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, NetErrorKind::Io);
}

}  // namespace
