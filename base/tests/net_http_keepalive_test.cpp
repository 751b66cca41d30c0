// The kept-alive client: a response read to its end leaves its connection for the next request,
// one idle connection per origin at most, and a response left unread spends its connection.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include "base/net/http_client.hpp"
#include "base/tests/net_test_util.hpp"
#include "tests/support/server.hpp"

namespace {

base::net::ServerResponse answer(unsigned status, std::string body = {}) {
  base::net::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

base::net::HttpRequest make_request(std::string method, std::string url, std::string body = {}) {
  base::net::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

namespace asio = boost::asio;
using base::net::HttpClient;
using base::net::HttpOptions;
using base::net::HttpRequest;
using base::net::ServerRequest;
using base::net::ServerResponse;
using net_test::run;

HttpOptions direct() {
  HttpOptions o;
  o.proxy_from_environment = false;
  o.connect_timeout = std::chrono::milliseconds(2000);
  return o;
}

struct KeepAlive : ::testing::Test {
  KeepAlive() {
    server.route("POST", "/echo", [](ServerRequest r) -> asio::awaitable<ServerResponse> {
      co_return answer(200, r.body);
    });
    server.route("HEAD", "/echo", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return answer(204);
    });
  }
  base::net::Server server;
};

// Sends one POST and reads `read_body` of it; the body read, or "" when unread.
asio::awaitable<std::string> post(const HttpClient& client, std::string url, std::string body, bool read_body) {
  HttpRequest request = make_request("POST", std::move(url), std::move(body));
  auto opened = co_await client.open(std::move(request));
  if (!opened) co_return "error: " + opened.error().message;
  if (!read_body) co_return "";
  auto read = co_await opened->read_to_end(1024);
  co_return read ? *read : "error: " + read.error().message;
}

// Every step of a test runs in one coroutine: kept connections belong to the io_context that made them.
TEST_F(KeepAlive, ResponsesReadToTheEndShareOneConnection) {
  HttpClient client(direct(), 1);
  const std::string url = server.url() + "/echo";
  auto seen = run([](HttpClient& c, std::string u) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 5; ++i) out.push_back(co_await post(c, u, "n" + std::to_string(i), true));
    // A HEAD (no body to read) keeps it too.
    auto opened = co_await c.open(make_request("HEAD", u));
    out.push_back(opened ? std::to_string(opened->status()) : "error");
    opened = std::unexpected(base::net::NetError{});
    out.push_back(co_await post(c, u, "last", true));
    out.push_back(std::to_string(c.idle_connections()));
    c.close_idle();
    out.push_back(std::to_string(c.idle_connections()));
    co_return out;
  }(client, url));
  EXPECT_EQ(seen, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4", "204", "last", "1", "0"}));
  EXPECT_EQ(client.connections_opened(), 1u);
  EXPECT_EQ(server.connections(), 1u);
}

TEST_F(KeepAlive, AnUnreadResponseSpendsItsConnection) {
  HttpClient client(direct(), 1);
  const std::string url = server.url() + "/echo";
  auto seen = run([](HttpClient& c, std::string u) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    out.push_back(co_await post(c, u, "left unread", false));
    out.push_back(std::to_string(c.idle_connections()));
    out.push_back(co_await post(c, u, "read", true));
    c.close_idle();
    co_return out;
  }(client, url));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "0", "read"}));
  EXPECT_EQ(client.connections_opened(), 2u);
}

TEST_F(KeepAlive, AtMostTheLimitOfIdleConnectionsStays) {
  HttpClient client(direct(), 1);
  const std::string url = server.url() + "/echo";
  // Two requests in flight at once need two connections; only one stays idle afterwards.
  auto both = run([](HttpClient& c, std::string u) -> asio::awaitable<std::pair<std::string, std::string>> {
    HttpRequest a = make_request("POST", u, "a");
    HttpRequest b = make_request("POST", u, "b");
    auto first = co_await c.open(std::move(a));
    auto second = co_await c.open(std::move(b));
    if (!first || !second) co_return std::pair<std::string, std::string>{"error", "error"};
    auto ra = co_await first->read_to_end(64);
    auto rb = co_await second->read_to_end(64);
    first = std::unexpected(base::net::NetError{});
    second = std::unexpected(base::net::NetError{});
    const std::size_t idle = c.idle_connections();
    c.close_idle();
    co_return std::pair<std::string, std::string>{ra ? *ra : "error", (rb ? *rb : "error") + " " + std::to_string(idle)};
  }(client, url));
  EXPECT_EQ(both.first, "a");
  EXPECT_EQ(both.second, "b 1");
  EXPECT_EQ(client.connections_opened(), 2u);
}

TEST(HttpConnectLimit, RefusedConnectionsFailFastAsIo) {
  HttpOptions options = direct();
  options.connect_timeout = std::chrono::milliseconds(200);
  HttpClient client(options, 1);
  // Port 1 on the loopback refuses at once.
  auto result = run(post(client, "http://127.0.0.1:1/x", "", true));
  EXPECT_TRUE(result.starts_with("error: ")) << result;
}

}  // namespace

namespace {

// `n` POSTs in flight at once, each read to its end; the bodies in order.
asio::awaitable<std::vector<std::string>> parallel(const HttpClient& c, std::string u, int n) {
  std::vector<std::optional<base::net::HttpResponseStream>> open;
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto opened = co_await c.open(make_request("POST", u, std::to_string(i)));
    if (!opened) co_return out;
    open.emplace_back(std::move(*opened));
  }
  for (auto& o : open) {
    auto body = co_await o->read_to_end(64);
    out.push_back(body ? *body : "error");
  }
  co_return out;
}

}  // namespace

TEST_F(KeepAlive, TheIdlePoolFollowsTheConcurrencySeen) {
  HttpClient client(direct());
  const std::string url = server.url() + "/echo";
  auto rounds = run([](HttpClient& c, std::string u) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    for (int round = 0; round < 3; ++round) {
      auto bodies = co_await parallel(c, u, 6);
      out.push_back(bodies.size());
      out.push_back(c.idle_connections());
    }
    co_return out;
  }(client, url));
  EXPECT_EQ(rounds, (std::vector<std::size_t>{6, 6, 6, 6, 6, 6}));
  EXPECT_EQ(client.connections_opened(), 6u);
  EXPECT_EQ(server.connections(), 6u);
}

TEST_F(KeepAlive, IdleConnectionsGoWithTheirContext) {
  HttpClient client(direct());
  const std::string url = server.url() + "/echo";
  // The context that made the connection ends first; the client neither reuses nor leaks it.
  EXPECT_EQ(run(post(client, url, "one", true)), "one");
  EXPECT_EQ(client.idle_connections(), 0u);
  EXPECT_EQ(run(post(client, url, "two", true)), "two");
  EXPECT_EQ(client.connections_opened(), 2u);
}
