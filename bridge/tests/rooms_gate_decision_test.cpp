// Decisions against a fake classifier on 127.0.0.1: each of the eleven reasons with its record,
// the thresholds, the warm-up, and the circuit breaker (opening, the single trial, closing, stale
// results and a trial dropped mid-call).
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/net/http_client.hpp"
#include "bridge/room_gate/gate.hpp"
#include "bridge/room_gate/request.hpp"
#include "tests/support/server.hpp"

namespace {

// The body defaults to empty for replies where just the status matters, such as the 204 to HEAD
// and the 503 of /flaky.
base::net::ServerResponse answer(unsigned status, std::string body = {}) {
  base::net::ServerResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}


namespace asio = boost::asio;
namespace rg = bridge::room_gate;
using base::json::Value;
using base::net::ServerRequest;
using base::net::ServerResponse;
using namespace std::chrono_literals;

// Throws on malformed text, so a broken fixture ends the test at once instead of dereferencing an
// empty result.
Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad fixture");
  return *v;
}

// The fake classifier: one path per behaviour; it counts requests and keeps the last one.
struct Classifier {
  // The handlers registered here capture `this`, so a Classifier must stay at one address and
  // outlive its server.
  Classifier() {
    // Builds a handler with a fixed reply. Status and body are captured by value because the
    // handler runs long after this constructor has returned.
    auto reply = [this](unsigned status, std::string body) {
      return [this, status, body](ServerRequest r) -> asio::awaitable<ServerResponse> {
        note(r);
        co_return answer(status, body);
      };
    };
    // The model name and the label_mass of 0.25 are read back from the record by the "score" case.
    server.route("POST", "/score", reply(200, R"({"model":"clf-2.1/x_y","answers":{"answer_now":0.95},"diagnostics":{"answer_now":{"label_mass":0.25}}})"));
    // Gives the probability in the other accepted shape, an object with `probabilities.yes`. At
    // 0.1 it lies under the 0.5 line of a user's message.
    server.route("POST", "/low", reply(200, R"({"answers":{"answer_now":{"probabilities":{"yes":0.1}}}})"));
    server.route("POST", "/http", reply(503, "busy"));
    // The text after the 70,000 spaces is valid JSON, so size is what sets this reply apart from a
    // readable one.
    server.route("POST", "/big", reply(200, std::string(70'000, ' ') + "{}"));
    server.route("POST", "/json", reply(200, "not json"));
    // A probability of 1.2 lies outside 0 to 1. The model name has a space and an exclamation
    // mark, and the record is expected to leave it out.
    server.route("POST", "/answer", reply(200, R"({"model":"bad model!","answers":{"answer_now":1.2}})"));
    // Replies after two seconds, well past the 400 ms request timeout of the test that uses it.
    server.route("POST", "/slow", [this](ServerRequest r) -> asio::awaitable<ServerResponse> {
      note(r);
      asio::steady_timer t(co_await asio::this_coro::executor, 2s);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return answer(200, R"({"answers":{"answer_now":0.9}})");
    });
    // Switchable: 503 until `healthy`, then a score; waits for `release` while `hold` is set.
    server.route("POST", "/flaky", [this](ServerRequest r) -> asio::awaitable<ServerResponse> {
      // Counted before the wait below, so a test can see that a call has arrived while its reply
      // is still withheld.
      note(r);
      // Waits on a short timer rather than blocking, so the server can go on serving other
      // requests while this one is held.
      while (hold.load()) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      // `healthy` is read after the hold ends, so a test may change it while the call is waiting.
      if (!healthy.load()) co_return answer(503);
      co_return answer(200, R"({"answers":{"answer_now":0.7}})");
    });
    for (const char* path : {"/score", "/low", "/http", "/big", "/json", "/answer", "/slow", "/flaky"}) {
      // HEAD requests are counted under their own key, which keeps the gate's warm-up out of the
      // POST counts.
      server.route("HEAD", path, [this](ServerRequest r) -> asio::awaitable<ServerResponse> {
        note(r);
        co_return answer(204);
      });
    }
  }
  void note(const ServerRequest& r) {
    std::lock_guard lock(mutex);
    // Keys are method, space and path, for example "POST /flaky".
    ++counts[r.method + " " + r.path];
    last = r;
  }
  int count(const std::string& key) {
    std::lock_guard lock(mutex);
    // The map's operator[] inserts a zero for an unknown key, so a path that was never called
    // reads as 0.
    return counts[key];
  }
  std::string url(std::string_view path) const { return server.url() + std::string(path); }

  std::mutex mutex;
  std::map<std::string, int> counts;
  ServerRequest last;
  std::atomic<bool> healthy{false};
  std::atomic<bool> hold{false};
  // Declared last so that it is destroyed first, while the mutex, counts and flags used by its
  // handlers still exist.
  base::net::Server server;
};

// Configures a gate through the same kind of name lookup as an environment. An API key is supplied
// on purpose: a request without Authorization then shows that the key was withheld, not that none
// was set.
std::shared_ptr<rg::Gate> gate_for(std::string url, rg::GateDurations durations = {}, std::string mode = "enforce") {
  std::map<std::string, std::string> env{{"VRELL_ACP_ROOM_ADMISSION_URL", std::move(url)},
                                         {"VRELL_ACP_ROOM_ADMISSION", std::move(mode)},
                                         {"VRELL_AGENTS_API_KEY", "never-sent"}};
  // The lookup owns a copy of `env`, so it doesn't depend on this function's locals after the
  // return.
  return rg::Gate::from_lookup(
      [env](std::string_view n) -> std::optional<std::string> {
        auto it = env.find(std::string(n));
        return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
      },
      durations);
}

// The sender is a user, which gives a line of 0.5. The ids, seq and epoch are compared with the
// logged record, so a change here must be matched in the expectations.
const char* kMessage = R"({"type":"roomMessage","sessionId":"s-1","messageId":"m-9","recipientAgentId":"bot-1",
  "sender":{"kind":"user","id":"u-1"},"seq":12,"epochId":"e-3","body":"Can you help?",
  "room":{"agents":[{"agentId":"bot-1","name":"Bot"}]}})";

// One decision as the driver runs it, with a fresh held list; the record it logged.
struct Outcome {
  rg::Asked asked;
  rg::Decision decision;
  std::vector<base::log::Record> records;
};

// Runs ask, settle and log_decision in that order, with the capture already open before the first
// of them. A null `held` means a list that lives for this decision alone.
asio::awaitable<Outcome> decide(std::shared_ptr<rg::Gate> gate, Value message, rg::Lines earlier, rg::Held* held) {
  Outcome out;
  base::log::Capture capture;
  out.asked = co_await gate->ask(message, earlier);
  rg::Held fresh;
  rg::Held& list = held ? *held : fresh;
  out.decision = rg::settle(out.asked, list, message);
  // The list size is taken after settle, so a message that was just held is included: an empty
  // list logs 1 once the message is put in.
  gate->log_decision(out.asked, out.decision.reason, message, "s-1", list.size(), out.decision.admit);
  out.records = capture.find("room admission");
  co_return out;
}

std::vector<std::string> names(const base::log::Record& r) {
  std::vector<std::string> out;
  for (const auto& f : r.fields) out.push_back(f.name);
  return out;
}

// The record's field order, compared as a whole for the trusted gate and as an ordered subset for
// the others. A field added to the record must be added here at the same position.
const std::vector<std::string> kAllFields{
    "event",    "mode",          "session",    "agent",         "message_id",     "seq",    "reason",
    "p",        "line",          "latency_ms", "http",          "label_mass",     "earlier", "request_url",
    "request_model", "method",   "authenticated", "response_model", "epoch",      "sender_kind", "state_form",
    "question_form", "held",     "admit",      "wording"};

// The record's present fields appear in the record's order.
bool in_order(const std::vector<std::string>& present) {
  // The position only moves forward. For event, seq, mode it goes to 0, then 5, and the search for
  // mode from 6 runs off the end, giving false. An unknown name fails the same way.
  std::size_t at = 0;
  for (const auto& name : present) {
    while (at < kAllFields.size() && kAllFields[at] != name) ++at;
    if (at == kAllFields.size()) return false;
    // Stepping past the match makes a repeated name fail as well.
    ++at;
  }
  return true;
}

// Each case gets its own gate, and with it its own breaker, so the failing cases can't add up to
// an open breaker that would skip later ones.
TEST(RoomGateDecision, EveryReasonAgainstTheFakeClassifier) {
  Classifier classifier;
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  struct Case {
    std::string name;
    std::string path;
    std::string message_patch;  // members set on the message
    bool full_held;
    std::string reason;
    bool admit;
    bool called;
    // Empty when no status was received: the call was not made, timed out or failed to connect.
    std::optional<unsigned> http;
  };
  // The gate fails open: a low score with room in the held list is the one case that isn't
  // admitted. "held" and "overflow" get the same 0.1 answer and differ just in whether the list is
  // full.
  const std::vector<Case> cases{
      {"score", "/score", "", false, "score", true, true, 200},
      {"held", "/low", "", false, "score", false, true, 200},
      {"overflow", "/low", "", true, "overflow", true, true, 200},
      {"kickoff", "/score", R"({"kickoff":true})", false, "kickoff", true, false, std::nullopt},
      {"state_size", "/score", "big", false, "state_size", true, false, std::nullopt},
      {"timeout", "/slow", "", false, "timeout", true, true, std::nullopt},
      {"transport", "", "", false, "transport", true, true, std::nullopt},
      {"http", "/http", "", false, "http", true, true, 503},
      {"response_size", "/big", "", false, "response_size", true, true, 200},
      {"json", "/json", "", false, "json", true, true, 200},
      {"answer", "/answer", "", false, "answer", true, true, 200},
  };
  for (const auto& c : cases) {
    rg::GateDurations durations;
    durations.request_timeout = 400ms;
    // An empty path stands for an endpoint that refuses the connection, which yields "transport".
    const std::string url = c.path.empty() ? "http://127.0.0.1:1/x" : classifier.url(c.path);
    auto gate = gate_for(url, durations);
    ASSERT_TRUE(gate) << c.name;
    Value message = parse(kMessage);
    // "big" is a marker, not JSON. It adds a 30,000 character purpose to the room, which makes the
    // gate give up before posting.
    if (c.message_patch == "big") {
      message.find("room")->as_object().set("brief", base::json::Object{{"purpose", std::string(30'000, 'p')}});
    } else if (!c.message_patch.empty()) {
      const Value patch = parse(c.message_patch);
      for (const auto& [k, v] : patch.as_object()) message.as_object().set(k, v);
    }
    rg::Held held;
    if (c.full_held) {
      // 256 entries fill the list, so settle can't hold the message and admits it as "overflow".
      for (int i = 0; i < 256; ++i) held.push_if_fits(parse("{}"));
    }
    // Several cases share /score and /low, so the check uses the difference from this count and
    // not the total.
    const int before = classifier.count("POST " + c.path);
    rg::Lines earlier{std::make_shared<const std::string>("From: user@u-1:\n> earlier")};
    auto out = runtime.block_on(decide(gate, message, earlier, &held));
    gate->close_idle();
    EXPECT_EQ(rg::reason_name(out.decision.reason), c.reason) << c.name;
    EXPECT_EQ(out.decision.admit, c.admit) << c.name;
    if (!c.path.empty()) {
      EXPECT_EQ(classifier.count("POST " + c.path) - before, c.called ? 1 : 0) << c.name;
    }
    // Asserted rather than expected, because the next line indexes the first record.
    ASSERT_EQ(out.records.size(), 1u) << c.name;
    const auto& r = out.records[0];
    EXPECT_EQ(r.level, base::log::Level::info);
    EXPECT_TRUE(in_order(names(r))) << c.name;
    EXPECT_EQ(r.field("reason")->render(), "\"" + c.reason + "\"") << c.name;
    EXPECT_EQ(r.field("admit")->render(), c.admit ? "true" : "false") << c.name;
    EXPECT_EQ(r.field("event")->render(), "\"decision\"");
    EXPECT_EQ(r.field("mode")->render(), "\"enforce\"");
    EXPECT_EQ(r.field("message_id")->render(), "\"m-9\"");
    EXPECT_EQ(r.field("seq")->render(), "12");
    EXPECT_EQ(r.field("epoch")->render(), "\"e-3\"");
    EXPECT_EQ(r.field("sender_kind")->render(), "\"user\"");
    EXPECT_EQ(r.field("line")->render(), "0.5");
    EXPECT_EQ(r.field("wording")->render(), "\"v4\"");
    // A loopback endpoint is untrusted: no key, no URL in the record.
    EXPECT_EQ(r.field("authenticated")->render(), "false") << c.name;
    EXPECT_EQ(r.field("request_url"), nullptr);
    // `method` appears exactly when a call was made. `earlier` follows the same rule: one line is
    // passed in each case, but it is logged as 0 if nothing was posted.
    EXPECT_EQ(r.field("method") != nullptr, c.called) << c.name;
    EXPECT_EQ(r.field("earlier")->render(), c.called ? "1" : "0") << c.name;
    EXPECT_EQ(r.field("http") ? std::optional<unsigned>(std::stoul(r.field("http")->render())) : std::nullopt, c.http)
        << c.name;
    // With the list sizes after settle, this is 1 for "held", 256 for "overflow" and 0 for the
    // rest.
    EXPECT_EQ(r.field("held")->render(), std::to_string(held.size())) << c.name;
    if (c.reason == "score" || c.reason == "overflow") {
      // "overflow" is a scored decision whose outcome was changed by the full list, so it keeps
      // its probability.
      EXPECT_TRUE(r.field("p"));
      if (c.name == "score") {
        EXPECT_EQ(r.field("label_mass")->render(), "0.25");
        EXPECT_EQ(r.field("response_model")->render(), "\"clf-2.1/x_y\"");
      }
    } else {
      EXPECT_EQ(r.field("p"), nullptr) << c.name;
    }
    if (c.name == "answer") {
      EXPECT_EQ(r.field("response_model"), nullptr);
    }
  }
  // The request as posted: JSON, no Authorization for an untrusted endpoint.
  EXPECT_EQ(classifier.last.headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(classifier.last.headers.get("Authorization"));
}

// The comparison includes the line itself: a user passes at 0.5 and not at 0.49, while an agent
// fails at 0.85 and passes at 0.9.
TEST(RoomGateDecision, ThresholdsOfAgentsAndUsers) {
  rg::Asked asked;
  asked.reason = rg::Reason::Score;
  struct Case {
    std::string kind;
    double p;
    bool admit;
  };
  for (const Case& c : std::vector<Case>{{"agent", 0.85, false}, {"user", 0.85, true}, {"agent", 0.9, true},
                                         {"user", 0.5, true}, {"user", 0.49, false}, {"system", 0.6, true}}) {
    Value message = parse(R"({"sender":{"kind":")" + c.kind + R"("}})");
    // The line is derived from the message and stored by hand, so settle can be tested without a
    // gate or a network call.
    asked.line = rg::threshold(message);
    asked.p = c.p;
    rg::Held held;
    EXPECT_EQ(rg::settle(asked, held, message).admit, c.admit) << c.kind << " " << c.p;
    // A message that isn't admitted must end up in the held list, once.
    EXPECT_EQ(held.size(), c.admit ? 0u : 1u);
  }
}

// `asked` is filled in by hand with each optional value present, so no request is made and no
// field has a reason to be left out.
TEST(RoomGateDecision, TheRecordOfATrustedGateHasAllTwentyFiveFields) {
  auto gate = rg::Gate::from_lookup([](std::string_view n) -> std::optional<std::string> {
    if (n == "VRELL_AGENTS_API_BASE") return "https://api.quellan.com/agents";
    if (n == "VRELL_AGENTS_API_KEY") return "k";
    if (n == "VRELL_ACP_ROOM_ADMISSION") return "shadow";
    return std::nullopt;
  });
  ASSERT_TRUE(gate);
  rg::Asked asked;
  asked.start = rg::Clock::now();
  asked.reason = rg::Reason::Score;
  asked.p = 0.75;
  asked.line = 0.9;
  asked.http = 200;
  asked.label_mass = 0.5;
  asked.earlier = 3;
  asked.request_model = "decision";
  asked.method = "POST";
  asked.authenticated = true;
  asked.response_model = "m";
  Value message = parse(kMessage);
  message.find("sender")->as_object().set("kind", "agent");
  base::log::Capture capture;
  // The values agree with each other: 0.75 is under the agent line of 0.9, hence admit is false.
  gate->log_decision(asked, rg::Reason::Score, message, "s-1", 2, false);
  auto records = capture.find("room admission");
  ASSERT_EQ(records.size(), 1u);
  // Whole lists are compared, so a missing, extra or moved field fails.
  EXPECT_EQ(names(records[0]), kAllFields);
  EXPECT_EQ(records[0].field("request_url")->render(), "\"https://api.quellan.com/v1/ordovin\"");
  EXPECT_EQ(records[0].field("mode")->render(), "\"shadow\"");
  // The key is searched for with its quotes, since the bare letter would match ordinary words in
  // the log.
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("\"k\""), std::string::npos) << line;
}

// ---------------------------------------------------------------- breaker

TEST(RoomBreaker, OpensAfterThreeFailuresAndForgetsFewer) {
  // The breaker takes its times as arguments, so minutes can pass here without sleeping.
  rg::Breaker b;
  const auto t0 = rg::Clock::now();
  // The argument is handed on as `ok`: fail(false) records a failure and fail(true) a success. The
  // assertion inside leaves just the lambda, not the test.
  auto fail = [&](bool ok) {
    auto g = b.admit(t0);
    ASSERT_TRUE(g);
    b.record(*g, ok, t0, 60s);
  };
  // The failure count goes 1, 2, back to 0 on the success, then 1, 2, so the breaker is still
  // closed after five results.
  fail(false);
  fail(false);
  fail(true);
  fail(false);
  fail(false);
  EXPECT_FALSE(b.open_until);
  EXPECT_EQ(b.failures, 2);
  base::log::Capture capture;
  fail(false);
  ASSERT_TRUE(b.open_until);
  EXPECT_EQ(b.generation, 1u);
  EXPECT_EQ(capture.find("room admission breaker opened").size(), 1u);
  // Within the period: skip; a stale failure of generation 0 changes nothing.
  EXPECT_FALSE(b.admit(t0 + 59s));
  // The generation rose to 1 on opening, so a result admitted under 0 is stale. It must neither
  // extend the period nor count as another opening.
  b.record(0, false, t0, 60s);
  EXPECT_EQ(b.generation, 1u);
  EXPECT_EQ(*b.open_until, t0 + 60s);
  // After it: one trial, every other decision skips; a failed trial reopens for another period.
  auto trial = b.admit(t0 + 61s);
  ASSERT_TRUE(trial);
  EXPECT_TRUE(b.probing);
  EXPECT_FALSE(b.admit(t0 + 61s));
  // The new period runs from the time of the result, not of the admission: 62 s plus 60 s gives
  // 122 s.
  b.record(*trial, false, t0 + 62s, 60s);
  EXPECT_EQ(b.failures, 3);
  EXPECT_EQ(*b.open_until, t0 + 122s);
  EXPECT_FALSE(b.probing);
  auto second = b.admit(t0 + 123s);
  ASSERT_TRUE(second);
  // A successful trial closes the breaker and clears the failures, so three new ones are needed to
  // open it again.
  b.record(*second, true, t0 + 123s, 60s);
  EXPECT_EQ(capture.find("room admission breaker closed").size(), 1u);
  EXPECT_FALSE(b.open_until);
  EXPECT_EQ(b.failures, 0);
}

TEST(RoomBreaker, ThroughTheGate) {
  Classifier classifier;
  rg::GateDurations durations;
  durations.breaker_open = 300ms;
  auto gate = gate_for(classifier.url("/flaky"), durations);
  ASSERT_TRUE(gate);
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  base::log::Capture capture;
  auto reason = [&](std::shared_ptr<rg::Gate> g) {
    return rg::reason_name(runtime.block_on(decide(g, parse(kMessage), {}, nullptr)).decision.reason);
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reason(gate), "http");
  EXPECT_EQ(capture.find("room admission breaker opened").size(), 1u);
  EXPECT_EQ(reason(gate), "breaker");
  // Still three: the decision that reported "breaker" sent nothing to the classifier.
  EXPECT_EQ(classifier.count("POST /flaky"), 3);
  // After the open period: one trial in flight while a concurrent decision skips.
  std::this_thread::sleep_for(350ms);
  classifier.healthy = true;
  // Set before the trial starts, so the trial stays in flight until the other decision has been
  // skipped.
  classifier.hold = true;
  auto both = runtime.block_on([](std::shared_ptr<rg::Gate> g, Classifier* c) -> asio::awaitable<std::pair<std::string, std::string>> {
    using namespace asio::experimental::awaitable_operators;
    auto trial = decide(g, parse(kMessage), {}, nullptr);
    // Gate and classifier are passed as parameters, not captured. The closure is a temporary that
    // is gone before the coroutine first runs, whereas parameters are kept in the coroutine's
    // frame.
    auto other = [](std::shared_ptr<rg::Gate> g, Classifier* c) -> asio::awaitable<std::string> {
      while (c->count("POST /flaky") < 4) co_await base::async::sleep(5ms);
      auto op = decide(g, parse(kMessage), {}, nullptr);
      auto skipped = co_await std::move(op);
      // Released only after the skip. If it came earlier, the trial could finish and close the
      // breaker first.
      c->hold = false;
      co_return std::string(rg::reason_name(skipped.decision.reason));
    }(g, c);
    // Awaitables start when awaited, so both begin here and run side by side until both are done.
    auto [a, b] = co_await (std::move(trial) && std::move(other));
    co_return std::pair<std::string, std::string>{std::string(rg::reason_name(a.decision.reason)), b};
  }(gate, &classifier));
  EXPECT_EQ(both.first, "score");
  EXPECT_EQ(both.second, "breaker");
  EXPECT_EQ(capture.find("room admission breaker closed").size(), 1u);
  EXPECT_EQ(reason(gate), "score");
  // Every decision went through one kept-alive connection (the warm-up's).
  EXPECT_EQ(classifier.count("HEAD /flaky"), 1);
  gate->close_idle();
}

TEST(RoomBreaker, ATrialDroppedMidCallCountsAsAFailure) {
  Classifier classifier;
  rg::GateDurations durations;
  durations.breaker_open = 100ms;
  auto gate = gate_for(classifier.url("/flaky"), durations);
  ASSERT_TRUE(gate);
  {
    base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    // Three 503 replies open the breaker, which makes it generation 1.
    for (int i = 0; i < 3; ++i) runtime.block_on(decide(gate, parse(kMessage), {}, nullptr));
    gate->close_idle();
  }
  std::this_thread::sleep_for(150ms);
  classifier.hold = true;
  {
    // The trial's task is dropped while its call waits for the classifier.
    asio::io_context io;
    // Runs on a local io_context that nobody drives to completion. Destroying it destroys the
    // suspended coroutine, so ask never resumes and the trial has to be reported while its frame
    // is torn down.
    asio::co_spawn(io, gate->ask(parse(kMessage), {}), asio::detached);
    while (classifier.count("POST /flaky") < 4) io.run_for(10ms);
    EXPECT_TRUE(gate->breaker().probing);
  }
  // Lets the abandoned request's handler leave its wait loop.
  classifier.hold = false;
  const rg::Breaker after = gate->breaker();
  EXPECT_FALSE(after.probing);
  // One for the first opening and one for the dropped trial, which reopened the breaker like a
  // failed one.
  EXPECT_EQ(after.generation, 2u);
  // The next period's trial is made again rather than skipped for ever.
  std::this_thread::sleep_for(150ms);
  classifier.healthy = true;
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // The breaker admits a trial again and the classifier answers 0.7, above the user's line. Had
  // `probing` stayed set, this would report "breaker".
  EXPECT_EQ(rg::reason_name(runtime.block_on(decide(gate, parse(kMessage), {}, nullptr)).decision.reason), "score");
  gate->close_idle();
}

}  // namespace
