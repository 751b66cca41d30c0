// The Telegram caller's poll loop against scripted answers of the fake Bot API: the offsets it
// asks for, which batches end it and with what, the waits read from the gaps between its requests,
// and its ends when the chat core stops or refuses an event.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "bridge/chat/core.hpp"
#include "bridge/telegram/telegram.hpp"
#include "tests/support/chat_harness.hpp"
#include "tests/support/fake_telegram.hpp"

namespace {

using base::json::Value;
namespace telegram = bridge::telegram;
using adapters::telegram::TelegramAdapter;

// The one id serves as update_id, message_id and the number in the text, so a delivered event can
// be traced to its update by reference or by text. Another chat id puts the update in another
// conversation.
std::string message_update(long long id, long long chat = 555) {
  return "{\"update_id\":" + std::to_string(id) + ",\"message\":{\"message_id\":" + std::to_string(id) +
         ",\"chat\":{\"id\":" + std::to_string(chat) +
         ",\"type\":\"private\",\"first_name\":\"Ann\"},\"from\":{\"id\":77,\"is_bot\":false,\"first_name\":\"Ann\"},"
         "\"text\":\"hello " + std::to_string(id) + "\"}}";
}

// Builds a scripted answer for the fake: an HTTP status with a Bot API body around the updates. An
// empty list gives "result":[], which is a valid poll with nothing new.
std::string batch(const std::vector<std::string>& updates) {
  std::string out = R"({"status":200,"body":{"ok":true,"result":[)";
  for (std::size_t i = 0; i < updates.size(); ++i) out += (i ? "," : "") + updates[i];
  return out + "]}}";
}

// Ends a scripted run, because a 409 makes the loop return an error. The body is not JSON and yet
// the error names the code, so the status alone decides here; a 404 or 429 with such a body is
// reported as an invalid response instead.
const std::string kConflict = R"({"status":409,"body":"not read"})";

// offsets and at have one entry per poll and share their index, so at[i] is when the poll with
// offsets[i] arrived.
struct LoopRun {
  base::Result<void> result;
  std::vector<long long> offsets;  // of each getUpdates, in order
  std::vector<long long> at;       // arrival times in ms
  std::vector<std::string> delivered;  // message references of the queued jobs
};

// Points a real adapter at the fake's address. It throws when the adapter cannot be made, which
// fails the test before any polling starts.
TelegramAdapter adapter_for(const tests::support::FakeTelegram& fake) {
  auto adapter = TelegramAdapter::known(fake.token(), 4242, "vrell_bot", fake.api_base());
  if (!adapter) throw std::runtime_error("adapter");
  return *adapter;
}

// Runs the loop against the chat core's real Telegram inbox until it returns.
LoopRun run_loop(tests::support::FakeTelegram& fake, telegram::Durations durations = {}) {
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  bridge::chat::Chat core;
  // cancel_tx stays in scope and sends nothing, so a run has to end through an answer of the fake.
  auto [cancel_tx, cancel_rx] = base::async::watch::make<bool>(false);
  LoopRun run;
  run.result = runtime.block_on(telegram::receive(adapter_for(fake), core.ingress().telegram(adapter_for(fake)),
                                                  std::move(cancel_rx), durations));
  // The loop has returned by now, so nothing more is queued and try_recv can drain the jobs
  // without waiting.
  while (auto job = core.jobs().try_recv()) {
    const auto& input = std::get<bridge::chat::TelegramInput>(job->input);
    run.delivered.push_back(input.event.message.id);
  }
  for (const Value& request : fake.requests("getUpdates")) {
    // The fake records the request body as text, so it has to be parsed a second time. The
    // dereferences below rely on each poll carrying an integer offset, the first one included,
    // which sends 0.
    auto body = base::json::parse(request.find("body")->as_string());
    run.offsets.push_back(*body->find("offset")->as_number().as_int());
    run.at.push_back(*request.find("at")->as_number().as_int());
  }
  return run;
}

TEST(TelegramLoop, OffsetsBatchesAndEnds) {
  // A title change without text: it gives no job, but its id still counts, so the next poll asks
  // for offset 4.
  const std::string service = R"({"update_id":3,"message":{"message_id":3,"chat":{"id":555,"type":"private"},"from":{"id":77},"new_chat_title":"x"}})";
  struct Case {
    std::string name;
    std::vector<std::string> answers;
    std::vector<long long> offsets;
    std::vector<long long> delivered;  // message ids
    std::string error;
  };
  // The next offset is the last id plus one, so 10 and 11 lead to 12. A batch is checked whole
  // before anything is delivered: in the unordered row update 8 is fine by itself and update 5
  // precedes the string id, yet neither is queued. The largest 64-bit id is refused because its
  // successor would overflow, while one more no longer reads as an integer and counts as missing.
  const std::vector<Case> cases = {
      {"ids 10 and 11, then 12", {batch({message_update(10), message_update(11)}), kConflict}, {0, 12}, {10, 11},
       "Telegram polling refused (code 409)"},
      {"equal ids accepted, the repeat skipped", {batch({message_update(7), message_update(7), message_update(8)}), kConflict},
       {0, 9}, {7, 8}, "Telegram polling refused (code 409)"},
      {"a service message moves the offset", {batch({service}), batch({message_update(4)}), kConflict}, {0, 4, 5}, {4},
       "Telegram polling refused (code 409)"},
      {"an empty batch polls again at once", {batch({}), kConflict}, {0, 0}, {}, "Telegram polling refused (code 409)"},
      {"unordered", {batch({message_update(8), message_update(7)})}, {0}, {}, "Unordered Telegram updates"},
      {"negative id", {batch({R"({"update_id":-1})"})}, {0}, {}, "Invalid Telegram update ID"},
      // As text: the fake's JSON numbers are doubles.
      {"largest id", {R"({"status":200,"body":"{\"ok\":true,\"result\":[{\"update_id\":9223372036854775807}]}"})"}, {0}, {},
       "Invalid Telegram update ID"},
      {"beyond 64 bits", {R"({"status":200,"body":"{\"ok\":true,\"result\":[{\"update_id\":9223372036854775808}]}"})"}, {0},
       {}, "Telegram update ID missing"},
      {"string id", {batch({message_update(5), R"({"update_id":"6"})"})}, {0}, {}, "Telegram update ID missing"},
      {"ok false with code 400", {R"({"status":200,"body":{"ok":false,"error_code":400,"description":"Bad"}})"}, {0}, {},
       "Telegram polling refused (code 400)"},
      {"401", {R"({"status":401,"body":"{}"})"}, {0}, {}, "Telegram polling refused (code 401)"},
      {"404 not JSON", {R"({"status":404,"body":"<html>"})"}, {0}, {}, "Invalid Telegram polling response"},
      {"429 not JSON", {R"({"status":429,"body":"slow down"})"}, {0}, {}, "Invalid Telegram polling response"},
      {"ok without a result array", {R"({"status":200,"body":{"ok":true,"result":{}}})"}, {0}, {},
       "Invalid Telegram polling response"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each row keeps scripted answers and recorded requests from leaking into the
    // next one.
    tests::support::FakeTelegram fake;
    for (const std::string& answer : c.answers) fake.reply("getUpdates", answer);
    LoopRun run = run_loop(fake);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().message(), c.error);
    EXPECT_EQ(run.offsets, c.offsets);
    std::vector<std::string> expected;
    auto adapter = adapter_for(fake);
    // The references are built for chat 555, so a row that expects deliveries must keep
    // message_update's default chat.
    for (long long id : c.delivered) expected.push_back(adapter.message_reference(555, std::nullopt, id));
    EXPECT_EQ(run.delivered, expected);
  }
}

TEST(TelegramLoop, RateLimitsAndBackOffWaitsReadFromTheGapsBetweenPolls) {
  using namespace std::chrono_literals;
  // One "second" of the loop lasts 150 ms here. The expected waits add up to 65 units, so the test
  // takes about 9.75 seconds.
  const long long unit = 150;
  tests::support::FakeTelegram fake;
  const std::string transient = R"({"status":502,"body":"bad gateway"})";
  // Each answer is paired with the wait expected after it, in units. A retry_after of 0 still
  // waits 1. Transient failures double the back-off through 1, 2, 4, 8 and 16 up to a cap of 30,
  // and an error_code of 503 inside a 200 answer counts as one of them.
  const std::vector<std::pair<std::string, double>> script = {
      {R"({"status":429,"body":{"ok":false,"error_code":429,"parameters":{"retry_after":0}}})", 1},
      {transient, 1},
      {R"({"status":200,"body":{"ok":false,"error_code":429,"parameters":{"retry_after":2}}})", 2},
      {transient, 2},  // the rate limit left the back-off where it was
      {transient, 4},
      {R"({"status":200,"body":{"ok":false,"error_code":503}})", 8},
      {transient, 16},
      {transient, 30},  // not 32
      {batch({}), 0},
      {transient, 1},  // a success brought it back to 1
  };
  for (const auto& [answer, wait] : script) fake.reply("getUpdates", answer);
  // Stops the loop after the last wait; its arrival also closes the last gap measured below.
  fake.reply("getUpdates", kConflict);
  telegram::Durations durations;
  durations.second = std::chrono::milliseconds(unit);
  LoopRun run = run_loop(fake, durations);
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "Telegram polling refused (code 409)");
  // Ten answers and the final conflict make eleven polls. This must hold before the gaps are read,
  // since the loop below indexes i + 1.
  ASSERT_EQ(run.at.size(), script.size() + 1);
  for (std::size_t i = 0; i < script.size(); ++i) {
    // Measured from arrival to arrival, so a gap also holds the time the fake took to answer and
    // the next request took to come in.
    const long long gap = run.at[i + 1] - run.at[i];
    const long long expected = static_cast<long long>(script[i].second * unit);
    // Allows 5 ms below the wait and less than one unit above it, so a wait that is a whole unit
    // off fails. For a wait of 2 units the range is 295 ms up to but not including 435 ms, and 3
    // units would be 450 ms. At the cap, 30 units end below 4,635 ms while 32 would be 4,800 ms.
    EXPECT_GE(gap, expected - 5) << "wait " << i;
    EXPECT_LT(gap, expected + unit * 9 / 10) << "wait " << i;
  }
}

TEST(TelegramLoop, AFullInboxKeepsEventsPerConversationWhilePollingGoesOnAndTheCoreRefusalEndsIt) {
  tests::support::FakeTelegram fake;
  fake.reply("getUpdates", batch({message_update(1, 555), message_update(2, 555), message_update(4, 556)}));
  fake.reply("getUpdates", batch({message_update(5, 555)}));
  // Takes over once the two scripted batches are used up; the delay of 50 keeps the loop from
  // spinning on empty polls.
  fake.always("getUpdates", R"({"status":200,"body":{"ok":true,"result":[]},"delay":50})");
  // The harness has a single permit, so update 1 takes it and the later ones have to wait inside
  // the loop.
  tests::support::ChatHarness harness(1);
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto [cancel_tx, cancel_rx] = base::async::watch::make<bool>(false);
  // The loop runs on the runtime's own thread while this thread frees permits and checks the
  // queue; the future hands back its result at the end.
  auto ended = boost::asio::co_spawn(runtime.executor(),
                                     telegram::receive(adapter_for(fake), harness.sender("telegram"), std::move(cancel_rx), {}),
                                     boost::asio::use_future);
  // Updates 2 and 4 find no permit and are kept; polling goes on past them, and update 5 waits
  // behind update 2 of its conversation.
  fake.wait_requests("getUpdates", 3);
  ASSERT_TRUE(harness.wait_queued(1));
  // The second poll already asks for 5, one past update 4, although updates 2 and 4 have not been
  // queued. That offset confirms them to Telegram, which will not send them again, so the loop
  // holds what is left of them.
  EXPECT_EQ(*base::json::parse(fake.requests("getUpdates")[1].find("body")->as_string())->find("offset")->as_number().as_int(), 4 + 1);
  // Gives the texts of the queued events, not their ids; message_update puts the id in the text.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& event : harness.queued()) out.push_back(event.message.text);
    return out;
  };
  // The third poll shows that both batches were taken in, so a single queued event means the other
  // three are being held back.
  EXPECT_EQ(ids(), (std::vector<std::string>{"hello 1"}));
  // Each freed permit lets the oldest kept event of the first conversation in line go, in order.
  harness.finish_one();
  // Waiting after each freed permit lets one kept event through at a time, which makes the order
  // checked below certain.
  ASSERT_TRUE(harness.wait_queued(2));
  harness.finish_one();
  ASSERT_TRUE(harness.wait_queued(3));
  harness.finish_one();
  ASSERT_TRUE(harness.wait_queued(4));
  // Update 5 goes before update 4 although it came in a later batch: conversation 555 keeps its
  // place in line until its kept events are gone. Arrival order holds within a conversation, not
  // across them.
  EXPECT_EQ(ids(), (std::vector<std::string>{"hello 1", "hello 2", "hello 5", "hello 4"}));
  // An event the core refuses ends the loop.
  harness.force(tests::support::ChatHarness::Outcome::Kind::Closed);
  // Scripted after the forced outcome, because the running loop may fetch update 6 at once and
  // must then meet the refusal.
  fake.reply("getUpdates", batch({message_update(6, 557)}));
  // Blocks until the loop returns, so a loop that ignored the refusal would hang the test here.
  auto result = ended.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Telegram core inbox unavailable");
}

TEST(TelegramLoop, EndsWithSuccessWhenCancelledOrTheInboxCloses) {
  tests::support::FakeTelegram fake;
  // No poll gets an answer, so the loop has to end while a request is still in flight.
  fake.always("getUpdates", R"({"hang":true})");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  {
    // Held in an optional so that the core can be destroyed while the loop is still running.
    auto core = std::make_optional<bridge::chat::Chat>();
    auto [cancel_tx, cancel_rx] = base::async::watch::make<bool>(false);
    auto ended = boost::asio::co_spawn(
        runtime.executor(), telegram::receive(adapter_for(fake), core->ingress().telegram(adapter_for(fake)), std::move(cancel_rx), {}),
        boost::asio::use_future);
    // Makes sure the first poll is under way, so the stop arrives during a request and not before
    // the loop began.
    fake.wait_requests("getUpdates", 1);
    core.reset();  // the core stops: its shutdown sender goes away
    // Stopping the core is a normal end and gives a success value, unlike the refused event in the
    // test above. cancel_tx is still alive and unsent, so the core is the cause.
    EXPECT_TRUE(ended.get());
  }
  {
    bridge::chat::Chat core;
    auto [cancel_tx, cancel_rx] = base::async::watch::make<bool>(false);
    auto ended = boost::asio::co_spawn(
        runtime.executor(), telegram::receive(adapter_for(fake), core.ingress().telegram(adapter_for(fake)), std::move(cancel_rx), {}),
        boost::asio::use_future);
    // The fake is shared with the block above and its count goes on, so the second request is this
    // loop's first.
    fake.wait_requests("getUpdates", 2);
    cancel_tx.send(true);
    EXPECT_TRUE(ended.get());
  }
}

TEST(TelegramLoop, OnlyARefusedTokenKeepsTheCallerDown) {
  // Codes 401 and 403 count under both message prefixes. Other refusals, such as 409 and 400, do
  // not, and 4010 shows that the code must match whole and not just begin with 401.
  const std::pair<const char*, bool> cases[] = {
      {"Telegram polling refused (code 401)", true},      {"Telegram polling refused (code 403)", true},
      {"Telegram API refused request (code 401)", true},  {"Telegram API refused request (code 403)", true},
      {"Telegram polling refused (code 409)", false},     {"Telegram polling refused (code 400)", false},
      {"Invalid Telegram polling response", false},       {"Unordered Telegram updates", false},
      {"Telegram core inbox unavailable", false},         {"Telegram API refused request (code 4010)", false},
  };
  // The error is built from its text alone, so the decision rests on the wording; changing either
  // refusal message would change the answer too.
  for (const auto& [text, refused] : cases) EXPECT_EQ(telegram::token_refused(base::Error(text)), refused) << text;
}

TEST(TelegramLoop, ConfiguredNeedsATokenAndExactlyPollingMode) {
  struct Case {
    const char* token;
    const char* mode;
    std::optional<bool> answer;  // nothing: the polling-mode error
  };
  // The token is looked at first: when it is unset or blank the answer is false, even with no mode
  // set. With a token, the mode must equal "polling" exactly, so a capital letter or a leading
  // space gives the error.
  const std::vector<Case> cases = {
      {nullptr, "polling", false}, {"   ", "polling", false}, {" \t", nullptr, false}, {"123:abc", "polling", true},
      {"123:abc", "Polling", std::nullopt}, {"123:abc", nullptr, std::nullopt}, {"123:abc", " polling", std::nullopt},
      {"123:abc", "webhook", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.token ? c.token : "(unset)") + " / " + (c.mode ? c.mode : "(unset)"));
    // The environment belongs to the whole process, so each row sets or clears both variables;
    // otherwise a value from the row before would still apply.
    if (c.token) ::setenv("TELEGRAM_BOT_TOKEN", c.token, 1);
    else ::unsetenv("TELEGRAM_BOT_TOKEN");
    if (c.mode) ::setenv("TELEGRAM_MODE", c.mode, 1);
    else ::unsetenv("TELEGRAM_MODE");
    auto answer = telegram::configured();
    // Tests whether an answer is expected at all, not whether it is true: rows that expect false
    // also take this branch.
    if (c.answer) {
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), "Telegram requires polling mode; configured mode is unsupported or missing");
    }
  }
  ::unsetenv("TELEGRAM_BOT_TOKEN");
  ::unsetenv("TELEGRAM_MODE");
}

}  // namespace
