// The relay connection against the fake relay (the `ws` library on 127.0.0.1).

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "relay/mirel_ws_client/connection.hpp"
#include "relay/tests/fake_relay_process.hpp"

namespace {

namespace asio = boost::asio;
using base::json::Array;
using base::json::Object;
using base::json::Value;
using relay::mirel_ws_client::NostrWsConnection;
using relay::mirel_ws_client::RelayMessage;
using relay::mirel_ws_client::WsClientError;
using Kind = WsClientError::Kind;
using namespace std::chrono_literals;

// An upper bound for reads that a frame or the end of the connection should finish much sooner.
constexpr auto kLong = 30s;

// Writes the result through a pointer into run()'s own frame. That frame outlives the coroutine,
// because run() does not return before the io_context has no work left.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> aw, std::optional<T>* out) {
  out->emplace(co_await std::move(aw));
}

// Runs the coroutine on a fresh io_context until everything on it is done.
template <class T>
T run(asio::awaitable<T> aw) {
  asio::io_context ioc;
  std::optional<T> out;
  auto future = asio::co_spawn(ioc, store(std::move(aw), &out), asio::use_future);
  ioc.run();
  // Must follow ioc.run(): this same thread drives the coroutine, so waiting on the future first
  // would block forever. It also rethrows what the coroutine threw, which is how a failed open()
  // reaches the test.
  future.get();
  return std::move(*out);
}

// Puts "TEST" in front, so {"ping", "p-1 payload"} becomes ["TEST","ping","p-1 payload"], a
// command to the fake relay.
Value test_frame(std::initializer_list<Value> args) {
  Array frame{Value("TEST")};
  for (const auto& a : args) frame.push_back(a);
  return frame;
}

// What a test saw, in order: each message's notice text, or the error's display text.
std::string describe(const std::expected<RelayMessage, WsClientError>& got) {
  if (!got) return "error " + got.error().message();
  if (auto* n = std::get_if<relay::mirel_ws_client::NoticeMessage>(&*got)) return "notice " + n->message;
  if (auto* e = std::get_if<relay::mirel_ws_client::EoseMessage>(&*got)) return "eose " + e->subscription_id;
  return "other";
}

// The URL is taken by value so that it lives in the coroutine frame across the suspension. A
// failed connect throws, which spares the flows below a check of their own.
asio::awaitable<NostrWsConnection> open(std::string url) {
  auto conn = co_await NostrWsConnection::connect(url);
  if (!conn) throw std::runtime_error(conn.error().message());
  co_return std::move(*conn);
}

// GoogleTest builds a new fixture for each test, so every test has its own relay process and port,
// and a count such as the number of pongs starts afresh.
class RelayConnection : public ::testing::Test {
 protected:
  relay_test::FakeRelay relay;
};

asio::awaitable<std::vector<std::string>> ping_flow(std::string url) {
  auto conn = co_await open(url);
  std::vector<std::string> seen;
  {
    Value frame = test_frame({"ping", "p-1 payload"});
    (void)co_await conn.send_raw(frame);
  }
  // The ping arrives during this wait and is not returned as an event. What comes back is the
  // relay's notice about the pong it received.
  auto got8 = co_await conn.next_event(kLong);
  seen.push_back(describe(got8));
  {
    Value frame = test_frame({"pongs"});
    (void)co_await conn.send_raw(frame);
  }
  // The second notice carries the number of pongs, so a ping answered twice would show as 2.
  auto got9 = co_await conn.next_event(kLong);
  seen.push_back(describe(got9));
  co_return seen;
}

TEST_F(RelayConnection, PingIsAnsweredOnceWithItsPayloadWhileTheWaitGoesOn) {
  auto seen = run(ping_flow(relay.url()));
  EXPECT_EQ(seen, (std::vector<std::string>{"notice pong:p-1 payload", "notice pongs:1"}));
}

asio::awaitable<std::vector<std::string>> timeout_flow(std::string url) {
  auto conn = co_await open(url);
  std::vector<std::string> seen;
  {
    // The frame is due long after the 50 ms wait below, so the first read has to time out and the
    // second one collects it.
    Value frame = test_frame({"later", 1500, R"(["EOSE","late"])"});
    (void)co_await conn.send_raw(frame);
  }
  auto first = co_await conn.next_event(50ms);
  seen.push_back(describe(first));
  // Added only on an error, so a frame that came too early would also change the length of the
  // list.
  if (!first) seen.push_back(first.error().debug());
  auto got10 = co_await conn.next_event(kLong);
  seen.push_back(describe(got10));
  co_return seen;
}

TEST_F(RelayConnection, TimeoutLeavesTheConnectionUsableAndTheNextReadGetsTheFrame) {
  auto seen = run(timeout_flow(relay.url()));
  EXPECT_EQ(seen, (std::vector<std::string>{"error Timeout waiting for relay message", "Timeout", "eose late"}));
}

asio::awaitable<std::vector<std::string>> bad_frames_flow(std::string url) {
  auto conn = co_await open(url);
  std::vector<std::string> seen;
  // Five frames in one command: an object where an array is expected, a valid one, an empty array,
  // a name in the wrong case and another valid one.
  Value frame = test_frame({"send", R"({"a":1})", R"(["EOSE","x"])", "[]", R"(["event","e"])", R"(["EOSE","y"])"});
  (void)co_await conn.send_raw(frame);
  // The number of reads equals the number of frames sent; one more would wait out the whole of
  // kLong.
  for (int i = 0; i < 5; ++i) {
    auto got = co_await conn.next_event(kLong);
    std::string debug = got ? describe(got) : got.error().debug();
    // Keeps the error's kind and drops its details, as in "Json(...)" to "Json". Text without a
    // parenthesis, such as "eose x", stays whole because find() then gives npos.
    seen.push_back(debug.substr(0, debug.find('(')));
  }
  co_return seen;
}

TEST_F(RelayConnection, FramesThatAreNoRelayMessageFailAloneAndTheNextFrameReads) {
  auto seen = run(bad_frames_flow(relay.url()));
  EXPECT_EQ(seen, (std::vector<std::string>{"Json", "eose x", "UnexpectedMessage", "UnexpectedMessage", "eose y"}));
}

asio::awaitable<std::string> dropped_frames_flow(std::string url) {
  auto conn = co_await open(url);
  {
    Value frame = test_frame({"binary", "bin"});
    (void)co_await conn.send_raw(frame);
  }
  {
    Value frame = test_frame({"pong", "unasked"});
    (void)co_await conn.send_raw(frame);
  }
  {
    Value frame = test_frame({"send", R"(["NOTICE","after"])"});
    (void)co_await conn.send_raw(frame);
  }
  // Frames arrive in the order sent, so a binary or pong frame that was passed on would be
  // returned here ahead of the notice.
  auto got11 = co_await conn.next_event(kLong);
  co_return describe(got11);
}

TEST_F(RelayConnection, BinaryAndPongFramesAreDropped) {
  EXPECT_EQ(run(dropped_frames_flow(relay.url())), "notice after");
}

asio::awaitable<std::string> drip_flow(std::string url) {
  auto conn = co_await open(url);
  {
    Value frame = test_frame({"drip", 8, 300, R"(["EOSE","after drops"])"});
    (void)co_await conn.send_raw(frame);
  }
  // 2.7 s of dropped frames, none more than 0.3 s apart: each restarts the 1.5 s wait.
  auto got = co_await conn.next_event(1500ms);
  co_return describe(got);
}

// A single deadline for the whole read would expire at 1.5 s and give the timeout text instead of
// the EOSE, which comes after 2.7 s.
TEST_F(RelayConnection, DroppedFramesEachRestartTheReadTimeout) {
  EXPECT_EQ(run(drip_flow(relay.url())), "eose after drops");
}

asio::awaitable<std::vector<std::string>> end_flow(std::string url, std::string action) {
  auto conn = co_await open(url);
  {
    Value frame = test_frame({Value(action)});
    (void)co_await conn.send_raw(frame);
  }
  auto got = co_await conn.next_event(kLong);
  std::vector<std::string> seen{describe(got)};
  if (!got) seen.push_back(got.error().debug().substr(0, got.error().debug().find('(')));
  co_return seen;
}

// A close frame and a connection cut without one are different kinds. The text after "WebSocket
// error: " comes from the layer below, so only the prefix and the kind are compared.
TEST_F(RelayConnection, CloseFrameEndsTheConnectionAsClosedAndALostConnectionAsAWebSocketError) {
  EXPECT_EQ(run(end_flow(relay.url(), "close")),
            (std::vector<std::string>{"error Connection closed unexpectedly", "ConnectionClosed"}));
  auto dropped = run(end_flow(relay.url(), "terminate"));
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_TRUE(dropped[0].starts_with("error WebSocket error: ")) << dropped[0];
  EXPECT_EQ(dropped[1], "WebSocket");
}

asio::awaitable<std::string> send_flow(std::string url) {
  auto conn = co_await open(url);
  // Not a TEST command, so the relay reports the text it received. The empty objects and the "é"
  // show that the frame is written without spaces and without escaping non-ASCII characters.
  Value frame = Array{Value("x"), Value(Object{}), Value(Object{{"k", Array{1, "é"}}})};
  auto sent = co_await conn.send_raw(frame);
  if (!sent) co_return sent.error().message();
  auto got12 = co_await conn.next_event(kLong);
  co_return describe(got12);
}

TEST_F(RelayConnection, SendRawWritesOneCompactTextFrameAndLogsIt) {
  // Has to exist before run(), since the connect and send lines are logged while the flow is
  // running.
  base::log::Capture capture;
  EXPECT_EQ(run(send_flow(relay.url())), R"(notice received:["x",{},{"k":[1,"é"]}])");
  EXPECT_EQ(capture.find(R"(→ relay: ["x",{},{"k":[1,"é"]}])").size(), 1u);
  auto connected = capture.find("connected to relay at " + relay.url());
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(connected[0].level, base::log::Level::debug);
}

// Hands back the error where open() would throw, so the tests can look at its kind.
asio::awaitable<std::expected<NostrWsConnection, WsClientError>> connect_only(std::string url) {
  co_return co_await NostrWsConnection::connect(url);
}

TEST(RelayConnect, BadUrlsFailBeforeOrAtTheWebSocketLayer) {
  auto not_url = run(connect_only("not a url"));
  ASSERT_FALSE(not_url);
  EXPECT_EQ(not_url.error().kind(), Kind::Url);
  EXPECT_EQ(not_url.error().message(), "URL parse error: relative URL without a base");

  // This text is a well-formed URL, so it gets past the URL parser and the refusal has the
  // WebSocket kind instead of Url.
  auto http = run(connect_only("http://127.0.0.1:1/"));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().kind(), Kind::WebSocket);

  // A port nothing listens on.
  auto refused = run(connect_only("ws://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::WebSocket);
  EXPECT_TRUE(refused.error().message().starts_with("WebSocket error: ")) << refused.error().message();
}

}  // namespace
