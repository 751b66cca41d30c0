// The Socket Mode receiver against the fake Slack, with a stand-in chat core behind the inbox.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <future>
#include <thread>

#include "adapters/slack/socket.hpp"
#include "adapters/tests/slack_test_util.hpp"
#include "base/log/log.hpp"
#include "tests/support/chat_harness.hpp"

using adapters::core::Error;
using adapters::slack::SocketMode;
using tests::support::ChatHarness;
using tests::support::FakeSlack;
using tests::support::SocketStep;
using Kind = ChatHarness::Outcome::Kind;
using WsKind = base::net::WsEvent::Kind;
using namespace slack_test;
using namespace std::chrono_literals;

namespace {

// The mode is taken by value so that the coroutine frame owns it while the request is pending; a
// reference to a caller's temporary could dangle.
asio::awaitable<adapters::core::Result<std::string>> ticket_of(SocketMode mode) { co_return co_await mode.ticket(); }
asio::awaitable<adapters::core::Result<void>> run_mode(SocketMode mode, adapters::slack::Inbox inbox) {
  co_return co_await mode.run(std::move(inbox));
}

// A failure is thrown because GoogleTest's ASSERT macros work only in functions that return void.
// The token given here is the one that the ticket test later expects in the Authorization header.
SocketMode socket_mode(const adapters::slack::SlackAdapter& adapter) {
  auto mode = run(SocketMode::create(adapter, "xapp-token"));
  if (!mode) throw std::runtime_error(mode.error().display());
  return std::move(*mode);
}

// SocketMode::run on its own thread.
struct Running {
  // Declared first and so destroyed last, after the thread and the future that depend on it.
  asio::io_context io;
  std::future<adapters::core::Result<void>> result;
  std::thread thread;
  Running(SocketMode mode, adapters::slack::Inbox inbox) {
    // The coroutine must be queued before the thread starts, because io.run() returns at once when
    // there is no work, and the run would then never make progress.
    result = asio::co_spawn(io, run_mode(std::move(mode), std::move(inbox)), asio::use_future);
    // The thread holds `this`, so the object has to stay where it was built; the io_context member
    // already rules out copying.
    thread = std::thread([this] { io.run(); });
  }
  // The run's result, waiting at most `limit`.
  std::optional<adapters::core::Result<void>> finish(std::chrono::milliseconds limit = 20s) {
    // An empty optional means that the time ran out. Tests therefore check twice: the optional
    // shows that the run ended, and the result inside it shows whether it ended well.
    if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
    // get() uses up the future, so a result can be fetched only once per object. An exception that
    // left the coroutine is thrown again here.
    return result.get();
  }
  // Stopping comes first, since join would otherwise wait for a run that may never end, for
  // example after a failed ASSERT left the test early. Destroying a thread that is still joinable
  // would terminate the program.
  ~Running() {
    io.stop();
    thread.join();
  }
};

// The closing quote of ts is added here, so `extra` has to begin with a comma. The channel is a
// direct one, so these events need no mention to be taken.
std::string message_event(std::string_view ts, std::string_view extra = "") {
  return std::string(R"({"type":"message","user":"W1","text":"hi","channel":"D1","ts":")") + std::string(ts) + "\"" +
         std::string(extra) + "}";
}

// Only text frames are kept, in order of arrival, so a pong or a close frame does not disturb a
// comparison of acknowledgements.
std::vector<std::string> texts(const std::vector<tests::support::Received>& received) {
  std::vector<std::string> out;
  for (const auto& r : received)
    if (r.event.kind == WsKind::Text) out.push_back(r.event.data);
  return out;
}

}  // namespace

// The chat core and the adapter outlive any Running object in a test body, because locals are
// destroyed before the fixture, and its destructor has joined the thread by then.
class SlackSocket : public ::testing::Test {
 protected:
  FakeSlack fake;
  adapters::slack::SlackAdapter adapter = connected(fake);
  ChatHarness chat;
};

TEST_F(SlackSocket, CreateChecksTheBotInstallation) {
  struct Case {
    // Without a bots_info value the row queues no answer for that call, as in the row with the
    // blank token.
    std::string token;
    std::optional<std::string> bots_info;
    std::string error;
  };
  // The bot id, the user id and an explicit "deleted":false must all agree with the connected bot;
  // leaving out "deleted" counts as a mismatch and not as false. A missing app_id or a missing bot
  // object has its own error, since there is then nothing to compare.
  const Case cases[] = {
      {"  ", std::nullopt, "Slack app token is empty"},
      {"x", R"({"ok":true,"bot":{"id":"B2","user_id":"U1","deleted":false,"app_id":"A1"}})",
       "Slack bot installation identity mismatch"},
      {"x", R"({"ok":true,"bot":{"id":"B1","user_id":"U2","deleted":false,"app_id":"A1"}})",
       "Slack bot installation identity mismatch"},
      {"x", R"({"ok":true,"bot":{"id":"B1","user_id":"U1","deleted":true,"app_id":"A1"}})",
       "Slack bot installation identity mismatch"},
      {"x", R"({"ok":true,"bot":{"id":"B1","user_id":"U1","app_id":"A1"}})", "Slack bot installation identity mismatch"},
      {"x", R"({"ok":true,"bot":{"id":"B1","user_id":"U1","deleted":false}})", "Slack response missing required identifier"},
      {"x", R"({"ok":true})", "Slack response missing required identifier"},
      {"x", R"({"ok":false,"error":"bot_not_found"})", "Slack API request failed"},
  };
  for (const auto& c : cases) {
    if (c.bots_info) fake.reply("bots.info", FakeSlack::json(200, *c.bots_info));
    auto mode = run(SocketMode::create(adapter, c.token));
    ASSERT_FALSE(mode) << c.error;
    EXPECT_EQ(mode.error(), failed(c.error));
  }
  // The lookup asks for the adapter's own bot id, so the answer can be checked against it.
  EXPECT_EQ(fake.requests("bots.info").back().query, "bot=B1");
  auto good = run(SocketMode::create(adapter, "xapp"));
  ASSERT_TRUE(good);
  // The app id comes from the bots.info answer; the socket's hello is later compared with it.
  EXPECT_EQ(good->app_id(), "A1");

  // A second fake is needed because auth.test must already have its changed answer when
  // connected() runs. Connecting works without a bot_id; only creating the socket mode requires
  // one.
  FakeSlack no_bot;
  no_bot.always("auth.test", FakeSlack::json(200, R"({"ok":true,"team_id":"T1","user_id":"U1"})"));
  auto plain = connected(no_bot);
  EXPECT_EQ(run(SocketMode::create(plain, "xapp")).error(), failed("Slack auth.test did not identify a bot token"));
}

TEST_F(SlackSocket, TicketTrustAndAnswers) {
  auto mode = socket_mode(adapter);
  const std::string port = std::to_string(fake.port());
  struct Case {
    base::net::ServerResponse answer;
    std::optional<Error> error;  // nullopt: the URL is handed out
  };
  // The URL is spliced into the JSON without escaping, so it must not contain quotes or
  // backslashes.
  auto url = [](std::string u) { return FakeSlack::json(200, R"({"ok":true,"url":")" + u + R"("})"); };
  const Case cases[] = {
      {url("wss://wss-primary.slack.com/link/?ticket=1"), std::nullopt},
      {url("wss://wss-primary.slack.com:443/link"), std::nullopt},
      {url("ws://127.0.0.1:" + port + "/link"), std::nullopt},
      {url("wss://wss-primary.slack.com:8443/link"), failed("Untrusted Slack socket ticket URL")},
      {url("wss://slack.com/link"), failed("Untrusted Slack socket ticket URL")},
      {url("wss://evilslack.com/link"), failed("Untrusted Slack socket ticket URL")},
      {url("ws://wss-primary.slack.com/link"), failed("Untrusted Slack socket ticket URL")},
      {url("wss://u:p@wss-primary.slack.com/link"), failed("Untrusted Slack socket ticket URL")},
      {url("wss://wss-primary.slack.com/link#f"), failed("Untrusted Slack socket ticket URL")},
      {url("ws://[::1]:" + port + "/link"), failed("Untrusted Slack socket ticket URL")},
      {url("ws://localhost:" + port + "/link"), failed("Untrusted Slack socket ticket URL")},
      {url("::"), failed("Invalid Slack socket ticket URL")},
      {FakeSlack::json(200, R"({"ok":true})"), failed("Slack response missing required identifier")},
      {FakeSlack::json(200, "nope"), failed("Invalid Slack socket ticket response")},
      {FakeSlack::json(200, R"({"ok":false,"error":"missing_scope"})"), failed("Slack missing_scope for apps.connections.open")},
      {FakeSlack::json(200, R"({"ok":false,"error":"ratelimited"})"), Error::rate_limited(std::nullopt)},
      // A refused app token reads as the Web API reports one, so that the host knows to stop.
      {FakeSlack::json(200, R"({"ok":false,"error":"invalid_auth"})"), failed("Slack invalid_auth")},
      {FakeSlack::json(200, R"({"ok":false,"error":"not_allowed_token_type"})"), failed("Slack not_allowed_token_type")},
      {FakeSlack::json(401, ""), failed("Slack HTTP status 401")},
      {FakeSlack::json(200, R"({"ok":false,"error":"internal_error"})"), failed("Slack socket ticket request refused")},
      {FakeSlack::json(429, "", {{"Retry-After", "10"}}), Error::rate_limited(10s)},
      {FakeSlack::json(500, ""), failed("Slack socket ticket request refused")},
      {FakeSlack::json(200, std::string(65537, ' ')), failed("Slack socket ticket response too large")},
  };
  for (const auto& c : cases) {
    fake.reply("apps.connections.open", c.answer);
    auto got = run(ticket_of(mode));
    if (c.error) {
      ASSERT_FALSE(got) << c.answer.body;
      EXPECT_EQ(got.error(), *c.error) << c.answer.body.substr(0, 80) << ": " << got.error().debug();
    } else {
      ASSERT_TRUE(got) << c.answer.body << ": " << got.error().display();
    }
  }
  // A ticket answer of exactly 65,536 bytes is still read.
  std::string padded = R"({"ok":true,"url":"ws://127.0.0.1:)" + port + R"(/link"})";
  // JSON allows trailing spaces, so the padding changes only the size. Together with the
  // 65,537-byte row this pins the limit to the exact byte.
  padded.resize(65536, ' ');
  fake.reply("apps.connections.open", FakeSlack::json(200, padded));
  EXPECT_TRUE(run(ticket_of(mode)));
  auto asked = fake.requests("apps.connections.open").back();
  EXPECT_EQ(asked.method, "POST");
  EXPECT_EQ(asked.headers.get("Authorization"), "Bearer xapp-token");
}

TEST_F(SlackSocket, EventBecomesOneQueuedEventAndIsAcknowledged) {
  // The envelopes are a direct message, a mention in a channel, the first message again with the
  // same ts and event id, and a type that is not an event. All four must be acknowledged, but only
  // the first two may be queued.
  fake.script({SocketStep::send(FakeSlack::hello()), SocketStep::send(FakeSlack::event_envelope("e1", message_event("1.5"), "Ev1")),
               SocketStep::send(FakeSlack::event_envelope(
                   "e2", R"({"type":"app_mention","user":"W1","text":"yo","channel":"C1","channel_type":"channel","ts":"2.5"})",
                   "Ev2")),
               SocketStep::send(FakeSlack::event_envelope("e3", message_event("1.5"), "Ev1")),  // redelivered
               SocketStep::send(R"({"envelope_id":"e4","type":"slash_commands","payload":{}})"),
               SocketStep::await_received(4)});
  // The run starts only after the script is queued, so the first connection is sure to play it.
  Running running(socket_mode(adapter), chat.sender());
  ASSERT_TRUE(fake.wait_received(0, 4));
  EXPECT_EQ(texts(fake.received(0)), (std::vector<std::string>{R"({"envelope_id":"e1"})", R"({"envelope_id":"e2"})",
                                                               R"({"envelope_id":"e3"})", R"({"envelope_id":"e4"})"}));
  // An event is acknowledged only after it was handed over, so once the fourth answer has arrived
  // the queue can no longer change.
  auto queued = chat.queued();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].conversation, R"({"v":1,"team":"T1","bot":"U1","channel":"D1","root":null})");
  EXPECT_FALSE(queued[0].mention_required);
  EXPECT_EQ(queued[0].event_id, "Ev1");
  EXPECT_EQ(queued[0].message.text, "hi");
  // The mention is not in a thread, so its own ts, 2.5, becomes the root of the conversation.
  EXPECT_EQ(queued[1].conversation, R"({"v":1,"team":"T1","bot":"U1","channel":"C1","root":"2.5"})");
  EXPECT_TRUE(queued[1].mention_required);
  EXPECT_TRUE(queued[1].message.mentions_bot);
  EXPECT_EQ(chat.calls(), 3u);  // the redelivery was offered and dropped as a duplicate
  chat.stop();
  auto result = running.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

TEST_F(SlackSocket, FullLeavesTheEventUnacknowledgedAndReadingGoesOn) {
  // Only the first offer is answered with Full; the next one goes through as usual.
  chat.force_once(Kind::Full);
  fake.script({SocketStep::send(FakeSlack::hello()), SocketStep::send(FakeSlack::event_envelope("e1", message_event("1.5"), "Ev1")),
               SocketStep::ping(), SocketStep::send(FakeSlack::event_envelope("e2", message_event("2.5"), "Ev2")),
               SocketStep::await_received(2)});
  Running running(socket_mode(adapter), chat.sender());
  ASSERT_TRUE(fake.wait_received(0, 2));
  auto received = fake.received(0);
  // The pong is the first frame the fake receives, which shows both that e1 got no answer before
  // it and that the receiver went on reading after Full.
  EXPECT_EQ(received[0].event.kind, WsKind::Pong);  // the ping's pong went out
  EXPECT_EQ(texts(received), std::vector<std::string>{R"({"envelope_id":"e2"})"});  // e1 stays unacknowledged
  // Both events were offered, but the first was turned away, so two calls leave one queued event.
  EXPECT_EQ(chat.calls(), 2u);
  ASSERT_EQ(chat.queued().size(), 1u);
  EXPECT_EQ(chat.queued()[0].event_id, "Ev2");
  // The refused message must leave no trace in the duplicate table. If its key stayed there, a
  // later delivery of the same event would be dropped as already seen and the message would be
  // lost.
  EXPECT_FALSE(chat.table().contains(adapters::core::admission::MessageKey::scoped(
      "slack", R"({"v":1,"team":"T1","bot":"U1","channel":"D1","root":null})",
      R"({"conversation":{"v":1,"team":"T1","bot":"U1","channel":"D1","root":null},"ts":"1.5"})")));
  chat.stop();
  ASSERT_TRUE(running.finish());
}

TEST_F(SlackSocket, ClosedEndsTheRunWithSuccessWithoutAcknowledging) {
  // Every offer is answered with Closed, so the run must end on its own; the test never stops the
  // core.
  chat.force(Kind::Closed);
  fake.script({SocketStep::send(FakeSlack::hello()), SocketStep::send(FakeSlack::event_envelope("e1", message_event("1.5")))});
  Running running(socket_mode(adapter), chat.sender());
  auto result = running.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // Waiting for the end of the connection makes the list of received frames final, so that an
  // empty list really means no acknowledgement.
  ASSERT_TRUE(fake.wait_ended(0));
  EXPECT_TRUE(texts(fake.received(0)).empty());
  // A single connection shows that the run did not try to reconnect after Closed.
  EXPECT_EQ(fake.socket_connections(), 1u);
}

TEST_F(SlackSocket, StoppingCoreEndsAPendingReadOrBackOffAtOnce) {
  {
    // No script is queued, so the connection stays open and silent and the run is stopped while
    // waiting for a message. The inner block joins this thread before the second half starts.
    Running running(socket_mode(adapter), chat.sender());
    ASSERT_TRUE(fake.wait_socket_connections(1));
    chat.stop();
    auto result = running.finish();
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
  }
  ChatHarness second;
  auto slow = adapter.durations();
  // finish() waits at most 20 seconds, so with a unit of ten minutes it can succeed only if
  // stopping interrupts the wait.
  slow.backoff_unit = std::chrono::minutes(10);
  auto patient = connected(fake, slow);
  fake.script({SocketStep::drop()});
  Running running(socket_mode(patient), second.sender());
  // The fake counts connections over both runs, so the dropped one is the second, with index 1.
  ASSERT_TRUE(fake.wait_socket_connections(2));
  ASSERT_TRUE(fake.wait_ended(1));
  second.stop();  // the run now waits ten minutes before reconnecting
  auto result = running.finish();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  // A core that is already stopped is not even connected to.
  EXPECT_TRUE(run(run_mode(socket_mode(adapter), second.sender())).has_value());
  // The count is unchanged, so the last run ended well without opening a socket.
  EXPECT_EQ(fake.socket_connections(), 2u);
}

TEST_F(SlackSocket, DisconnectReasons) {
  auto slow = adapter.durations();
  slow.backoff_unit = std::chrono::minutes(10);  // a reconnect that waited would never come
  auto patient = connected(fake, slow);
  // A warning does not end the connection: the event sent after it is still queued and
  // acknowledged. Only then does refresh_requested ask for a new connection.
  fake.script({SocketStep::send(FakeSlack::hello()), SocketStep::send(R"({"type":"disconnect","reason":"warning"})"),
               SocketStep::send(FakeSlack::event_envelope("e1", message_event("1.5"))), SocketStep::await_received(1),
               SocketStep::send(R"({"type":"disconnect","reason":"refresh_requested"})")});
  // The second script is for the connection made after the refresh. Its link_disabled ends the
  // whole run with success.
  fake.script({SocketStep::send(FakeSlack::hello()), SocketStep::send(R"({"type":"disconnect","reason":"link_disabled"})")});
  Running running(socket_mode(patient), chat.sender());
  auto result = running.finish();
  ASSERT_TRUE(result);
  // The streamed text is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(*result) << result->error().display();
  // There are two connections: the refresh led to a new one at once, and link_disabled did not.
  EXPECT_EQ(fake.socket_connections(), 2u);
  EXPECT_EQ(texts(fake.received(0)), std::vector<std::string>{R"({"envelope_id":"e1"})"});
  EXPECT_EQ(chat.queued().size(), 1u);
}

TEST_F(SlackSocket, FailedConnectionsBackOffOneTwoFourFourAndHelloResets) {
  auto timed = adapter.durations();
  timed.backoff_unit = 500ms;
  auto adapter_timed = connected(fake, timed);
  // Four connections drop before any hello, which gives waits of 1, 2, 4 and 4 units. The fifth
  // says hello before it drops, so the next wait is 1 unit, and the sixth stays open. That makes
  // 12 units, or 6 seconds, in all.
  for (int i = 0; i < 4; ++i) fake.script({SocketStep::drop()});
  fake.script({SocketStep::send(FakeSlack::hello()), SocketStep::drop()});
  fake.script({SocketStep::send(FakeSlack::hello())});
  Running running(socket_mode(adapter_timed), chat.sender());
  ASSERT_TRUE(fake.wait_socket_connections(6, 60s));
  chat.stop();
  ASSERT_TRUE(running.finish());
  auto at = fake.connection_times();
  const int expected[] = {1, 2, 4, 4, 1};
  for (int i = 0; i < 5; ++i) {
    // Gap i lies between connections i and i + 1, so six connections give five gaps.
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(at[i + 1] - at[i]);
    // Only the lower bound is checked for each wait, because a busy machine can make a gap longer
    // but never shorter than the timer.
    EXPECT_GE(gap, expected[i] * timed.backoff_unit) << "wait " << i;
  }
  // After the hello the wait is one unit again, not four.
  EXPECT_LT(at[5] - at[4], 4 * timed.backoff_unit);
}

TEST_F(SlackSocket, RateLimitedTicketWaitsTheHintOrTheFloor) {
  // quick() sets a floor of 100 ms: hint 0 waits the floor, hint 1 waits a whole second.
  fake.reply("apps.connections.open", FakeSlack::json(429, "", {{"Retry-After", "0"}}));
  fake.reply("apps.connections.open", FakeSlack::json(429, "", {{"Retry-After", "1"}}));
  // The clock starts before the run does, so both waits fall inside the measured time.
  const auto start = std::chrono::steady_clock::now();
  Running running(socket_mode(adapter), chat.sender());
  ASSERT_TRUE(fake.wait_socket_connections(1));
  // The two refusals add up to 100 ms for the floor and 1000 ms for the hint, hence 1100 ms before
  // the first socket opens.
  EXPECT_GE(fake.connection_times()[0] - start, 1100ms);
  // Two requests were refused and the third was answered with a usable ticket, so no request was
  // repeated without need.
  EXPECT_EQ(fake.requests("apps.connections.open").size(), 3u);
  chat.stop();
  ASSERT_TRUE(running.finish());
}

TEST_F(SlackSocket, OversizedMessageEndsTheConnection) {
  // The message is one byte over 1 MiB. It is not JSON either, but reading it as an envelope would
  // end the whole run with an error; here only the connection ends.
  fake.script({SocketStep::send(FakeSlack::hello()), SocketStep::send(std::string(1024 * 1024 + 1, 'x'))});
  // The second connection shows that the run recovered and handles events as before.
  fake.script({SocketStep::send(FakeSlack::hello()), SocketStep::send(FakeSlack::event_envelope("e1", message_event("1.5"))),
               SocketStep::await_received(1)});
  Running running(socket_mode(adapter), chat.sender());
  ASSERT_TRUE(fake.wait_received(1, 1));
  EXPECT_TRUE(fake.wait_ended(0));
  EXPECT_EQ(texts(fake.received(1)), std::vector<std::string>{R"({"envelope_id":"e1"})"});
  chat.stop();
  ASSERT_TRUE(running.finish());
}

TEST_F(SlackSocket, DefiniteFailuresEndTheRunWithTheirText) {
  struct Case {
    std::vector<SocketStep> steps;
    std::string error;
  };
  // In each row the run must end with an error instead of reconnecting. The hello has to come
  // first and name the app id from bots.info, each later frame must be JSON, an event needs an
  // envelope_id, and its payload must be for the same app. The last row has an event without
  // authorizations: validate_authorizations accepts that when called directly, but the socket does
  // not.
  const Case cases[] = {
      {{SocketStep::send(FakeSlack::event_envelope("e1", message_event("1.5")))}, "Slack socket event arrived before hello"},
      {{SocketStep::send(FakeSlack::hello("A2"))}, "Slack socket app identity mismatch"},
      {{SocketStep::send(FakeSlack::hello()), SocketStep::send("{not json")}, "Invalid Slack socket envelope"},
      {{SocketStep::send(FakeSlack::hello()), SocketStep::send(R"({"type":"events_api","payload":{}})")},
       "Slack response missing required identifier"},
      {{SocketStep::send(FakeSlack::hello()),
        SocketStep::send(R"({"envelope_id":"e1","type":"events_api","payload":{"team_id":"T1","api_app_id":"A2"}})")},
       "Slack event installation mismatch"},
      {{SocketStep::send(FakeSlack::hello()),
        SocketStep::send(R"({"envelope_id":"e1","type":"events_api","payload":{"team_id":"T1","api_app_id":"A1",)"
                         R"("type":"event_callback","event":{"type":"message","channel":"D1","ts":"1"}}})")},
       "Slack event bot authorization missing"},
  };
  for (const auto& c : cases) {
    // Each row has its own fake and core, so its connection has index 0 and no frames from other
    // rows are counted.
    FakeSlack own;
    auto own_adapter = connected(own);
    own.script(c.steps);
    ChatHarness core;
    Running running(socket_mode(own_adapter), core.sender());
    // Nobody stops the core here, so a result within the limit means that the error itself ended
    // the run.
    auto result = running.finish();
    ASSERT_TRUE(result) << c.error;
    ASSERT_FALSE(*result) << c.error;
    EXPECT_EQ(result->error(), failed(c.error));
    EXPECT_TRUE(texts(own.received(0)).empty()) << c.error;  // errors are not acknowledged
  }
}

TEST_F(SlackSocket, MalformedEventIsAcknowledgedLoggedAndSkipped) {
  // The capture has to exist before the run starts, or an early warning could be missed.
  base::log::Capture capture;
  // The first bad envelope has an event without a channel, and the second has no event at all.
  // Both name the right team and app, so they count as faulty events and not as a wrong
  // installation, which would end the run. The good event after them shows that the connection
  // stays in use.
  fake.script({SocketStep::send(FakeSlack::hello()),
               SocketStep::send(FakeSlack::event_envelope("bad1", R"({"type":"message","user":"W1","ts":"1.5"})")),
               SocketStep::send(R"({"envelope_id":"bad2","type":"events_api","payload":{"team_id":"T1","api_app_id":"A1",)"
                                R"("type":"event_callback"}})"),
               SocketStep::send(FakeSlack::event_envelope("e3", message_event("3.5"), "Ev3")), SocketStep::await_received(3)});
  Running running(socket_mode(adapter), chat.sender());
  ASSERT_TRUE(fake.wait_received(0, 3));
  // The bad envelopes are acknowledged as well; Slack sends unacknowledged ones again, and these
  // would fail the same way each time.
  EXPECT_EQ(texts(fake.received(0)), (std::vector<std::string>{R"({"envelope_id":"bad1"})", R"({"envelope_id":"bad2"})",
                                                               R"({"envelope_id":"e3"})"}));
  ASSERT_EQ(chat.queued().size(), 1u);
  EXPECT_EQ(chat.queued()[0].event_id, "Ev3");
  auto warnings = capture.find("Malformed Slack event acknowledged and skipped");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].target, "vrell_acp::lifecycle");
  ASSERT_TRUE(warnings[0].field("envelope_id"));
  // Both sides are rendered by the log library, so the check does not depend on how it quotes
  // strings.
  EXPECT_EQ(warnings[0].field("envelope_id")->render(), base::log::Value("bad1").render());
  chat.stop();
  ASSERT_TRUE(running.finish());
}

TEST_F(SlackSocket, ThreadReplyUnderTheBotsThreadIsResolvedBeforeHandOver) {
  // The answer is set for any number of calls, so the count of one below reflects what the
  // receiver asked for and not what the fake had left.
  fake.always("conversations.replies", FakeSlack::json(200, R"({"ok":true,"messages":[{"ts":"1.5","user":"U1"}]})"));
  fake.script({SocketStep::send(FakeSlack::hello()),
               SocketStep::send(FakeSlack::event_envelope(
                   "e1", R"({"type":"message","user":"W1","text":"more","channel":"C1","ts":"2.5","thread_ts":"1.5"})")),
               SocketStep::await_received(1)});
  Running running(socket_mode(adapter), chat.sender());
  ASSERT_TRUE(fake.wait_received(0, 1));
  ASSERT_EQ(chat.queued().size(), 1u);
  // The flag is already set on the queued event, so the lookup was finished before the core
  // received it.
  EXPECT_TRUE(chat.queued()[0].message.replies_to_bot);
  EXPECT_EQ(fake.requests("conversations.replies").size(), 1u);
  chat.stop();
  ASSERT_TRUE(running.finish());
}

TEST(SlackTokenRefused, OnlyTheRefusalsOfATokenStopTheCaller) {
  // The decision rests on the error text alone, so rewording one of these errors elsewhere would
  // change whether the caller stops. The whole text must match: "Slack invalid_auth2" is no
  // refusal although it begins like one. Status 401 and 403 count, 404 does not, and neither do a
  // missing scope, a failed transport or a refused ticket request.
  const std::pair<std::string_view, bool> cases[] = {
      {"Slack invalid_auth", true},          {"Slack not_authed", true},
      {"Slack token_revoked", true},         {"Slack token_expired", true},
      {"Slack account_inactive", true},      {"Slack not_allowed_token_type", true},
      {"Slack HTTP status 401", true},       {"Slack HTTP status 403", true},
      {"Slack HTTP status 404", false},      {"Slack socket ticket request refused", false},
      {"Slack socket app identity mismatch", false}, {"Invalid Slack socket envelope", false},
      {"Slack missing_scope", false},        {"Slack invalid_auth2", false},
      {"transport (Unknown): Slack HTTP request failed", false},
  };
  for (const auto& [text, refused] : cases) EXPECT_EQ(adapters::slack::token_refused(text), refused) << text;
}
