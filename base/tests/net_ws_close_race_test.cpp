// The peer's close frame racing the client's own writes must still end as Close with the peer's
// code: never Dropped, whatever the write in flight does and however the peer hangs up after.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/net/websocket.hpp"
#include "base/tests/net_test_util.hpp"

namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using base::net::WsClient;
using base::net::WsEvent;
using base::net::WsOptions;
using Kind = WsEvent::Kind;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// What makes the peer close, and how it hangs up after sending its close frame.
enum class Trigger { Ping, Text };
enum class Hangup {
  AfterHandshake,  // waits for our close frame, then closes the socket
  Immediately,     // closes the socket at once (our pending frames are left unread)
  Reset,           // aborts the connection at once (RST)
};

struct Case {
  Trigger trigger;
  Hangup hangup;
  std::optional<std::uint16_t> code;
  std::uint16_t expected;
  bool we_close = false;  // we start our own close right after the first ping, crossing the peer's
};

std::string close_frame(std::optional<std::uint16_t> code) {
  std::string f = "\x88";
  if (!code) return f + std::string(1, '\0');
  f += '\x02';
  f += static_cast<char>(*code >> 8);
  f += static_cast<char>(*code & 0xff);
  return f;
}

// Opcode of the next complete client frame in `buf` (removing it), or -1 when it is incomplete.
int take_frame(std::string& buf) {
  if (buf.size() < 2) return -1;
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(buf[i]); };
  std::size_t len = b(1) & 0x7f;
  std::size_t head = 2;
  if (len == 126) {
    if (buf.size() < 4) return -1;
    len = (std::size_t{b(2)} << 8) | b(3);
    head = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return -1;
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = (len << 8) | b(i);
    head = 10;
  }
  if (b(1) & 0x80) head += 4;
  if (buf.size() < head + len) return -1;
  int opcode = b(0) & 0x0f;
  buf.erase(0, head + len);
  return opcode;
}

// A peer that answers the upgrade, then works on raw frames so the test controls exactly when its
// close frame goes out and what happens to the socket afterwards.
asio::awaitable<void> peer(tcp::acceptor acceptor, Case c) {
  auto [aec, sock] = co_await acceptor.async_accept(tuple);
  if (aec) co_return;
  websocket::stream<tcp::socket> ws(std::move(sock));
  auto [hec] = co_await ws.async_accept(tuple);
  if (hec) co_return;
  tcp::socket& s = ws.next_layer();
  const int wanted = c.trigger == Trigger::Ping ? 0x9 : 0x1;
  std::string buf;
  char chunk[16384];
  bool sent_close = false;
  for (;;) {
    auto [rec, n] = co_await s.async_read_some(asio::buffer(chunk), tuple);
    if (rec) break;
    buf.append(chunk, n);
    bool finished = false;
    for (int op; (op = take_frame(buf)) >= 0;) {
      if (!sent_close && op == wanted) {
        sent_close = true;
        std::string frame = close_frame(c.code);
        auto [wec, wn] = co_await asio::async_write(s, asio::buffer(frame), tuple);
        (void)wn;
        if (wec || c.hangup != Hangup::AfterHandshake) {
          finished = true;
          break;
        }
      } else if (sent_close && op == 0x8) {
        finished = true;
        break;
      }
    }
    if (finished) break;
  }
  boost::system::error_code ignored;
  if (c.hangup == Hangup::Reset) s.set_option(asio::socket_base::linger(true, 0), ignored);
  else s.shutdown(asio::socket_base::shutdown_send, ignored);
  s.close(ignored);
}

// Keeps writing (a ping, then a message) until a write fails or the test is over.
asio::awaitable<void> keep_writing(WsClient* ws, bool we_close, const bool* over, bool* finished,
                                   asio::steady_timer* done) {
  const std::string message(4096, 'x');
  while (!*over) {
    auto pinged = co_await ws->ping("p");
    if (!pinged) break;
    if (we_close) {
      auto closed = co_await ws->close(4000, "");
      (void)closed;
      break;
    }
    auto sent = co_await ws->send_text(message);
    if (!sent) break;
  }
  *finished = true;
  done->cancel();
}

asio::awaitable<WsEvent> one_round(Case c) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/ws";
  asio::co_spawn(ex, peer(std::move(acceptor), c), asio::detached);

  WsOptions o;
  o.connect.proxy_from_environment = false;
  o.connect.timeout = std::chrono::seconds(30);
  auto ws = co_await WsClient::dial(url, o);
  if (!ws) co_return WsEvent{.kind = Kind::Dropped, .data = "dial: " + ws.error().message, .close_code = 0};

  bool over = false;
  bool writer_finished = false;
  asio::steady_timer writer_done(ex, asio::steady_timer::time_point::max());
  asio::co_spawn(ex, keep_writing(&*ws, c.we_close, &over, &writer_finished, &writer_done), asio::detached);
  // A Text trigger needs no ping from us; pings still go out and are ignored by the peer.
  WsEvent ev;
  do {
    ev = co_await ws->next();
  } while (ev.kind != Kind::Close && ev.kind != Kind::Dropped);
  over = true;
  while (!writer_finished) {
    auto [ec] = co_await writer_done.async_wait(tuple);
    (void)ec;
  }
  co_return ev;
}

std::string describe(const Case& c) {
  std::string s = c.trigger == Trigger::Ping ? "ping" : "text";
  s += c.hangup == Hangup::AfterHandshake ? "/handshake" : c.hangup == Hangup::Immediately ? "/hangup" : "/reset";
  s += c.code ? "/" + std::to_string(*c.code) : "/nocode";
  if (c.we_close) s += "/crossing";
  return s;
}

TEST(WsCloseRace, PeerCloseDuringOurWritesIsAlwaysReportedAsClose) {
  const std::vector<Case> cases = {
      {Trigger::Ping, Hangup::AfterHandshake, 1000, 1000}, {Trigger::Ping, Hangup::AfterHandshake, std::nullopt, 1005},
      {Trigger::Ping, Hangup::Immediately, 1000, 1000},    {Trigger::Ping, Hangup::Immediately, std::nullopt, 1005},
      {Trigger::Ping, Hangup::Reset, 1000, 1000},          {Trigger::Ping, Hangup::Reset, 4002, 4002},
      {Trigger::Text, Hangup::AfterHandshake, 1000, 1000}, {Trigger::Text, Hangup::Immediately, 1000, 1000},
      {Trigger::Text, Hangup::Reset, std::nullopt, 1005},
      {Trigger::Ping, Hangup::AfterHandshake, 1000, 1000, true}, {Trigger::Ping, Hangup::Immediately, 1001, 1001, true},
      {Trigger::Ping, Hangup::Reset, 4001, 4001, true},
  };
  constexpr int kRounds = 100;
  for (const auto& c : cases) {
    int wrong = 0;
    std::string first_wrong;
    for (int i = 0; i < kRounds; ++i) {
      WsEvent ev = net_test::run(one_round(c));
      if (ev.kind != Kind::Close || ev.close_code != c.expected) {
        if (wrong++ == 0) first_wrong = ev.kind == Kind::Close ? "Close " + std::to_string(ev.close_code) : "Dropped: " + ev.data;
      }
    }
    EXPECT_EQ(wrong, 0) << describe(c) << ": " << wrong << " of " << kRounds << " rounds, first: " << first_wrong;
  }
}

}  // namespace
