/*
 * Drives WsClient against peers that obey short text commands and checks what next() hands back:
 * message kinds, close codes, control frames, size limits, order and the effect of cancellation.
 * The tests give a coroutine to run, which returns once the work on its io_context is over, and
 * then judge the collected events outside it. WsPeerTest runs its tests twice, against scripted on
 * the in-process server and against a node process, so a command added for one peer is needed in
 * the other too. WebSocketTest has fixed endpoints for the handshake cases, and the last test
 * stalls a peer on purpose.
 */
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <csignal>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/server.hpp"
#include "base/net/websocket.hpp"
#include "base/tests/net_test_util.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using base::net::NetErrorKind;
using base::net::ServerRequest;
using base::net::ServerResponse;
using base::net::WsClient;
using base::net::WsEvent;
using base::net::WsOptions;
using base::net::WsPeer;
using Kind = WsEvent::Kind;
using net_test::run;

// Keeps proxy variables of the machine out of the tests. The 30 seconds are a generous bound for
// connecting; the timeout test replaces them with 300 ms.
WsOptions direct() {
  WsOptions o;
  o.connect.proxy_from_environment = false;
  o.connect.timeout = std::chrono::seconds(30);
  return o;
}

// Echoes messages; "close:<code>" closes with that code, "close-nocode" closes without one,
// "drop" ends TCP without a close frame, "ping:<payload>" pings the client, "sink:<data>" answers
// "got:<length>:<first>:<last>" of the data.
asio::awaitable<void> scripted(WsPeer& peer) {
  // One message is handled completely before the next read, so replies keep the order of the
  // commands. Commands are matched in text and binary messages alike, and whatever matches none is
  // echoed in its own kind.
  for (;;) {
    WsEvent ev = co_await peer.read();
    if (ev.kind == Kind::Close || ev.kind == Kind::Dropped) co_return;
    // Control frames are reported back as text, which lets a test check the peer's side of the
    // exchange: a ping with payload p1 becomes "saw ping:p1".
    if (ev.kind != Kind::Text && ev.kind != Kind::Binary) {
      co_await peer.send_text("saw " + std::string(ev.kind == Kind::Ping ? "ping:" : "pong:") + ev.data);
      continue;
    }
    const std::string& m = ev.data;
    if (m.starts_with("close:")) {
      co_await peer.close(static_cast<std::uint16_t>(std::stoi(m.substr(6))), "bye");
      co_return;
    }
    if (m == "close-nocode") {
      co_await peer.close(std::nullopt);
      co_return;
    }
    if (m == "drop") {
      peer.drop();
      co_return;
    }
    if (m.starts_with("ping:")) {
      co_await peer.ping(m.substr(5));
      continue;
    }
    if (m.starts_with("sink:")) {
      // The prefix is 5 characters long, so "sink:abc" has size 8 and is answered with
      // "got:3:a:c". The short answer still shows whether the length and both ends survived.
      co_await peer.send_text("got:" + std::to_string(m.size() - 5) + ":" + m.substr(5, 1) + ":" + m.back());
      continue;
    }
    if (m.starts_with("burst:")) {
      // "burst:300" sends the texts "0" to "299" back to back, with no read in between.
      int count = std::stoi(m.substr(6));
      for (int i = 0; i < count; ++i) co_await peer.send_text(std::to_string(i));
      continue;
    }
    if (ev.kind == Kind::Text) co_await peer.send_text(m);
    else co_await peer.send_binary(m);
  }
}

// The `ws` npm library as an independent peer, run by node. Its stdin is a pipe; closing it
// ends the process.
class NodePeer {
 public:
  NodePeer() {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // out carries the child's stdout to us and in carries our end of its stdin. The actions run in
    // the child, in the order added, before node starts.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // If the child kept this write end of its own stdin, closing stdin_ in the destructor would
    // not give it an end of file.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string script = std::string(VRELL_SOURCE_DIR) + "/base/tests/net_ws_peer.mjs";
    const char* argv[] = {VRELL_NODE, script.c_str(), nullptr};
    if (posix_spawn(&pid_, VRELL_NODE, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    // The peer's first output line is its port. Reading byte by byte stops right at the newline,
    // and since our copy of the write end is closed, a child that exits early ends the loop with
    // an empty line instead of blocking it.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("ws peer did not start");
    port_ = line;
  }
  // Closing stdin already asks the process to end and SIGTERM makes sure of it; waitpid then reaps
  // it, so no child outlives its test.
  ~NodePeer() {
    ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::string url() const { return "ws://127.0.0.1:" + port_ + "/ws"; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string port_;
};

// The same client behaviour against our own server kit and against the `ws` library.
class WsPeerTest : public ::testing::TestWithParam<std::string> {
 protected:
  WsPeerTest() {
    if (GetParam() == "node") {
      node = std::make_unique<NodePeer>();
    } else {
      kit = std::make_unique<base::net::Server>();
      kit->websocket("/ws", [](WsPeer& peer) { return scripted(peer); });
    }
  }
  std::string url() { return node ? node->url() : kit->url("ws") + "/ws"; }
  // Exactly one of the two is set, by the constructor from the test parameter, and url() picks the
  // peer by whether node is null.
  std::unique_ptr<NodePeer> node;
  std::unique_ptr<base::net::Server> kit;
};

INSTANTIATE_TEST_SUITE_P(Peers, WsPeerTest, ::testing::Values("kit", "node"));

class WebSocketTest : public ::testing::Test {
 protected:
  WebSocketTest() {
    server.websocket("/headers", [](WsPeer& peer) -> asio::awaitable<void> {
      co_await peer.send_text(peer.request().headers.get("X-Token").value_or("none") + "|" +
                              peer.request().headers.get("User-Agent").value_or(""));
      co_await peer.close(1000, "");
    });
    server.route("GET", "/silent", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      // An hour stands for never: the upgrade request is accepted but gets no answer while a test
      // is waiting, so the client's own timeout has to end the handshake.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await forever.async_wait(asio::use_awaitable);
      co_return ServerResponse{};
    });
    server.route("GET", "/denied", [](ServerRequest) -> asio::awaitable<ServerResponse> {
      co_return ServerResponse{.status = 401, .reason = "", .headers = {}, .body = "missing token"};
    });
  }
  base::net::Server server;
};

TEST_P(WsPeerTest, TextAndBinaryRoundTripKeepTheirKind) {
  auto events = run([](std::string url) -> asio::awaitable<std::vector<WsEvent>> {
    auto ws = co_await WsClient::dial(url, direct());
    EXPECT_TRUE(ws.has_value()) << ws.error().message;
    std::vector<WsEvent> got;
    // The length is given because the data starts with a zero byte; built from the literal alone,
    // the string would be empty and the test would compare nothing with nothing.
    std::string binary("\x00\xff\x01", 3);
    co_await ws->send_text("héllo");
    co_await ws->send_binary(binary);
    got.push_back(co_await ws->next());
    got.push_back(co_await ws->next());
    co_return got;
  }(url()));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (WsEvent{Kind::Text, "héllo", 0}));
  EXPECT_EQ(events[1], (WsEvent{Kind::Binary, std::string("\x00\xff\x01", 3), 0}));
}

TEST_P(WsPeerTest, CloseCodesAndDroppedConnectionsAreSurfaced) {
  struct Case {
    std::string command;
    WsEvent expected;
  };
  // The peer sends the reason "bye" with a code. A close frame without a code is reported as 1005,
  // which RFC 6455 reserves for exactly that and which must not be sent in a frame.
  const std::vector<Case> cases = {
      {"close:4001", {Kind::Close, "bye", 4001}},
      {"close:1000", {Kind::Close, "bye", 1000}},
      {"close-nocode", {Kind::Close, "", 1005}},
  };
  for (const auto& c : cases) {
    auto ev = run([](std::string url, std::string command) -> asio::awaitable<WsEvent> {
      auto ws = co_await WsClient::dial(url, direct());
      co_await ws->send_text(command);
      WsEvent first = co_await ws->next();
      // The final event repeats.
      WsEvent again = co_await ws->next();
      EXPECT_EQ(first, again);
      co_return first;
    }(url(), c.command));
    EXPECT_EQ(ev, c.expected) << c.command;
  }

  // Kept out of the table because the text of a dropped connection is not fixed: it just has to
  // say something.
  auto dropped = run([](std::string url) -> asio::awaitable<WsEvent> {
    auto ws = co_await WsClient::dial(url, direct());
    co_await ws->send_text("drop");
    co_return co_await ws->next();
  }(url()));
  EXPECT_EQ(dropped.kind, Kind::Dropped);
  EXPECT_FALSE(dropped.data.empty());
}

TEST_P(WsPeerTest, ClientCloseIsAnsweredWithTheSameCode) {
  auto ev = run([](std::string url) -> asio::awaitable<WsEvent> {
    auto ws = co_await WsClient::dial(url, direct());
    // The closing handshake still leaves an event to read: next() returns the peer's Close,
    // carrying the code we sent.
    auto closed = co_await ws->close(4100, "done");
    EXPECT_TRUE(closed.has_value());
    co_return co_await ws->next();
  }(url()));
  EXPECT_EQ(ev.kind, Kind::Close);
  EXPECT_EQ(ev.close_code, 4100);
}

TEST_P(WsPeerTest, PingsAndPongsAreSurfacedAndPingsAnswered) {
  auto events = run([](std::string url) -> asio::awaitable<std::vector<WsEvent>> {
    auto ws = co_await WsClient::dial(url, direct());
    std::vector<WsEvent> got;
    // Our ping: the server reports it saw it, and its automatic pong comes back to us.
    co_await ws->ping("p1");
    // The server's ping reaches us as an event (and is answered for us).
    co_await ws->send_text("ping:p2");
    // The server sees our automatic pong with its next read: give it two messages to read.
    bool sent_more = false;
    // "y" is the last echo, so everything the peer had to report before it has arrived by then.
    // The empty check guards back() on the first round, and sent_more keeps "x" and "y" from being
    // sent twice.
    while (got.empty() || got.back() != WsEvent{Kind::Text, "y", 0}) {
      got.push_back(co_await ws->next());
      if (got.back() == WsEvent{Kind::Ping, "p2", 0} && !sent_more) {
        sent_more = true;
        co_await ws->send_text("x");
        co_await ws->send_text("y");
      }
    }
    co_return got;
  }(url()));
  // Control frames and echoes may interleave differently from peer to peer, so the events are
  // searched for and not compared by position.
  auto has = [&](WsEvent e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  EXPECT_TRUE(has({Kind::Pong, "p1", 0}));
  EXPECT_TRUE(has({Kind::Text, "saw ping:p1", 0}));
  EXPECT_TRUE(has({Kind::Ping, "p2", 0}));
  EXPECT_TRUE(has({Kind::Text, "saw pong:p2", 0}));
}

TEST_P(WsPeerTest, MessageOverTheLimitEndsTheConnection) {
  auto events = run([](std::string url) -> asio::awaitable<std::vector<WsEvent>> {
    WsOptions o = direct();
    // The limit is tested on both sides of its edge: the echo of 1000 bytes arrives as Text, while
    // 1001 bytes end in Dropped with a text that mentions the limit.
    o.max_message_size = 1000;
    auto ws = co_await WsClient::dial(url, o);
    std::vector<WsEvent> got;
    co_await ws->send_text(std::string(1000, 'a'));  // exactly the limit: accepted
    got.push_back(co_await ws->next());
    co_await ws->send_text(std::string(1001, 'b'));
    got.push_back(co_await ws->next());
    co_return got;
  }(url()));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, Kind::Text);
  EXPECT_EQ(events[0].data.size(), 1000u);
  EXPECT_EQ(events[1].kind, Kind::Dropped);
  EXPECT_NE(events[1].data.find("limit"), std::string::npos) << events[1].data;
}

TEST_F(WebSocketTest, ExtraHeadersAndUserAgentAreSent) {
  auto ev = run([](std::string url) -> asio::awaitable<WsEvent> {
    WsOptions o = direct();
    o.headers.add("X-Token", "abc");
    o.user_agent = "tester/1";
    auto ws = co_await WsClient::dial(url, o);
    co_return co_await ws->next();
  }(server.url("ws") + "/headers"));
  EXPECT_EQ(ev, (WsEvent{Kind::Text, "abc|tester/1", 0}));
}

TEST_F(WebSocketTest, RefusedUpgradeReportsStatusAndBody) {
  auto r = run([](std::string url) -> asio::awaitable<std::expected<WsClient, base::net::NetError>> {
    co_return co_await WsClient::dial(url, direct());
  }(server.url("ws") + "/denied"));
  // The checks below call error(), which is undefined on an expected that holds a value, so the
  // test must stop here if the dial succeeded.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NetErrorKind::HttpStatus);
  EXPECT_EQ(r.error().status, 401u);
  EXPECT_EQ(r.error().body_prefix, "missing token");
}

TEST_F(WebSocketTest, HandshakeThatNeverCompletesTimesOut) {
  auto r = run([](std::string url) -> asio::awaitable<std::expected<WsClient, base::net::NetError>> {
    WsOptions o = direct();
    o.connect.timeout = std::chrono::milliseconds(300);
    co_return co_await WsClient::dial(url, o);
  }(server.url("ws") + "/silent"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NetErrorKind::Timeout);
  EXPECT_NE(r.error().message.find("timed out after 300ms"), std::string::npos) << r.error().message;
}

TEST_F(WebSocketTest, HeaderWithLineBreakIsRefusedBeforeDialling) {
  auto r = run([](std::string url) -> asio::awaitable<std::expected<WsClient, base::net::NetError>> {
    WsOptions o = direct();
    // Written out as it stands, the CR LF would end this header and turn the rest into a second
    // one.
    o.headers.add("X-Token", "abc\r\nX-Evil: 1");
    co_return co_await WsClient::dial(url, o);
  }(server.url("ws") + "/headers"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NetErrorKind::InvalidInput);
  // No connection was counted, so the refusal came before any dialling and not from the server.
  EXPECT_EQ(server.connections(), 0u);
}

// A recycled buffer carries a later message (no allocation), holding exactly that message.
TEST_P(WsPeerTest, RecycledBufferCarriesALaterMessage) {
  auto checked = run([](std::string url) -> asio::awaitable<bool> {
    auto ws = co_await WsClient::dial(url, direct());
    EXPECT_TRUE(ws.has_value()) << ws.error().message;
    // 4000 bytes are far beyond what std::string stores inside the object itself, so the data sits
    // in a heap buffer whose address survives the moves. With a short string the pointer
    // comparison below would prove nothing.
    const std::string large(4000, 'a');
    co_await ws->send_binary(large);
    WsEvent first = co_await ws->next();
    EXPECT_EQ(first.data, std::string(4000, 'a'));
    const char* storage = first.data.data();
    ws->recycle(std::move(first.data));
    // Sent after the recycle, so the reader fills the recycled buffer with its echo.
    co_await ws->send_binary("bb");
    WsEvent second = co_await ws->next();
    EXPECT_EQ(second, (WsEvent{Kind::Binary, "bb", 0}));
    // The same address shows that the buffer was reused, and the comparison above shows that it
    // was cut to the 2 new bytes, with none of the old 4000 left behind.
    EXPECT_EQ(second.data.data(), storage);
    ws->recycle(std::move(second.data));
    co_await ws->send_text("héllo");
    WsEvent third = co_await ws->next();
    EXPECT_EQ(third, (WsEvent{Kind::Text, "héllo", 0}));
    co_return true;
  }(url()));
  EXPECT_TRUE(checked);
}

// A consumer whose waits keep being cancelled still receives every message, in order.
TEST_P(WsPeerTest, CancelledWaitsLoseNoMessage) {
  constexpr int kCount = 300;
  auto received = run([](std::string url) -> asio::awaitable<std::vector<std::string>> {
    auto ws = co_await WsClient::dial(url, direct());
    std::vector<std::string> got;
    int cancelled = 0;
    // One wait on next(), cancelled right after it started (before or after a message landed).
    auto attempt = [](WsClient* ws, std::vector<std::string>* got, int* cancelled) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto signal = std::make_shared<asio::cancellation_signal>();
      // The completion handler holds result, finished and done by shared_ptr, so they stay alive
      // for it however the wait ends. All of this runs on the single thread inside run, so no lock
      // is needed.
      auto result = std::make_shared<std::optional<WsEvent>>();
      auto finished = std::make_shared<bool>(false);
      // A timer that does not expire by itself serves as an event: the handler cancels it to wake
      // whoever waits on it.
      auto done = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
      asio::co_spawn(ex, ws->next(),
                     asio::bind_cancellation_slot(signal->slot(), [result, finished, done](std::exception_ptr e, WsEvent ev) {
                       if (!e) *result = std::move(ev);
                       *finished = true;
                       done->cancel();
                     }));
      // This timer has already expired. Waiting on it suspends for one turn of the event loop,
      // which lets next() start, and perhaps finish, before the cancellation is sent.
      asio::steady_timer yield_timer(ex, std::chrono::steady_clock::now());
      co_await yield_timer.async_wait(asio::use_awaitable);
      signal->emit(asio::cancellation_type::terminal);
      // Cancelling a timer wakes only waits that have already begun. If the handler has run by
      // now, waiting on done would last forever, hence the check. as_tuple returns the expected
      // cancellation error as a value instead of throwing it.
      if (!*finished) {
        auto [ec] = co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
      }
      // A message may win against the cancellation, and then it must be kept. Every attempt
      // therefore counts either as a message or as a cancelled wait.
      if (*result) {
        EXPECT_EQ((*result)->kind, Kind::Text);
        got->push_back((*result)->data);
      } else {
        ++*cancelled;
      }
    };
    // Nothing is on the way yet: these waits are surely cancelled.
    for (int i = 0; i < 5; ++i) co_await attempt(&*ws, &got, &cancelled);
    EXPECT_EQ(cancelled, 5);
    EXPECT_TRUE(got.empty());
    co_await ws->send_text("burst:" + std::to_string(kCount));
    while (static_cast<int>(got.size()) < kCount) co_await attempt(&*ws, &got, &cancelled);
    co_return got;
  }(url()));
  // The size and the comparison with 0 to 299 by position together rule out lost, repeated and
  // reordered messages.
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(received[i], std::to_string(i));
}

}  // namespace

namespace {

// Messages sent together come back one by one, whole and in order, across every length encoding
// of a frame (7-bit, 16-bit and 64-bit lengths and their edges).
TEST_P(WsPeerTest, TextsSentTogetherArriveWholeAndInOrder) {
  // 125 is the longest length that fits the 7-bit form and 126 the first to need 16 bits; 65535 is
  // the last for 16 bits and 65536 the first for 64.
  const std::vector<std::string> texts = {"",
                                          "héllo",
                                          std::string(125, 'a'),
                                          std::string(126, 'b'),
                                          std::string(65535, 'c'),
                                          std::string(65536, 'd'),
                                          std::string(200000, 'e'),
                                          "{\"jsonrpc\":\"2.0\",\"id\":1}"};
  auto echoed = run([](std::string url, std::vector<std::string> texts) -> asio::awaitable<std::vector<WsEvent>> {
    auto ws = co_await WsClient::dial(url, direct());
    EXPECT_TRUE(ws.has_value()) << ws.error().message;
    auto sent = co_await ws->send_texts(texts);
    EXPECT_TRUE(sent.has_value());
    // A single message and an empty list.
    std::vector<std::string> one{"single"};
    sent = co_await ws->send_texts(one);
    EXPECT_TRUE(sent.has_value());
    sent = co_await ws->send_texts({});
    EXPECT_TRUE(sent.has_value());
    std::vector<WsEvent> got;
    // Nothing is read until all sends are done. The empty string is a message and has its echo,
    // the empty list sends nothing, so 8 texts and "single" make 9 events.
    for (std::size_t i = 0; i < texts.size() + 1; ++i) got.push_back(co_await ws->next());
    co_return got;
  }(url(), texts));
  ASSERT_EQ(echoed.size(), texts.size() + 1);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(echoed[i], (WsEvent{Kind::Text, texts[i], 0})) << i;
  EXPECT_EQ(echoed.back(), (WsEvent{Kind::Text, "single", 0}));
}

// The peer pings while a batch far larger than the socket's buffers is still going out: the
// automatic pong waits for the batch instead of cutting into its frames, and the connection
// goes on.
TEST_P(WsPeerTest, PongDuringALongBatchWaitsForIt) {
  constexpr int kCount = 12;
  auto events = run([](std::string url) -> asio::awaitable<std::vector<WsEvent>> {
    auto ws = co_await WsClient::dial(url, direct());
    EXPECT_TRUE(ws.has_value()) << ws.error().message;
    std::vector<std::string> batch;
    // Answered in a few bytes: a peer echoing megabytes while it reads would stall both sides.
    for (int i = 0; i < kCount; ++i) batch.push_back("sink:" + std::string(1 << 20, static_cast<char>('a' + i)));
    // Requested ahead of the batch, so that the peer's ping comes while the 12 messages of 1 MiB
    // each are being written.
    co_await ws->send_text("ping:mid");
    auto sent = co_await ws->send_texts(batch);
    EXPECT_TRUE(sent.has_value());
    std::vector<std::string> after{"after", "end"};
    sent = co_await ws->send_texts(after);
    EXPECT_TRUE(sent.has_value());
    // The peer's report of the pong may come before or after the last echo; the server kit
    // reports a control frame only once a later message arrives, so one more follows the end.
    std::vector<WsEvent> got;
    bool ended = false, ponged = false, nudged = false;
    while (!ended || !ponged) {
      WsEvent ev = co_await ws->next();
      got.push_back(ev);
      // Any other kind, such as Close or Dropped, ends the loop. As the final event repeats,
      // waiting on for "end" would never stop; the kind check after run then reports it.
      if (ev.kind != Kind::Text && ev.kind != Kind::Ping) break;
      ended = ended || ev.data == "end";
      ponged = ponged || ev.data == "saw pong:mid";
      // One extra message is enough to make the peer read again and report the pong. Its echo may
      // or may not be collected before the loop ends, so it is filtered out below.
      if (ended && !ponged && !nudged) {
        nudged = true;
        co_await ws->send_text("nudge");
      }
    }
    co_return got;
  }(url()));
  std::vector<std::string> texts;
  bool pinged = false;
  for (const WsEvent& ev : events) {
    if (ev.kind == Kind::Ping) pinged = true;
    ASSERT_TRUE(ev.kind == Kind::Text || ev.kind == Kind::Ping) << static_cast<int>(ev.kind) << " " << ev.data;
    // Without the peer's reports and the nudge, what remains must be the 12 answers in order, then
    // "after" and "end": 14 texts.
    if (ev.kind == Kind::Text && !ev.data.starts_with("saw ") && ev.data != "nudge") texts.push_back(ev.data);
  }
  EXPECT_TRUE(pinged);
  // The pong reached the peer as a pong (it reports it), among the echoes.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const WsEvent& ev) { return ev.data == "saw pong:mid"; }));
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kCount + 2));
  for (int i = 0; i < kCount; ++i) {
    const std::string c(1, static_cast<char>('a' + i));
    // Each message repeats its own letter, a to l, so the first must be answered with
    // "got:1048576:a:a". A pong cut into a frame would spoil the length or the stream after it.
    EXPECT_EQ(texts[i], "got:" + std::to_string(1 << 20) + ":" + c + ":" + c) << i;
  }
  EXPECT_EQ(texts[kCount], "after");
  EXPECT_EQ(texts[kCount + 1], "end");
}

// A batch stuck behind a peer that reads nothing ends when its sender is cancelled, and the
// connection, which now holds part of a frame, is dropped rather than used again.
TEST(WebSocketBatch, CancelledBatchToAPeerThatReadsNothingEndsAndDropsTheConnection) {
  base::net::Server mute;
  mute.websocket("/mute", [](WsPeer&) -> asio::awaitable<void> {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    // The handler holds the connection open without ever calling read. as_tuple keeps an aborted
    // wait from throwing out of it.
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  auto outcome = run([](std::string url) -> asio::awaitable<std::pair<bool, WsEvent>> {
    auto ws = co_await WsClient::dial(url, direct());
    EXPECT_TRUE(ws.has_value()) << ws.error().message;
    auto ex = co_await asio::this_coro::executor;
    // Far more than the socket buffers on both sides hold.
    const std::vector<std::string> batch(8, std::string(4 << 20, 'x'));
    asio::cancellation_signal signal;
    // Three states: empty while the batch is running, false once it ended with an error or
    // exception, true if it was sent in full.
    auto done = std::make_shared<std::optional<bool>>();
    asio::co_spawn(ex, ws->send_texts(batch),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [done](std::exception_ptr e, std::expected<void, base::net::NetError> sent) {
                                                  *done = !e && sent.has_value();
                                                }));
    asio::steady_timer timer(ex);
    // 200 ms let the 32 MiB batch fill the socket buffers and get stuck, so the cancellation hits
    // it in the middle of writing.
    timer.expires_after(std::chrono::milliseconds(200));
    co_await timer.async_wait(asio::use_awaitable);
    signal.emit(asio::cancellation_type::terminal);
    // Polls for up to 300 times 100 ms, about 30 seconds, so a batch that ignores the cancellation
    // fails the test instead of hanging it here.
    for (int i = 0; i < 300 && !*done; ++i) {
      timer.expires_after(std::chrono::milliseconds(100));
      co_await timer.async_wait(asio::use_awaitable);
    }
    EXPECT_TRUE(done->has_value()) << "the cancelled batch never ended";
    // Returning true makes the first check after run fail as well, and avoids reading the empty
    // optional.
    if (!done->has_value()) co_return std::pair{true, WsEvent{}};
    WsEvent end = co_await ws->next();
    co_return std::pair{**done, end};
  }(mute.url("ws") + "/mute"));
  EXPECT_FALSE(outcome.first);
  EXPECT_EQ(outcome.second.kind, Kind::Dropped);
}

}  // namespace
