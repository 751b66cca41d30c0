// The response-head-first exchange: status and Content-Length are seen before the body is read,
// the body comes piece by piece under a limit, and a failure says whether the request left.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "base/net/http_client.hpp"
#include "base/tests/net_test_util.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using base::net::HttpOptions;
using base::net::HttpRequest;
using base::net::NetErrorKind;
using net_test::run;

// A one-connection server that reads the request head and then runs `script` on the socket.
class RawServer {
 public:
  explicit RawServer(std::function<void(tcp::socket&)> script)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, script = std::move(script)] {
      boost::system::error_code ec;
      tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::streambuf head;
      asio::read_until(socket, head, "\r\n\r\n", ec);
      script(socket);
    });
  }
  ~RawServer() {
    released_.set_value();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/f"; }
  // Scripts that keep the connection open wait here until the test ends.
  void hold() { released_future_.wait(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::promise<void> released_;
  std::shared_future<void> released_future_ = released_.get_future().share();
  std::thread thread_;
};

void send(tcp::socket& s, std::string_view text) {
  boost::system::error_code ignored;
  asio::write(s, asio::buffer(text.data(), text.size()), ignored);
}

HttpOptions direct() {
  HttpOptions o;
  o.proxy_from_environment = false;
  o.timeout = std::chrono::seconds(20);
  return o;
}

struct Outcome {
  unsigned status = 0;
  std::optional<std::uint64_t> length;
  std::vector<std::string> chunks;
  std::optional<base::net::NetError> error;
};

// Opens, then reads the body chunk by chunk when `read_body`.
asio::awaitable<Outcome> exchange(std::string url, bool read_body, std::optional<std::size_t> limit = std::nullopt) {
  Outcome out;
  HttpRequest request{.method = "GET", .url = url, .headers = {}, .body = {}};
  auto stream = co_await base::net::open(std::move(request), direct());
  if (!stream) {
    out.error = stream.error();
    co_return out;
  }
  out.status = stream->status();
  out.length = stream->content_length();
  if (!read_body) co_return out;
  if (limit) {
    auto body = co_await stream->read_to_end(*limit);
    if (body) out.chunks.push_back(*body);
    else out.error = body.error();
    co_return out;
  }
  for (;;) {
    auto chunk = co_await stream->read_chunk();
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    if (chunk->empty()) co_return out;
    out.chunks.push_back(*chunk);
  }
}

}  // namespace

TEST(HttpResponseStream, HeadArrivesWithoutWaitingForTheBody) {
  RawServer* self = nullptr;
  RawServer server([&](tcp::socket& s) {
    send(s, "HTTP/1.1 413 Too Large\r\nContent-Length: 1000000\r\n\r\npartial");
    self->hold();  // the rest never comes
  });
  self = &server;
  auto out = run(exchange(server.url(), false));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_EQ(out.status, 413u);
  EXPECT_EQ(out.length, 1000000u);
}

TEST(HttpResponseStream, BodyWithoutLengthIsReadToTheEnd) {
  const std::string body(40000, 'x');
  RawServer server([&](tcp::socket& s) {
    send(s, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    s.close();
  });
  auto out = run(exchange(server.url(), true));
  ASSERT_FALSE(out.error) << out.error->message;
  EXPECT_FALSE(out.length);
  std::string joined;
  for (auto& c : out.chunks) joined += c;
  EXPECT_EQ(joined, body);
  EXPECT_GT(out.chunks.size(), 1u);  // delivered in pieces
}

TEST(HttpResponseStream, ChunkedBodyAndLimits) {
  struct Case {
    std::size_t limit;
    bool ok;
  };
  for (Case c : {Case{10, true}, Case{9, false}}) {
    RawServer server([&](tcp::socket& s) {
      send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n");
      s.close();
    });
    auto out = run(exchange(server.url(), true, c.limit));
    EXPECT_EQ(!out.error, c.ok) << c.limit;
    if (c.ok) {
      ASSERT_EQ(out.chunks.size(), 1u);
      EXPECT_EQ(out.chunks[0], "0123456789");
    } else {
      EXPECT_EQ(out.error->kind, NetErrorKind::BodyTooLarge);
      EXPECT_TRUE(out.error->request_sent);
    }
  }
}

TEST(HttpResponseStream, FailureTellsWhetherTheRequestLeft) {
  // Nobody listens: nothing was sent.
  std::string closed_url;
  {
    asio::io_context io;
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_url = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port()) + "/f";
  }
  auto refused = run(exchange(closed_url, false));
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(refused.error->request_sent);
  // A bad URL: nothing was sent either.
  auto invalid = run(exchange("http://[::1/", false));
  ASSERT_TRUE(invalid.error);
  EXPECT_FALSE(invalid.error->request_sent);
  // The peer took the request and hung up without answering: it may have been carried out.
  RawServer server([](tcp::socket& s) { s.close(); });
  auto dropped = run(exchange(server.url(), false));
  ASSERT_TRUE(dropped.error);
  EXPECT_TRUE(dropped.error->request_sent);
}
