// The worker pool: its settings, capacity accounting, and real SDK agents as worker children.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "bridge/tests/test_support.hpp"
#include "bridge/backend/era_link.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/local/hub.hpp"
#include "bridge/pool/workers.hpp"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
namespace w = bridge::pool;

using bridge::test::parse;

// ------------------------------------------------------------------ settings

struct SettingsCase {
  // A name missing here stands for an unset variable, which is different from one set to an empty
  // text: the first takes the default, the second is an error.
  std::map<std::string, std::string> env;
  std::string error;  // empty: accepted
  // Also the expected defaults when nothing is set. Cases with an error leave them unread.
  std::uint64_t max = 3, active = 2, idle = 300;
};

// The maximum must be at least 1, while the other two settings accept 0. A leading plus sign is
// accepted, and 9 active workers with a maximum of 3 pass unchanged. When two settings are bad,
// the maximum is the one reported.
TEST(WorkersSettings, TableOfValuesAndErrors) {
  const std::string max_err = "VRELL_ACP_MAX_WORKERS must be a positive integer";
  const std::vector<SettingsCase> cases = {
      {{}, "", 3, 2, 300},
      {{{"VRELL_ACP_MAX_WORKERS", "+4"}}, "", 4, 2, 300},
      {{{"VRELL_ACP_MAX_WORKERS", "0"}}, max_err},
      {{{"VRELL_ACP_MAX_WORKERS", ""}}, max_err},
      {{{"VRELL_ACP_MAX_WORKERS", "-1"}}, max_err},
      {{{"VRELL_ACP_MAX_WORKERS", "abc"}}, max_err},
      {{{"VRELL_ACP_ACTIVE_WORKERS", "0"}, {"VRELL_ACP_IDLE_TIMEOUT", "0"}}, "", 3, 0, 0},
      {{{"VRELL_ACP_ACTIVE_WORKERS", "9"}}, "", 3, 9, 300},
      {{{"VRELL_ACP_ACTIVE_WORKERS", "x"}}, "VRELL_ACP_ACTIVE_WORKERS must be a nonnegative integer"},
      {{{"VRELL_ACP_IDLE_TIMEOUT", ""}}, "VRELL_ACP_IDLE_TIMEOUT must be a nonnegative integer"},
      {{{"VRELL_ACP_IDLE_TIMEOUT", "+15"}}, "", 3, 2, 15},
      {{{"VRELL_ACP_MAX_WORKERS", "bad"}, {"VRELL_ACP_ACTIVE_WORKERS", "bad"}}, max_err},
  };
  for (const auto& c : cases) {
    // The settings are read through a lookup function, so the cases need not change the
    // environment of the test process.
    auto s = w::Settings::from_env([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(s->max, c.max);
      EXPECT_EQ(s->active, c.active);
      EXPECT_EQ(s->idle_timeout.count(), static_cast<long>(c.idle));
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // Text that does not parse carries the parse error as its cause; 0 has none.
  auto bad = w::Settings::from_env([](std::string_view n) -> std::optional<std::string> {
    return n == "VRELL_ACP_MAX_WORKERS" ? std::optional<std::string>("abc") : std::nullopt;
  });
  ASSERT_FALSE(bad);
  // The message is the same for "abc" and for "0", so the cause is what separates a text that is
  // no number from a number out of range.
  EXPECT_NE(bad.error().cause(), nullptr);
}

// ------------------------------------------------------------------ launch template

TEST(WorkersTemplate, SessionVariableIsSetOrRemoved) {
  ::setenv("VRELL_SESSION_ID", "inherited", 1);
  base::process::Command cmd("agent");
  // Sets the same variable twice: the later value has to replace the earlier one.
  cmd.arg("--x").set_env("A", "1").set_env("A", "2");
  cmd.cwd = "/tmp";
  auto t = w::process::Template::from_command(cmd);
  ASSERT_TRUE(t);
  // Returns the first match, so an older value left in front of the new one would be found and
  // fail the check.
  auto value_of = [](const base::process::Command& c, const std::string& name) -> std::optional<std::string> {
    for (const auto& [k, v] : c.env) {
      if (k == name) return v;
    }
    return std::nullopt;
  };
  auto without = t->command(std::nullopt);
  // The command carries its whole environment in env and inherits nothing, so leaving the session
  // variable out of the list is enough to remove it, even though this process has it set to
  // "inherited".
  EXPECT_FALSE(without.inherit_env);
  EXPECT_EQ(value_of(without, "VRELL_SESSION_ID"), std::nullopt);
  EXPECT_EQ(value_of(without, "A"), "2");
  EXPECT_EQ(without.args, std::vector<std::string>{"--x"});
  EXPECT_EQ(without.cwd, "/tmp");
  // With a session the variable takes that session's id, not the value this process had.
  EXPECT_EQ(value_of(t->command(std::string("s-1")), "VRELL_SESSION_ID"), "s-1");
  ::unsetenv("VRELL_SESSION_ID");

  // The byte 0xff cannot occur in UTF-8, so this program name is refused when the template is
  // made, before anything is launched.
  base::process::Command bad("agent\xff");
  auto refused = w::process::Template::from_command(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "agent command and its arguments must be UTF-8");
}

// ------------------------------------------------------------------ capacity

template <class T>
T block(boost::asio::awaitable<T> body) {
  // Each call has a runtime of its own, which ends when the body has returned. Objects needed
  // afterwards must live outside the body, as the capacity in the idle timeout test does.
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  return runtime.block_on(std::move(body));
}

TEST(WorkersCapacity, FullPoolTextAndEnvelope) {
  w::CapacityFull full{3, 3};
  EXPECT_EQ(full.message(), "All worker slots are occupied (3/3). Try again shortly.");
  EXPECT_EQ(base::json::write_compact(full.frame(Value("r1"))),
            R"({"type":"sessionStartupError","requestId":"r1","error":{"code":"unavailable","message":"All worker slots are occupied (3/3). Try again shortly."}})");
  // The counts are recovered from an error even after context was wrapped around it, so a caller
  // can still build the start-up error envelope.
  auto found = w::capacity_full(full.error().context("outer"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->occupied, 3u);
  // The wording alone is not enough: "x" is no count, so this is treated as any other error.
  EXPECT_FALSE(w::capacity_full(base::Error("All worker slots are occupied (x/3). Try again shortly.")));
}

// With at most 3 workers, 2 kept active and a time-out of 0, an idle slot is old enough at once.
// That leaves the number of idle slots and their order of last use to decide what is retired.
TEST(WorkersCapacity, RetiresLeastRecentlyUsedBeyondActiveAfterTimeout) {
  block([]() -> boost::asio::awaitable<int> {
    w::Capacity cap(w::Settings{3, 2, std::chrono::seconds(0)});
    std::vector<std::shared_ptr<w::Slot>> slots;
    for (int i = 0; i < 3; ++i) {
      auto got = co_await cap.acquire();
      EXPECT_TRUE(got);
      slots.push_back(got->first);  // the work is dropped here: the slot is idle
      // Spaces the last uses apart, so that slots 0, 1 and 2 have distinct times in that order.
      co_await base::async::sleep(5ms);
    }
    // Two idle and one busy: the timer keeps `active` idle workers.
    auto busy = slots[0]->work();
    EXPECT_TRUE(cap.retire_idle(true).empty());
    busy->reset();
    // Three idle: only the least recently used one goes (slot 0 was used last just now).
    auto retired = cap.retire_idle(true);
    // Three idle less two kept gives one to retire. The order by last use is now 1, 2, 0, so it
    // has to be slot 1.
    EXPECT_EQ(retired.size(), 1u);
    if (!retired.empty()) {
      EXPECT_EQ(retired[0], slots[1]);
    }
    EXPECT_TRUE(slots[1]->retire_raised());
    // A retiring slot refuses work and keeps its count.
    auto refused = slots[1]->work();
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "native worker retiring");
    }
    EXPECT_EQ(slots[1]->activity().in_flight, 0u);
    // A full pool whose remaining idle slots are wanted now: one goes at once, whatever `active` says.
    EXPECT_EQ(cap.retire_idle(false).size(), 1u);
    co_return 0;
  }());
}

// No idle worker is to be kept, so the one-hour time-out is all that holds the slot back from the
// timer. A caller that needs room passes false and is not bound by it.
TEST(WorkersCapacity, IdleTimeoutIsHonoured) {
  w::Capacity cap(w::Settings{3, 0, std::chrono::seconds(3600)});
  block([](w::Capacity& c) -> boost::asio::awaitable<int> {
    auto got = co_await c.acquire();
    EXPECT_TRUE(got);
    co_return 0;
  }(cap));
  EXPECT_TRUE(cap.retire_idle(true).empty());
  EXPECT_EQ(cap.retire_idle(false).size(), 1u);
}

TEST(WorkersCapacity, ConcurrentAcquiresOnANonFullPoolBothSucceed) {
  // While one acquire holds the permit waiting for a reap, another acquire on a pool that has a
  // free slot again must not be refused as full.
  block([]() -> boost::asio::awaitable<int> {
    auto cap = std::make_shared<w::Capacity>(w::Settings{2, 2, std::chrono::seconds(300)});
    auto a = co_await cap->acquire();
    auto b = co_await cap->acquire();
    EXPECT_TRUE(a && b);
    // Keeps the slot in hand while its work is released below: slot_a becomes idle and can be
    // retired to make room, while b stays busy.
    auto slot_a = a->first;
    a->second.reset();
    auto ex = co_await boost::asio::this_coro::executor;
    // The spawned coroutine stores its result here when it finishes. Sharing the cell and the
    // capacity keeps both alive for it, whichever side ends first.
    auto first = std::make_shared<std::optional<base::Result<std::pair<std::shared_ptr<w::Slot>, w::Work>>>>();
    // This acquire finds the pool full, retires the idle slot_a and then waits until that child is
    // reaped. The loop below watches for the retirement to know that the wait has begun.
    boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<w::Capacity> c,
           std::shared_ptr<std::optional<base::Result<std::pair<std::shared_ptr<w::Slot>, w::Work>>>> out)
            -> boost::asio::awaitable<void> { out->emplace(co_await c->acquire()); }(cap, first),
        boost::asio::detached);
    while (!slot_a->retire_raised()) co_await base::async::sleep(1ms);
    // The full pool refuses at once, reporting the occupancy.
    auto refused = co_await cap->acquire();
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "All worker slots are occupied (2/2). Try again shortly.");
    }
    // Another child ends meanwhile: its slot is free for a second acquire without waiting.
    b->second.reset();
    // The count falls from 2 to 1 while the first acquire is still waiting. The next one must see
    // the free place and not queue behind that wait, nor be refused.
    cap->reaped(b->first);
    auto second = co_await cap->acquire();
    EXPECT_TRUE(second) << (second ? "" : second.error().message());
    // Only now is the slot reaped that the first acquire waits for, so it can finish.
    cap->reaped(slot_a);
    while (!first->has_value()) co_await base::async::sleep(1ms);
    EXPECT_TRUE(**first);
    // Two children were reaped and two acquires succeeded, so the count is back at the maximum and
    // not above it.
    EXPECT_EQ(cap->live(), 2u);
    co_return 0;
  }());
}

// The limit is 80 characters, not bytes: an "é" takes two bytes in UTF-8, so 81 of them are 162
// bytes and have to come back as 80 whole letters and an ellipsis. Exactly 80 characters get no
// ellipsis.
TEST(WorkersCapacity, FramePreviewCountsCharacters) {
  const std::string eighty(80, 'a');
  EXPECT_EQ(w::frame_preview(eighty), eighty);
  EXPECT_EQ(w::frame_preview(eighty + "b"), eighty + "…");
  std::string wide;
  for (int i = 0; i < 81; ++i) wide += "é";
  std::string expected;
  for (int i = 0; i < 80; ++i) expected += "é";
  EXPECT_EQ(w::frame_preview(wide), expected + "…");
}

// ------------------------------------------------------------------ real agents

// Directories are named "workers-<name>-<pid>".
struct Harness : bridge::test::WorkerAgents {
  explicit Harness(const std::string& name) : WorkerAgents("workers-" + name) {}
};

using OutputRx = base::async::mpsc::Receiver<w::ChildOutput>;

boost::asio::awaitable<w::ChildOutput> next_item(OutputRx& rx) {
  // Two things can go wrong and both throw: the outer value is missing after 60 seconds, the inner
  // one when the channel has closed. Throwing ends the test body at once instead of leaving it
  // waiting.
  auto item = co_await base::async::timeout(60s, rx.recv());
  if (!item || !*item) throw std::runtime_error("no output from the pool");
  co_return std::move(**item);
}

// Keeps only the parsed text. Tests that care about an item's broker, its may_ask flag or its
// exact spelling use next_item.
boost::asio::awaitable<Value> next_output(OutputRx& rx) {
  auto item = co_await next_item(rx);
  co_return parse(item.text);
}

// Routes a caller frame as the link does: batch check, one route per request, one write.
boost::asio::awaitable<base::Result<w::WorkerPtr>> submit(std::shared_ptr<w::Workers> pool, std::string_view view) {
  // The coroutine is suspended several times before the text is written, so it keeps its own copy
  // instead of relying on the caller's view.
  const std::string text(view);
  Value frame = parse(text);
  // The whole batch is checked before any entry is routed. Routing first could spawn or register
  // for the early entries of a batch that is then refused.
  auto checked = pool->check_batch(frame);
  if (!checked) co_return std::unexpected(checked.error());
  w::WorkerPtr target;
  // Points into frame, which must not be changed or moved while the entries are routed.
  std::vector<const Value*> entries;
  if (frame.is_array()) {
    for (auto& e : frame.as_array()) entries.push_back(&e);
  } else {
    entries.push_back(&frame);
  }
  for (const Value* e : entries) {
    // An entry without a method is an answer and has no route. A frame made up of answers alone
    // would leave target null, so callers here send at least one request.
    if (!e->find("method")) continue;
    auto routed = co_await pool->route(*e, true);
    if (!routed) co_return routed;
    target = *routed;
  }
  // Between routing and writing, the requests are registered although the agent has not seen them.
  // The guard drops those that the written text does not hold, so a failed write leaves nothing
  // pending.
  auto guard = pool->unsent(target, frame);
  auto written = co_await guard.write(text);
  if (!written) co_return std::unexpected(written.error());
  co_return target;
}

// request_id and source are put in as raw JSON: "1" gives the number 1, and a string needs its own
// quotes, as in "\"other\"". An empty native gives null, meaning that the backend session has no
// native one yet.
std::string setup_envelope(const std::string& request_id, const std::string& session,
                            const std::string& native = "", const std::string& source = "\"s\"") {
  std::string n = native.empty() ? "null" : "\"" + native + "\"";
  return R"({"type":"sessionSetup","requestId":)" + request_id +
         R"(,"connectionId":"11111111-1111-4111-8111-111111111111","sessionId":")" + session +
         R"(","nativeSessionId":)" + n + R"(,"source":)" + source + "}";
}

constexpr const char* kS1 = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kS2 = "aaaaaaaa-0000-4000-8000-000000000002";

// Sets a session up the way the link does: the set-up record, the routed session/new (which spawns
// the worker), the worker's initialize exchange, then the session/new itself.
// `capabilities`: the client capabilities of the initialize written to the agent as it is.
boost::asio::awaitable<w::WorkerPtr> start_session(std::shared_ptr<w::Workers> pool, OutputRx& rx,
                                                   const char* session_text, int id,
                                                   const char* capabilities = "{}") {
  const std::string session(session_text);
  // The record has to come first: routing a session/new whose id has none is refused with "Backend
  // session context required before execution". Both carry the same number as their id.
  EXPECT_TRUE(pool->receive_setup(parse(setup_envelope(std::to_string(id), session))));
  std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                     R"(,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})";
  Value frame = parse(text);
  // Starts the worker and registers the session/new, but writes nothing to the agent. That leaves
  // room for the initialize, which the agent has to see first.
  auto worker = co_await pool->route(frame, true);
  EXPECT_TRUE(worker) << (worker ? "" : worker.error().message());
  // Callers check for null, because a failed expectation in here does not stop the test body.
  if (!worker) co_return nullptr;
  Value init = parse(R"({"jsonrpc":"2.0","id":"init-)" + session +
                     R"(","method":"initialize","params":{"protocolVersion":1,"clientCapabilities":)" +
                     std::string(capabilities) + "}}");
  // The worker is already known, so the initialize is registered on it directly and needs no route
  // or set-up record.
  pool->register_request(*worker, init, false);
  const std::string init_text = base::json::write_compact(init);
  auto written = co_await (*worker)->write(init_text);
  EXPECT_TRUE(written);
  // Takes the next item from the shared channel, so no other worker may be producing output while
  // a session is being started.
  Value init_answer = co_await next_output(rx);
  EXPECT_TRUE(init_answer.find("result")) << base::json::write_compact(init_answer);
  // Covers the session/new registered by the route above, now that its text is about to be
  // written.
  auto guard = pool->unsent(*worker, frame);
  auto sent = co_await guard.write(text);
  EXPECT_TRUE(sent);
  Value answer = co_await next_output(rx);
  const Value* result = answer.find("result");
  EXPECT_TRUE(result && result->find("sessionId")) << base::json::write_compact(answer);
  if (result && result->find("sessionId")) {
    // The agent names its native session after the backend session, which is why the tests can
    // build native ids as "native-" plus the session id instead of passing them around.
    EXPECT_EQ(result->find("sessionId")->as_string(), std::string("native-") + session);
  }
  co_return *worker;
}

TEST(WorkersPool, SetupPromptSnapshotAndReuse) {
  Harness h("reuse");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx) -> boost::asio::awaitable<void> {
    auto worker = co_await start_session(pool, rx, kS1, 1);
    CO_ASSERT(worker);
    EXPECT_EQ(worker->ordinal(), 1u);
    // A fixed value catches a change in how the fingerprint is computed. The later checks compare
    // digest() with what digest() sent and could not notice that.
    EXPECT_EQ(pool->sessions().digest(kS1), "baec7c64166e38055750c2b2cc81af5f187a8355");
    // A prompt by native session: the update, the answer, then the session snapshot.
    std::string native = std::string("native-") + kS1;
    const std::string sent_text = R"({"jsonrpc":"2.0","id":"p1","method":"session/prompt","params":{"sessionId":")" +
                                          native + R"(","prompt":[{"type":"text","text":"hi"}]}})";
    auto sent = co_await submit(pool, sent_text);
    EXPECT_TRUE(sent);
    Value update = co_await next_output(rx);
    EXPECT_EQ(update.find("method")->as_string(), "session/update");
    Value answer = co_await next_output(rx);
    EXPECT_EQ(answer.find("id")->as_string(), "p1");
    auto snapshot_item = co_await next_item(rx);
    // The snapshot is an envelope made by the pool, not an agent frame, so it cannot be a
    // permission ask and is marked as such.
    EXPECT_FALSE(snapshot_item.may_ask);
    // The envelope's text as a compact writer gives it, members in this order.
    EXPECT_EQ(snapshot_item.text, base::json::write_compact(Value(base::json::Object{
                                      {"type", "sessionSnapshot"},
                                      {"sessionId", kS1},
                                      {"fingerprint", *pool->sessions().digest(kS1)}})));
    Value snapshot = parse(snapshot_item.text);
    EXPECT_EQ(snapshot.find("type")->as_string(), "sessionSnapshot");
    EXPECT_EQ(snapshot.find("sessionId")->as_string(), kS1);
    EXPECT_TRUE(snapshot.find("fingerprint")->is_string());
    EXPECT_EQ(snapshot.find("fingerprint")->as_string(), *pool->sessions().digest(kS1));
    // A second connection loading the same native session reuses the worker: no new process.
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("2", kS1, native))));
    const Value again_frame = parse(R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"sessionId":")" + native + R"(","cwd":"/","mcpServers":[]}})");
    auto again = co_await pool->route(again_frame, true);
    // The load is only routed and not written to the agent, so no output has to be read for it.
    // The same worker pointer shows that the binding was found.
    EXPECT_TRUE(again && *again == worker);
    // Another source, a replayed session/new, and a collision are refused by name.
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("3", kS1, native, "\"other\""))));
    const Value conflict_frame = parse(R"({"jsonrpc":"2.0","id":3,"method":"session/load","params":{"sessionId":")" + native + R"("}})");
    auto conflict = co_await pool->route(conflict_frame, true);
    EXPECT_FALSE(conflict);
    if (!conflict) {
      EXPECT_EQ(conflict.error().message(), "session source conflict");
    }
    // This record has no native session and so asks for a new one, but the session already got its
    // conversation. Repeating the creation could make a second one.
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("4", kS1))));
    const Value replay_frame = parse(R"({"jsonrpc":"2.0","id":4,"method":"session/new","params":{}})");
    auto replay = co_await pool->route(replay_frame, true);
    EXPECT_FALSE(replay);
    if (!replay) {
      EXPECT_EQ(replay.error().message(), "conversation creation already attempted; do not replay session/new");
    }
    // The reverse conflict: another backend session claims a native session that is bound to the
    // first.
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("5", kS2, native))));
    const Value collision_frame = parse(R"({"jsonrpc":"2.0","id":5,"method":"session/load","params":{"sessionId":")" + native + R"("}})");
    auto collision = co_await pool->route(collision_frame, true);
    EXPECT_FALSE(collision);
    if (!collision) {
      EXPECT_EQ(collision.error().message(), "native binding collision");
    }
    pool->shutdown();
  }(*pool, rx));
  auto lines = h.lines();
  // One session/new line shows that the refused replay did not reach an agent.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("session/new ") + kS1), 1);
}

// Agent frames nobody changes reach the link exactly as the agent spelled them, whether or not
// something (here the session fingerprint, for the open turn's update) read them on the way.
TEST(WorkersPool, UnchangedAgentFramesGoOnAsWritten) {
  Harness h("raw");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx) -> boost::asio::awaitable<void> {
    auto worker = co_await start_session(pool, rx, kS1, 1);
    CO_ASSERT(worker);
    const std::string native = std::string("native-") + kS1;
    // The text "task:raw" makes the test agent send frames with unusual but valid spelling, which
    // the expected texts below repeat character by character.
    const std::string prompt = R"({"jsonrpc":"2.0","id":"p1","method":"session/prompt","params":{"sessionId":")" + native +
                               R"(","prompt":[{"type":"text","text":"task:raw"}]}})";
    auto sent = co_await submit(pool, prompt);
    EXPECT_TRUE(sent);
    const std::string update = R"({"jsonrpc":"2.0", "method":"session/update","params":{"sessionId":")" + native +
                               R"(","update":{"sessionUpdate":"agent_message_chunk","messageId":"w","content":{"type":"text","text":"caf\u00e9 \/ raw"}}}})";
    EXPECT_EQ((co_await next_item(rx)).text, update);
    // Names a session that no worker holds, and has spaces inside its braces and the number 1.50:
    // this frame too must pass without being rewritten.
    EXPECT_EQ((co_await next_item(rx)).text, R"({ "jsonrpc":"2.0","method":"x/note","params":{"sessionId":"elsewhere","n":1.50} })");
    Value answer = co_await next_output(rx);
    EXPECT_EQ(answer.find("id")->as_string(), "p1");
    Value snapshot = co_await next_output(rx);
    EXPECT_EQ(snapshot.find("type")->as_string(), "sessionSnapshot");
    // The snapshot shows that the update really was read for the fingerprint, so passing it on
    // unchanged was not just a matter of ignoring it.
    EXPECT_TRUE(snapshot.find("fingerprint")->is_string());
    pool->shutdown();
  }(*pool, rx));
}

// A routed frame's requests stay registered only when the text written to the agent holds them
// as requests, whatever the spelling of their ids; a text that is no JSON writes none of them.
TEST(WorkersPool, UnsentRequestsDropWhatTheWrittenTextLacks) {
  Harness h("unsent");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx) -> boost::asio::awaitable<void> {
    auto worker = co_await start_session(pool, rx, kS1, 1);
    CO_ASSERT(worker);
    const std::string native = std::string("native-") + kS1;
    // Puts the id in as raw JSON, so a case can choose its spelling. The task keeps the requests
    // unanswered, so that no completion changes the counts while they are compared.
    auto hang = [&](std::string_view id) {
      return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":"session/prompt","params":{"sessionId":")" +
             native + R"(","prompt":[{"type":"text","text":"task:hang"}]}})";
    };
    struct Case {
      std::string frame;    // registered, then guarded
      std::string written;  // what reaches the agent
      bool writes;
      std::size_t kept;     // requests of the frame still pending afterwards
    };
    const std::vector<Case> cases = {
        {"[" + hang(R"("a")") + "," + hang("2") + "," + hang("3") + "]",
         "[" + hang(R"("\u0061")") + "," + hang("3") + R"(,{"jsonrpc":"2.0","id":2,"result":{}}])", true, 2},
        {hang("4"), hang("4.0"), true, 0},
        {hang("5"), hang("5"), true, 1},
        {hang("6"), R"({"jsonrpc":"2.0","method":"session/prompt","id":6,)", false, 0},
    };
    for (const Case& c : cases) {
      const Value frame = parse(c.frame);
      if (frame.is_array()) {
        // Registers the requests without routing them, because the written text deliberately
        // differs from the frame.
        for (const Value& e : frame.as_array()) pool->register_request(worker, e, false);
      } else {
        pool->register_request(worker, frame, false);
      }
      // Requests kept by earlier cases are still pending, so the expectation is relative. In the
      // first case three are registered, three are guarded and two are kept, which gives before -
      // 3 + 2.
      const std::size_t before = pool->requests().size();
      const std::size_t registered = frame.is_array() ? frame.as_array().size() : 1;
      {
        // The guard lives in a scope of its own, so it has settled what to drop before the count
        // is read again.
        auto guard = pool->unsent(worker, frame);
        auto written = co_await guard.write(c.written);
        EXPECT_EQ(written.has_value(), c.writes) << c.written;
      }
      EXPECT_EQ(pool->requests().size(), before - registered + c.kept) << c.written;
    }
    pool->shutdown();
  }(*pool, rx));
}

TEST(WorkersPool, CrashAnswersEveryHeldRequestOnce) {
  Harness h("crash");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx) -> boost::asio::awaitable<void> {
    auto worker = co_await start_session(pool, rx, kS1, 7);
    CO_ASSERT(worker);
    std::string native = std::string("native-") + kS1;
    // A request that hangs and one that kills the agent: both are answered once, as uncertain.
    const std::string hang_text = R"({"jsonrpc":"2.0","id":7,"method":"session/prompt","params":{"sessionId":")" +
                                          native + R"(","prompt":[{"type":"text","text":"task:hang"}]}})";
    auto hang = co_await submit(pool, hang_text);
    EXPECT_TRUE(hang);
    const std::string crash_text = R"({"jsonrpc":"2.0","id":"7","method":"session/prompt","params":{"sessionId":")" +
                                           native + R"(","prompt":[{"type":"text","text":"task:crash"}]}})";
    auto crash = co_await submit(pool, crash_text);
    EXPECT_TRUE(crash);
    std::optional<Value> answers;
    bool detached = false;
    // The loop ends at the failure answers, so finding detached set afterwards also proves the
    // order: the detachment is sent before the answers.
    while (!answers) {
      w::ChildOutput item = co_await next_item(rx);
      Value out = parse(item.text);
      // The failure answers are governed by the failed worker's own broker.
      if (out.is_array()) {
        EXPECT_EQ(item.broker, worker->permissions());
      }
      if (out.find("type") && out.find("type")->as_string() == "sessionDetached") {
        detached = true;
        EXPECT_EQ(out.find("sessionId")->as_string(), kS1);
        continue;
      }
      if (out.is_array()) answers = out;
    }
    EXPECT_TRUE(detached);
    const std::string text = base::json::write_compact(*answers);
    // The number 7 and the string "7" are different requests and each keeps its own id.
    EXPECT_NE(text.find(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"Native worker exited; request outcome uncertain"}})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"({"jsonrpc":"2.0","id":"7","error":{"code":-32603,"message":"Native worker exited; request outcome uncertain"}})"), std::string::npos) << text;
    // Two requests were open and two answers came, in one array. The creation that used the id 7
    // earlier is not answered again.
    EXPECT_EQ(answers->as_array().size(), 2u);
    EXPECT_EQ(pool->requests().size(), 0u);
    EXPECT_FALSE(worker->live());
    while (pool->capacity().live() != 0) co_await base::async::sleep(10ms);
    // The failed worker's bindings are gone: the same session can be set up again.
    EXPECT_EQ(pool->by_native(native), nullptr);
    auto again = co_await start_session(pool, rx, kS1, 8);
    EXPECT_TRUE(again && again != worker);
    pool->shutdown();
  }(*pool, rx));
}

// A failed worker is detached once, and a set-up of the same session recorded right after its
// detachment stays bound (the backend may set the session up again at once), whatever of the
// failed worker's close is still to run.
TEST(WorkersPool, AFailedWorkersCloseLeavesANewSetupOfItsSessionBound) {
  Harness h("crashagain");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx) -> boost::asio::awaitable<void> {
    auto worker = co_await start_session(pool, rx, kS1, 7);
    CO_ASSERT(worker);
    const std::string crash_text = R"({"jsonrpc":"2.0","id":"7","method":"session/prompt","params":{"sessionId":"native-)" +
                                   std::string(kS1) + R"(","prompt":[{"type":"text","text":"task:crash"}]}})";
    auto crash = co_await submit(pool, crash_text);
    EXPECT_TRUE(crash);
    // The failure's detachment comes first; the session is set up again at once.
    Value detached = co_await next_output(rx);
    const Value* type = detached.find("type");
    EXPECT_TRUE(type && type->as_string() == "sessionDetached") << base::json::write_compact(detached);
    // Recorded only, not routed: the record and its connection are exactly what a late detachment
    // of the same session would wrongly remove.
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("9", kS1))));
    while (pool->capacity().live() != 0) co_await base::async::sleep(10ms);
    // An absent message gives no signal, so the test allows a fixed time after the slot is freed
    // before it looks.
    co_await base::async::sleep(200ms);
    // Nothing detaches the new set-up.
    while (auto late = rx.try_recv()) {
      // Other output, such as the answer to the crashed prompt, may still be queued. Only a second
      // detachment is wrong.
      EXPECT_EQ(late->text.find("sessionDetached"), std::string::npos) << late->text;
    }
    pool->shutdown();
  }(*pool, rx));
}

TEST(WorkersPool, RetiredWorkerIsClosedThenKilledWhenItIgnoresEof) {
  Harness h("close");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  // The first duration is an hour, which keeps the idle timer out of this test; the timer test
  // sets it to 50ms. The two short graces let the close and the kill follow each other quickly.
  w::Durations quick{std::chrono::milliseconds(3600 * 1000), std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
  auto pool = w::Workers::create(runtime.executor(),
                                 h.command({{"WORKER_ADVERTISE_CLOSE", "1"}, {"WORKER_IGNORE_EOF", "1"}}), tx,
                                 w::Settings{1, 0, std::chrono::seconds(300)}, quick);
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx) -> boost::asio::awaitable<void> {
    auto worker = co_await start_session(pool, rx, kS1, 1);
    CO_ASSERT(worker);
    // The pool is full: a busy worker makes the next set-up fail at once with the full text.
    auto busy = worker->slot()->work();
    CO_ASSERT(busy);
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("2", kS2))));
    const Value refused_frame = parse(R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{}})");
    auto refused = co_await pool->route(refused_frame, true);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "All worker slots are occupied (1/1). Try again shortly.");
    }
    busy->reset();
    // Once idle it can be retired; the agent ignores its closed stdin and is killed after the graces.
    auto retired = pool->capacity().retire_idle(false);
    EXPECT_EQ(retired.size(), 1u);
    while (worker->slot()->reaped() != std::optional<bool>(true)) co_await base::async::sleep(10ms);
    // The slot is given back only once the child has been reaped, so the count reads 0 as soon as
    // the loop above ends.
    EXPECT_EQ(pool->capacity().live(), 0u);
    EXPECT_FALSE(worker->live());
    pool->shutdown();
  }(*pool, rx));
  auto lines = h.lines();
  // The agent advertised that it supports closing, so the pool asked it to close the session,
  // once, before the child was ended.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("session/close ") + kS1), 1);
}

struct SelectCase {
  std::string name;
  std::string setup;  // a sessionSetup envelope to record first, or empty
  std::string entry;
  // True for a frame from the backend, false for one from a local caller; the same binding can
  // accept one and refuse the other.
  bool remote;
  // Empty when the entry is accepted, in which case it has to reach the first session's worker.
  std::string error;
};

TEST(WorkersPool, RoutingAndBatchingRules) {
  Harness h("routing");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx) -> boost::asio::awaitable<void> {
    auto a = co_await start_session(pool, rx, kS1, 1);
    // The two sessions are started one after the other, since start_session reads its answers from
    // the channel they share.
    auto b = co_await start_session(pool, rx, kS2, 2);
    CO_ASSERT(a && b && a != b);
    const std::string na = std::string("native-") + kS1, nb = std::string("native-") + kS2;
    // A backend session that has no worker, so records for it cannot meet an existing binding.
    const std::string s3 = "aaaaaaaa-0000-4000-8000-000000000003";
    const std::vector<SelectCase> cases = {
        {"new without record", "", R"({"jsonrpc":"2.0","id":10,"method":"session/new","params":{}})", true,
         "Backend session context required before execution"},
        {"new with native record", setup_envelope("11", s3, "n"), R"({"jsonrpc":"2.0","id":11,"method":"session/new","params":{}})",
         true, "new cannot replace an existing binding"},
        {"prompt on a set-up id", setup_envelope("12", s3), R"({"jsonrpc":"2.0","id":12,"method":"session/prompt","params":{}})",
         true, "setup context requires a session setup operation"},
        {"load without session", setup_envelope("13", s3), R"({"jsonrpc":"2.0","id":13,"method":"session/load","params":{}})",
         true, "native session id required"},
        {"load of another native", setup_envelope("14", s3, "x"),
         R"({"jsonrpc":"2.0","id":14,"method":"session/load","params":{"sessionId":"y"}})", true,
         "request differs from authorized native binding"},
        {"cancel without id", "", R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":null}})", true,
         "cancellation request id required"},
        {"cancel of unknown", "", R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":99}})", true,
         "cancellation has no outstanding request owner"},
        {"local caller on a remote binding", "",
         R"({"jsonrpc":"2.0","id":15,"method":"session/prompt","params":{"sessionId":")" + na + R"("}})", false,
         "local session source conflict"},
        {"remote prompt by native", "",
         R"({"jsonrpc":"2.0","id":16,"method":"session/prompt","params":{"sessionId":")" + na + R"("}})", true, ""},
    };
    for (const auto& c : cases) {
      if (!c.setup.empty()) {
        EXPECT_TRUE(pool->receive_setup(parse(c.setup))) << c.name;
      }
      const Value entry = parse(c.entry);
      // select chooses the worker for one entry and applies the rules that route depends on. A
      // refused entry comes back as an error and must not start a child.
      auto chosen = co_await pool->select(entry, c.remote);
      if (c.error.empty()) {
        EXPECT_TRUE(chosen && *chosen == a) << c.name;
      } else {
        EXPECT_FALSE(chosen) << c.name;
        if (!chosen) {
          EXPECT_EQ(chosen.error().message(), c.error) << c.name;
        }
      }
      // The record is used up even when the entry is refused, so an id can be tried only once per
      // record, and no case leaves one behind for the next.
      EXPECT_EQ(pool->sessions().setups(), 0u) << c.name << ": a consumed record is gone";
    }

    // Batches: one worker per batch; a refused batch drops every record its ids name.
    const Value same = parse(R"([{"jsonrpc":"2.0","id":20,"method":"session/prompt","params":{"sessionId":")" + na +
                             R"("}},{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":")" + na + R"("}}])");
    // The notification has no id and is placed by its session. Both entries lead to the same
    // worker, so the batch may go as one write.
    EXPECT_TRUE(pool->check_batch(same));
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("22", s3))));
    // The first entry belongs to a running worker and the second would need a new one. A batch is
    // written to one agent in one piece, so it cannot be split between them.
    const Value spans = parse(R"([{"jsonrpc":"2.0","id":21,"method":"session/prompt","params":{"sessionId":")" + na +
                              R"("}},{"jsonrpc":"2.0","id":22,"method":"session/new","params":{}}])");
    auto refused = pool->check_batch(spans);
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "batched ACP frame spans multiple native workers");
    }
    // Record 22 is dropped along with the batch. Left in place, it would wait for a request that
    // was already refused.
    EXPECT_EQ(pool->sessions().setups(), 0u);
    const Value two = parse(R"([{"jsonrpc":"2.0","id":23,"method":"session/prompt","params":{"sessionId":")" + na +
                            R"("}},{"jsonrpc":"2.0","id":24,"method":"session/prompt","params":{"sessionId":")" + nb + R"("}}])");
    EXPECT_FALSE(pool->check_batch(two));

    // Id texts: the number 1 and the string "1" are two requests; a repeated id text is not registered twice.
    const std::size_t before = pool->requests().size();
    for (const char* text : {R"({"jsonrpc":"2.0","id":1,"method":"x/a","params":{}})", R"({"jsonrpc":"2.0","id":"1","method":"x/a","params":{}})",
                             R"({"jsonrpc":"2.0","id":1,"method":"x/b","params":{}})"}) {
      pool->register_request(b, parse(text), false);
    }
    // Three frames add two requests: 1 and "1" have different JSON texts, and the second 1 is
    // ignored although its method differs.
    EXPECT_EQ(pool->requests().size(), before + 2);
    // A cancel follows its request to the worker that owns it, whatever session it names.
    const Value cancel = parse(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"1","sessionId":")" + na + R"("}})");
    // The request id wins over the session: "1" was registered on b, while the cancel names the
    // session held by a. Sent to a, it would name a request that a does not have.
    auto owner = co_await pool->select(cancel, true);
    EXPECT_TRUE(owner && *owner == b);
    // Requests that never reached the worker are answered once each, in batch order.
    const Value batch = parse(R"([{"jsonrpc":"2.0","id":1,"method":"x/a"},{"jsonrpc":"2.0","id":"other","method":"x/a"},{"jsonrpc":"2.0","id":"1","method":"x/a"}])");
    // "other" was not registered, so it gets no answer, although it stands between the two that
    // do.
    auto answers = pool->take_failure(b, batch, "gone");
    CO_ASSERT(answers && answers->is_array());
    EXPECT_EQ(base::json::write_compact(*answers),
              R"([{"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"gone"}},{"jsonrpc":"2.0","id":"1","error":{"code":-32603,"message":"gone"}}])");
    // Building the answers also removed the two requests, so they cannot be answered a second
    // time.
    EXPECT_EQ(pool->requests().size(), before);
    pool->shutdown();
  }(*pool, rx));
}

TEST(WorkersPool, ConcurrentSetupsOfOneSessionBindOneWorker) {
  Harness h("race");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx&) -> boost::asio::awaitable<void> {
    // Two set-ups of one backend session at once: one binds, the other is told it lost the race.
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("1", kS1, "n1"))));
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("2", kS1, "n1"))));
    const Value first = parse(R"({"jsonrpc":"2.0","id":1,"method":"session/load","params":{"sessionId":"n1"}})");
    const Value second = parse(R"({"jsonrpc":"2.0","id":2,"method":"session/load","params":{"sessionId":"n1"}})");
    using namespace boost::asio::experimental::awaitable_operators;
    // The operator runs both routes at once and resumes when both are done. A refusal is returned
    // as a value and not thrown, so the loser does not cancel the winner.
    auto both = co_await (pool->route(first, true) && pool->route(second, true));
    auto& [r1, r2] = both;
    // Accepts exactly one success, or two that share a worker. If both fail, the two halves are
    // false and the test fails.
    const bool one_won = (r1.has_value() != r2.has_value()) || (r1 && r2 && *r1 == *r2);
    EXPECT_TRUE(one_won);
    for (auto* r : {&r1, &r2}) {
      if (!*r) {
        const std::string m = r->error().message();
        // Which of the texts the loser sees depends on how far the winner has got: still setting
        // up, or already bound.
        EXPECT_TRUE(m == "conversation setup already in progress" || m == "native binding collision") << m;
      }
    }
    EXPECT_EQ(pool->live_workers().size(), 1u);
    // The loser gave its slot back: only one child counts against the pool.
    while (pool->capacity().live() != 1) co_await base::async::sleep(10ms);
    pool->shutdown();
  }(*pool, rx));
}

// A local caller reaches a worker through the hub; answers come back under the caller's own id.
boost::asio::awaitable<std::optional<std::string>> local_new_session(std::shared_ptr<w::Workers> pool,
                                                                     bridge::local::LocalHost& host,
                                                                     boost::asio::posix::stream_descriptor& caller,
                                                                     OutputRx& rx) {
  // The local stream carries one JSON text per line, so the newline is what tells the host that
  // the request is complete.
  const std::string line = R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})" "\n";
  co_await boost::asio::async_write(caller, boost::asio::buffer(line), boost::asio::use_awaitable);
  auto got = co_await base::async::timeout(60s, host.requests.recv());
  if (!got || !*got) co_return std::nullopt;
  bridge::local::LocalRequest request = std::move(**got);
  // The hub has replaced the caller's number 1 with a string id of its own. The set-up record and
  // the route must use that id; the caller gets its 1 back in the answer.
  const std::string local_id = request.frame.find("id")->as_string();
  // What the local request handling does after the backend allocated a session for the caller.
  const Value record = parse(R"({"type":"sessionSetup","requestId":")" + local_id +
                             R"(","sessionId":"aaaaaaaa-0000-4000-8000-00000000000a","nativeSessionId":null,"source":"slack"})");
  // The record names no connection, as a local caller has none at the backend, and false marks it
  // as local. The route below must pass the same flag.
  EXPECT_TRUE(pool->record_setup(record, false));
  auto worker = co_await pool->route(request.frame, false);
  EXPECT_TRUE(worker) << (worker ? "" : worker.error().message());
  if (!worker) co_return std::nullopt;
  const Value init = parse(R"({"jsonrpc":"2.0","id":"init","method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})");
  pool->register_request(*worker, init, false);
  const std::string init_text = base::json::write_compact(init);
  auto written = co_await (*worker)->write(init_text);
  EXPECT_TRUE(written);
  Value init_answer = co_await next_output(rx);
  EXPECT_EQ(init_answer.find("id")->as_string(), "init");
  auto guard = pool->unsent(*worker, request.frame);
  // Writes the hub's text, which carries the hub's id. The caller's line would reach the agent
  // under an id that the pool has not registered.
  auto sent = co_await guard.write(request.text);
  EXPECT_TRUE(sent);
  std::string buffer;
  char chunk[4096];
  // A stream may deliver the answer in several pieces, so reading goes on until a newline has
  // arrived.
  while (buffer.find('\n') == std::string::npos) {
    boost::system::error_code ec;
    auto n = co_await base::async::timeout(
        60s, caller.async_read_some(boost::asio::buffer(chunk), boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
    // A time-out leaves n empty and a closed stream sets ec. Both return nothing, which the test
    // reports as a wrong answer instead of hanging.
    if (!n || ec) co_return std::nullopt;
    buffer.append(chunk, *n);
  }
  co_return buffer.substr(0, buffer.find('\n'));
}

struct LocalCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string answer;
  // Put into the backend's reply as raw JSON, so it has to be true or false. Empty means that no
  // era exists in this case.
  std::string bind_ok;  // with an era: the `ok` of the backend's sessionBind result
};

// The backend's side of one sessionBind: reads it from the era queue and answers it.
boost::asio::awaitable<void> answer_bind(std::shared_ptr<w::Workers> pool, bridge::backend::EraReceiver& queue, std::string ok,
                                         std::shared_ptr<std::optional<Value>> seen) {
  // Gives up silently when nothing is queued within 60 seconds. The cell then stays empty, and the
  // test's check of it fails.
  auto message = co_await base::async::timeout(60s, queue.recv());
  if (!message || !*message) co_return;
  Value bind = parse((*message)->data);
  *seen = bind;
  // The bind was stored before this reply, and that order matters: the reply lets the caller's
  // answer go out, after which the test reads the stored bind.
  bridge::backend::EraLink::of(*pool)->product_reply(parse(R"({"type":"sessionBindResult","id":)" + base::json::write_compact(*bind.find("id")) +
                            R"(,"ok":)" + ok + "}"));
}

// A new native session has to be confirmed by the backend before the local caller hears of it.
// Each case checks the exact line the caller gets when that confirmation is given, refused or
// impossible, or when the agent dies first.
TEST(WorkersPool, LocalCallersAreAnsweredThroughTheHub) {
  const std::vector<LocalCase> cases = {
      // No socket era: the creation cannot be confirmed to the backend.
      {"unconfirmed creation", {},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Backend binding not confirmed; native creation must not be retried"}})",
       ""},
      // The agent dies holding the caller's request.
      {"crash", {{"WORKER_CRASH_ON_NEW", "1"}},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Native worker exited; request outcome uncertain"}})",
       ""},
      // The backend confirms the binding over the era: the caller gets the agent's answer.
      {"confirmed creation", {},
       R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"native-aaaaaaaa-0000-4000-8000-00000000000a"}})", "true"},
      {"refused binding", {},
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"Backend binding not confirmed; native creation must not be retried"}})",
       "false"},
  };
  for (const auto& c : cases) {
    Harness h("local");
    base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
    auto [connector, host] = bridge::local::LocalConnector::pair();
    auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
    auto pool = w::Workers::create(runtime.executor(), h.command(c.env), tx, w::Settings{3, 2, std::chrono::seconds(300)},
                                   w::Durations{}, host.routing);
    ASSERT_TRUE(pool);
    // Creating the pool with the hub's routing also makes it known there, which is how answers
    // find their way to local callers.
    EXPECT_EQ(host.routing->pool<w::Workers>(), *pool);
    auto link = bridge::backend::EraLink::attach(*pool);
    auto connection = connector.connect_with_control(runtime.executor());
    auto [era_tx, era_rx] = base::async::mpsc::channel<bridge::backend::WsMessage>(bridge::backend::kEraQueueCapacity);
    // Shared between the coroutine that plays the backend and this test, which reads it once the
    // caller has been answered.
    auto bind = std::make_shared<std::optional<Value>>();
    if (!c.bind_ok.empty()) {
      // The era has to be in place before the session is created; without it the creation counts
      // as unconfirmed, as in the first case.
      link->note_era_socket(era_tx);
      boost::asio::co_spawn(runtime.executor(), answer_bind(*pool, era_rx, c.bind_ok, bind), boost::asio::detached);
    }
    auto answer = runtime.block_on(local_new_session(*pool, host, connection.stream, rx));
    // An exact text also checks the id: the caller sent the number 1 and must see it again, not
    // the hub's string.
    EXPECT_EQ(answer, std::optional<std::string>(c.answer)) << c.name;
    if (!c.bind_ok.empty()) {
      // The confirmation names the backend session and the agent's native session.
      ASSERT_TRUE(*bind) << c.name;
      EXPECT_EQ((*bind)->find("type")->as_string(), "sessionBind");
      EXPECT_EQ((*bind)->find("sessionId")->as_string(), "aaaaaaaa-0000-4000-8000-00000000000a");
      EXPECT_EQ((*bind)->find("nativeSessionId")->as_string(), "native-aaaaaaaa-0000-4000-8000-00000000000a");
      // The bind carries an id of its own in UUID form, which the backend's reply has to repeat to
      // be matched.
      EXPECT_TRUE(base::uuid::Uuid::parse((*bind)->find("id")->as_string()));
    }
    // Nothing of the local caller's went toward the backend.
    runtime.block_on([](OutputRx& rx) -> boost::asio::awaitable<void> {
      while (auto item = rx.try_recv()) ADD_FAILURE() << "sent toward the backend: " << item->text;
      // With no co_await in the body, this statement is what makes the lambda a coroutine.
      co_return;
    }(rx));
    (*pool)->shutdown();
  }
}

// Counts a zombie as gone, since it has ended and only waits for its parent. The program name may
// itself contain a parenthesis, so the search is for the last one: in "123 (agent) Z" it stands at
// 10 and the state letter at 12. A line that cannot be understood counts as still running.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(WorkersPool, IdleTimerRetiresBeyondActiveAndShutdownLeavesNoChild) {
  Harness h("idle");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  // The timer now passes every 50ms, which makes the retirement happen within the test.
  w::Durations quick{std::chrono::milliseconds(50), std::chrono::milliseconds(200), std::chrono::milliseconds(200)};
  // One idle worker is kept warm; the time-out is 0, so the next pass retires any beyond it. The
  // agents outlive a closed stdin, so only a kill ends them.
  auto pool = w::Workers::create(runtime.executor(), h.command({{"WORKER_IGNORE_EOF", "1"}}), tx,
                                 w::Settings{3, 1, std::chrono::seconds(0)}, quick);
  ASSERT_TRUE(pool);
  pid_t kept_pid = -1;
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx, pid_t& kept_pid) -> boost::asio::awaitable<void> {
    auto first = co_await start_session(pool, rx, kS1, 1);
    // Separates the two last uses, so that the first worker is clearly the older one when the
    // timer compares them.
    co_await base::async::sleep(5ms);
    auto second = co_await start_session(pool, rx, kS2, 2);
    CO_ASSERT(first && second);
    // The least recently used one goes; the other stays.
    while (first->slot()->reaped() != std::optional<bool>(true)) co_await base::async::sleep(10ms);
    // Two idle less one kept makes one retirement. The second worker must stay even though the
    // time-out of 0 has passed for it too.
    EXPECT_FALSE(second->slot()->retire_raised());
    EXPECT_EQ(pool->capacity().live(), 1u);
    // Work on a retiring worker is refused.
    auto refused = co_await first->write(std::string("{}"));
    EXPECT_FALSE(refused);
    if (!refused) {
      EXPECT_EQ(refused.error().message(), "native worker retiring");
    }
    // Read before the shutdown, while the worker still has its child, and handed out by reference
    // for the check after the coroutine.
    kept_pid = second->pid();
    // The end of the host: the remaining child is ended with it, not orphaned.
    pool->shutdown();
    // Waits up to 3000 times 10ms, 30 seconds. The loop ends quietly when time runs out, so the
    // expectation after the coroutine is what decides.
    for (int i = 0; i < 3000 && !process_gone(kept_pid); ++i) co_await base::async::sleep(10ms);
  }(*pool, rx, kept_pid));
  EXPECT_TRUE(process_gone(kept_pid));
}

TEST(WorkersPool, PermissionAsksAreRelayedAndSettlementsWritten) {
  Harness h("permission");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx) -> boost::asio::awaitable<void> {
    auto worker = co_await start_session(pool, rx, kS1, 1);
    CO_ASSERT(worker);
    const std::string native = std::string("native-") + kS1;
    const std::string prompt = R"({"jsonrpc":"2.0","id":"p","method":"session/prompt","params":{"sessionId":")" + native +
                               R"(","prompt":[{"type":"text","text":"task:permission"}]}})";
    auto sent = co_await submit(pool, prompt);
    EXPECT_TRUE(sent);
    // The ask reaches the caller under the broker's relay id, governed by the worker's broker.
    w::ChildOutput ask_item = co_await next_item(rx);
    // The broker that travels with an item tells the link who settles it. An ask from a worker
    // belongs to that worker's broker.
    EXPECT_EQ(ask_item.broker, worker->permissions());
    EXPECT_TRUE(ask_item.may_ask);  // the era's broker still looks at it
    Value ask = parse(ask_item.text);
    EXPECT_EQ(ask.find("method")->as_string(), "session/request_permission");
    const std::string relay = ask.find("id")->as_string();
    // The prefix shows which broker gave out the id, so an answer coming back can be led to the
    // right one.
    EXPECT_TRUE(relay.starts_with(worker->permissions()->prefix())) << relay;
    EXPECT_EQ(pool->requests().callbacks(), 1u);
    // The caller's answer is settled by the broker and written to the agent by the worker's writer.
    const Value answer = parse(R"({"jsonrpc":"2.0","id":")" + relay + R"(","result":{"outcome":{"outcome":"selected","optionId":"yes"}}})");
    // The owner number goes in with the answer. The result is empty because the broker settles the
    // ask itself and leaves no frame for the caller of ingress to pass on.
    EXPECT_FALSE(worker->permissions()->ingress(answer, worker->owner_number()));
    Value done = co_await next_output(rx);
    EXPECT_EQ(done.find("id")->as_string(), "p");
    // The agent finishes its turn only after hearing the decision, so this also proves that the
    // settlement was written to it.
    EXPECT_EQ(done.find("result")->find("stopReason")->as_string(), "end_turn");
    (void)co_await next_output(rx);  // the session snapshot
    // The writer forgets the callback once the settlement is written, which can trail the agent's
    // answer; nothing signals it, so wait with a deadline.
    for (int i = 0; i < 3000 && pool->requests().callbacks() != 0u; ++i) co_await base::async::sleep(10ms);
    EXPECT_EQ(pool->requests().callbacks(), 0u);
    // With the session's policy set to reject, the next ask never leaves the host.
    EXPECT_TRUE(worker->permissions()->apply(native, bridge::permission::PermissionPolicy::None));
    const std::string again = R"({"jsonrpc":"2.0","id":"q","method":"session/prompt","params":{"sessionId":")" + native +
                              R"(","prompt":[{"type":"text","text":"task:permission"}]}})";
    auto resent = co_await submit(pool, again);
    EXPECT_TRUE(resent);
    // The very next item is the prompt's answer. Had the ask been relayed to the backend, it would
    // have come out first.
    Value refused = co_await next_output(rx);
    EXPECT_EQ(refused.find("id")->as_string(), "q");
    EXPECT_EQ(refused.find("result")->find("stopReason")->as_string(), "refusal");
    pool->shutdown();
  }(*pool, rx));
}

}  // namespace

namespace {

// How a frame gets registered before the interposer sees it: Route finds its worker through the
// session, Register puts it directly on a given worker, as an initialize needs, and Routed means
// the test has done it already.
enum class Routing { Route, Register, Routed };

// A caller frame through the worker's interposer, as the link writes it: the request is routed
// (or registered, or was routed already), the interposer decides, a load's replayed history is
// bound to `era` when one is given, and what the interposer forwards is written. Returns what
// the caller is answered by the interposer itself, if anything.
boost::asio::awaitable<std::optional<std::string>> through(std::shared_ptr<w::Workers> pool, w::WorkerPtr worker,
                                                           std::string text, Routing routing = Routing::Route,
                                                           w::DeliveryFlag era = nullptr) {
  Value frame = parse(text);
  if (routing == Routing::Route) {
    auto routed = co_await pool->route(frame, true);
    EXPECT_TRUE(routed && *routed == worker) << text;
  } else if (routing == Routing::Register) {
    pool->register_request(worker, frame, false);
  }
  // The interposer sees the frame after registration but before it is written, so it can still
  // change it, answer it or hold it back.
  auto decide = bridge::capabilities::PodCapabilities::handle_client_value(worker->capabilities(), text, frame);
  auto action = co_await std::move(decide);
  using Action = bridge::capabilities::ClientFrameAction;
  // The action decides which of these are set: Forward and Reply fill one each, ForwardAndReply
  // fills both texts, and Wait fills forward and pending, with the reply known only later.
  std::optional<std::string> forward, reply;
  std::optional<bridge::capabilities::PendingClientResponse> pending;
  if (auto* f = std::get_if<Action::Forward>(&action.value)) forward = f->text;
  if (auto* r = std::get_if<Action::Reply>(&action.value)) reply = r->text;
  if (auto* both = std::get_if<Action::ForwardAndReply>(&action.value)) {
    forward = both->forward;
    reply = both->reply;
  }
  if (auto* wait = std::get_if<Action::Wait>(&action.value)) {
    forward = wait->forward;
    pending = std::move(wait->pending);
  }
  // Has to come before the write. Once the agent has the load it may replay history at once, and
  // items sent before the flag is bound would not be held to the era.
  if (era) worker->capabilities()->bind_replay_delivery({*frame.find("id")}, era);
  if (forward) {
    // Guards the text that is really written, which the interposer may have changed, and not the
    // frame that came in.
    auto guard = pool->unsent(worker, parse(*forward));
    auto written = co_await guard.write(*forward);
    EXPECT_TRUE(written);
  }
  if (pending) {
    // Resolved after the write on purpose: waiting any earlier would mean waiting on a frame that
    // the agent has not been given.
    auto resolve = bridge::capabilities::PendingClientResponse::resolve(std::move(*pending));
    reply = co_await std::move(resolve);
  }
  co_return reply;
}

// The next item's text as the era would write it, or nothing when its flags withhold it.
boost::asio::awaitable<std::optional<std::string>> next_delivery(OutputRx& rx) {
  auto item = co_await base::async::timeout(60s, rx.recv());
  if (!item || !*item) throw std::runtime_error("no output from the pool");
  // An item may still be in the channel although it must no longer be sent. deliver() checks its
  // flags at this moment and gives nothing in that case.
  co_return std::move(**item).deliver();
}

TEST(WorkersInterposer, InitializeReplayHostServedFilesAndHeldBackHistory) {
  Harness h("interposer");
  const auto file = h.dir / "notes.txt";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, well
  // before the agent asks for the file.
  std::ofstream(file) << "hello from the host";
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command({{"WORKER_REPLAY", "1"}}), tx,
                                 w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx, std::string file) -> boost::asio::awaitable<void> {
    EXPECT_TRUE(pool->receive_setup(parse(setup_envelope("1", kS1))));
    // Routed first because that is what starts the worker, but written only after the initialize,
    // as the agent requires.
    const Value create = parse(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})");
    auto spawned = co_await pool->route(create, true);
    CO_ASSERT(spawned);
    w::WorkerPtr worker = *spawned;
    // The worker's own interposer, relaying through the worker's own broker.
    CO_ASSERT(worker->capabilities());
    // Compares identity, not content: were the interposer to hold another broker, an ask settled
    // in one would stay open in the other.
    EXPECT_EQ(worker->capabilities()->permissions, worker->permissions());
    EXPECT_EQ(worker->capabilities()->program, pool->launch_template().program);
    EXPECT_EQ(worker->capabilities()->attachments, pool->attachments());

    // The first initialize reaches the agent; its answer is recorded and replayed to the next.
    const std::string init = R"({"jsonrpc":"2.0","id":"i1","method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";
    auto first = co_await through(pool, worker, init, Routing::Register);
    // The interposer gives no reply of its own to the first initialize. It goes to the agent,
    // whose answer arrives through the pool's output.
    EXPECT_FALSE(first);
    Value answered = co_await next_output(rx);
    CO_ASSERT(answered.find("id") && answered.find("result"));
    EXPECT_EQ(*answered.find("id"), Value("i1"));
    auto negotiated = worker->capabilities()->negotiated_result();
    CO_ASSERT(negotiated);
    EXPECT_EQ(negotiated->find("agentCapabilities")->find("loadSession")->as_bool(), true);
    const std::string again = R"({"jsonrpc":"2.0","id":"i2","method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";
    // The second initialize is answered by the interposer from what it recorded, under the new id,
    // and nothing is written to the agent.
    auto replayed = co_await through(pool, worker, again, Routing::Register);
    CO_ASSERT(replayed);
    Value replay = parse(*replayed);
    CO_ASSERT(replay.find("id") && replay.find("result"));
    EXPECT_EQ(*replay.find("id"), Value("i2"));
    EXPECT_EQ(*replay.find("result"), *answered.find("result"));

    const std::string create_text = base::json::write_compact(create);
    // Marked as routed, because its set-up record was used up by the route that started the
    // worker; routing it again would be refused.
    auto created = co_await through(pool, worker, create_text, Routing::Routed);
    EXPECT_FALSE(created);
    Value session = co_await next_output(rx);
    const Value* session_result = session.find("result");
    CO_ASSERT(session_result && session_result->find("sessionId") && session_result->find("sessionId")->is_string());
    const std::string native = session_result->find("sessionId")->as_string();

    // The agent reads a file through its client: the host answers it, the backend never sees it.
    const std::string read = R"({"jsonrpc":"2.0","id":"r","method":"session/prompt","params":{"sessionId":")" + native +
                             R"(","prompt":[{"type":"text","text":"task:read:)" + file + R"("}]}})";
    (void)co_await through(pool, worker, read);
    // The first item after the prompt is already the agent's update. Its request to read the file
    // would have come before it, had it been passed on to the backend.
    Value update = co_await next_output(rx);
    EXPECT_EQ(update.find("method")->as_string(), "session/update") << base::json::write_compact(update);
    EXPECT_EQ(update.find("params")->find("update")->find("content")->find("text")->as_string(),
              "read hello from the host");
    Value done = co_await next_output(rx);
    EXPECT_EQ(done.find("id")->as_string(), "r");
    Value snapshot = co_await next_output(rx);
    EXPECT_EQ(snapshot.find("type")->as_string(), "sessionSnapshot");

    // History replayed by a load reaches the socket only while the era that asked for it lives.
    for (bool era_alive : {false, true}) {
      const std::string id = era_alive ? "21" : "20";
      // Each load needs a record of its own, with the native id it will name, or the route would
      // refuse it.
      EXPECT_TRUE(pool->receive_setup(parse(setup_envelope(id, kS1, native))));
      // Stands for the life of the era that asked. It keeps its value through the whole load, so
      // one round shows an ended era and the other a living one.
      auto flag = std::make_shared<std::atomic<bool>>(era_alive);
      const std::string load = R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"session/load","params":{"sessionId":")" +
                               native + R"(","cwd":"/","mcpServers":[]}})";
      (void)co_await through(pool, worker, load, Routing::Route, flag);
      auto history = co_await next_delivery(rx);
      if (era_alive) {
        CO_ASSERT(history);
        EXPECT_NE(history->find("\"history\""), std::string::npos) << *history;
      } else {
        // The message reads *history only when the expectation fails, which is when there is a
        // value to show.
        EXPECT_FALSE(history) << *history;
      }
      // The answer to the load is delivered in both rounds: the flag holds back the replayed
      // history, not the answer.
      auto loaded = co_await next_delivery(rx);
      CO_ASSERT(loaded);
      EXPECT_EQ(*parse(*loaded).find("id"), parse(id));
    }
    pool->shutdown();
  }(*pool, rx, file.string()));
  auto lines = h.lines();
  // Two initializes were sent through the interposer, but the agent saw only one.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string("initialize ") + kS1), 1);
}

TEST(WorkersInterposer, WithdrawnAsksAreCancelledOnTheCurrentEra) {
  Harness h("withdrawn");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  bridge::backend::EraLink::attach(*pool);
  // Has to exist before the era ends, since it is used to read the record written at that moment.
  base::log::Capture capture;
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx,
                      base::log::Capture& capture) -> boost::asio::awaitable<void> {
    auto [era_tx, era_rx] = base::async::mpsc::channel<bridge::backend::WsMessage>(bridge::backend::kEraQueueCapacity);
    // Makes era_tx the current era, the queue on which withdrawals are sent from now on.
    bridge::backend::EraLink::of(*pool)->note_era_socket(era_tx);
    auto worker = co_await start_session(pool, rx, kS1, 1);
    CO_ASSERT(worker);
    const std::string native = std::string("native-") + kS1;
    auto prompt = [&native](const char* id) {
      return R"({"jsonrpc":"2.0","id":")" + std::string(id) + R"(","method":"session/prompt","params":{"sessionId":")" +
             native + R"(","prompt":[{"type":"text","text":"task:permission"}]}})";
    };
    // An ask still waiting on the backend when its era ends is settled by the pool.
    const std::string q1 = prompt("q1");
    (void)co_await submit(pool, q1);
    Value ask = co_await next_output(rx);
    EXPECT_EQ(ask.find("method")->as_string(), "session/request_permission");
    // The socket is cleared before the pending asks are settled. In the other order a withdrawal
    // could still be queued on the era that is ending.
    bridge::backend::EraLink::of(*pool)->note_era_socket(std::nullopt);
    bridge::backend::EraLink::of(*pool)->retire_era_pending();
    // The agent's turn ends with a refusal instead of waiting for an answer that the ended era can
    // no longer give.
    Value refused = co_await next_output(rx);
    EXPECT_EQ(refused.find("id")->as_string(), "q1");
    EXPECT_EQ(refused.find("result")->find("stopReason")->as_string(), "refusal");
    (void)co_await next_output(rx);  // its snapshot
    auto retired = capture.find("era end retired remote permission asks");
    EXPECT_EQ(retired.size(), 1u);
    if (!retired.empty()) {
      // One worker had one open ask, so both counts are 1; a worker without open asks would not
      // belong in the first.
      EXPECT_EQ(retired[0].field("workers")->render(), "1");
      EXPECT_EQ(retired[0].field("asks")->render(), "1");
    }

    // On the next era, an ask settled on the host is withdrawn from the backend.
    auto [next_tx, next_rx] = base::async::mpsc::channel<bridge::backend::WsMessage>(bridge::backend::kEraQueueCapacity);
    bridge::backend::EraLink::of(*pool)->note_era_socket(next_tx);
    const std::string q2 = prompt("q2");
    (void)co_await submit(pool, q2);
    Value second = co_await next_output(rx);
    const std::string relay = second.find("id")->as_string();
    // Here the policy changes while the ask is open. It settles that ask at once, and the backend,
    // which was already shown it, has to be told.
    EXPECT_TRUE(worker->permissions()->apply(native, bridge::permission::PermissionPolicy::None));
    auto withdrawal = co_await base::async::timeout(60s, next_rx.recv());
    CO_ASSERT(withdrawal && *withdrawal);
    // The cancellation must name the relay id, because that is the only id the backend has seen
    // for this ask.
    EXPECT_EQ((*withdrawal)->data,
              R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":")" + relay + R"("}})");
    Value done = co_await next_output(rx);
    EXPECT_EQ(done.find("id")->as_string(), "q2");
    // Nothing was written on the ended era.
    EXPECT_FALSE(era_rx.try_recv());
    pool->shutdown();
  }(*pool, rx, capture));
}

TEST(WorkersInterposer, RoomSessionsGetRoomGuidance) {
  // Guidance is configured (nothing is fetched here: no prompt or set-up passes the interposer).
  ::setenv("VRELL_AGENTS_API_BASE", "http://127.0.0.1:9", 1);
  ::setenv("VRELL_AGENTS_API_KEY", "k", 1);
  Harness h("room");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool) -> boost::asio::awaitable<void> {
    // The mode is raw JSON and brings its own quotes. The native id is set, so these records
    // authorize a load and not a creation.
    auto setup = [](const char* id, const char* session, const char* native, const char* mode) {
      return parse(R"({"type":"sessionSetup","requestId":)" + std::string(id) +
                   R"(,"connectionId":"11111111-1111-4111-8111-111111111111","sessionId":")" + session +
                   R"(","nativeSessionId":")" + native + R"(","source":"s","sessionMode":)" + mode + "}");
    };
    // Carries no working directory or servers, which is enough here because these loads are routed
    // but not written to an agent.
    auto load = [](const char* id, const char* native) {
      return parse(R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                   R"(,"method":"session/load","params":{"sessionId":")" + native + R"("}})");
    };
    auto kind = [](const w::WorkerPtr& worker) { return worker->capabilities()->guidance->snapshot().kind; };
    // Only the exact "MULTI" marks a room session.
    EXPECT_TRUE(pool->receive_setup(setup("1", kS1, "n1", R"("MULTI")")));
    EXPECT_TRUE(pool->receive_setup(setup("2", kS2, "n2", R"("multi")")));
    const Value first = load("1", "n1");
    const Value second = load("2", "n2");
    auto room = co_await pool->route(first, true);
    auto direct = co_await pool->route(second, true);
    CO_ASSERT(room && direct && (*room)->capabilities()->guidance);
    EXPECT_EQ(kind(*room), "MULTI");
    // The lower-case "multi" is treated like any other mode and gives the guidance of a direct
    // conversation.
    EXPECT_EQ(kind(*direct), "DM");
    // A later room set-up that reuses the worker switches it.
    EXPECT_TRUE(pool->receive_setup(setup("3", kS2, "n2", R"("MULTI")")));
    const Value third = load("3", "n2");
    auto reused = co_await pool->route(third, true);
    CO_ASSERT(reused && *reused == *direct);
    // The kind is read again from the same worker, so the guidance must be updated in place when a
    // worker is reused, not only when it is started.
    EXPECT_EQ(kind(*direct), "MULTI");
    pool->shutdown();
  }(*pool));
  ::unsetenv("VRELL_AGENTS_API_BASE");
  ::unsetenv("VRELL_AGENTS_API_KEY");
}

TEST(WorkersPool, EraEndForgetsTheHubsBackendCallbacks) {
  // An agent question routed to the backend is remembered by the hub until answered; the era that
  // was asked ends, so nobody will answer it, and the entry must not hold the shared limit.
  Harness h("era-callbacks");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [connector, host] = bridge::local::LocalConnector::pair();
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  // The pool shares the hub's routing here, so the questions its agents raise are counted against
  // the hub's limit.
  auto pool = w::Workers::create(runtime.executor(), h.command(), tx, w::Settings{3, 2, std::chrono::seconds(300)},
                                 w::Durations{}, host.routing);
  ASSERT_TRUE(pool);
  bridge::backend::EraLink::attach(*pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool, OutputRx& rx,
                      std::shared_ptr<bridge::local::LocalRouting> routing) -> boost::asio::awaitable<void> {
    // Holds the receiving end for the whole body, so the era's queue stays open until the test
    // ends the era itself.
    auto [era_tx, era_rx] = base::async::mpsc::channel<bridge::backend::WsMessage>(bridge::backend::kEraQueueCapacity);
    bridge::backend::EraLink::of(*pool)->note_era_socket(era_tx);
    // The agent asks its form question only of a client that offered forms.
    auto worker = co_await start_session(pool, rx, kS1, 1, R"({"elicitation":{"form":{}}})");
    CO_ASSERT(worker);
    const std::string ask = R"({"jsonrpc":"2.0","id":"q","method":"session/prompt","params":{"sessionId":"native-)" +
                            std::string(kS1) + R"(","prompt":[{"type":"text","text":"task:ask"}]}})";
    (void)co_await submit(pool, ask);
    w::ChildOutput item = co_await next_item(rx);
    Value question = parse(item.text);
    EXPECT_EQ(question.find("method")->as_string(), "elicitation/create");
    // Unlike a permission ask, which belongs to the worker's broker, this question travels with
    // the hub's broker.
    EXPECT_EQ(item.broker, routing->permissions());
    EXPECT_EQ(routing->outstanding_callbacks(), 1u);
    bridge::backend::EraLink::of(*pool)->note_era_socket(std::nullopt);
    // Clearing the socket is enough to drop the entry, and it has happened by the time the call
    // returns, so no wait is needed.
    EXPECT_EQ(routing->outstanding_callbacks(), 0u);
    pool->shutdown();
  }(*pool, rx, host.routing));
}

}  // namespace
