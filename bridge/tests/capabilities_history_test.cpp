/*
 * Feeds hand-built JSON frames to a HistoryState and checks which sessions count as replaying, who
 * receives the replay and which requests are still live. Small builders produce session/load and
 * session/prompt requests, and track passes each one through setup tracking and then live-request
 * tracking, as one arrival. Answers are simulated with observe_response, which takes the id in its
 * written form. Each state test builds its own HistoryState, so nothing carries over; the shared
 * kV1 is only read.
 */
#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "bridge/capabilities/history.hpp"

namespace bridge::capabilities {
namespace {

using base::json::Value;

// Text that does not parse is reported, but the test goes on with a default Value, so later
// expectations may fail as a consequence of the first one.
Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A key is the JSON text of the id, so 7, 7.0 and "7" give three different keys and a string keeps
// its quotes and escapes. The 25-digit id would lose digits if it passed through a double or a
// 64-bit integer. Null, booleans, arrays and objects give no key, and neither does an absent id.
TEST(IdKey, NumbersAndStringsKeepTheirWrittenForm) {
  struct Case {
    std::string id;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"7", "7"},
      {R"("7")", R"("7")"},
      {"7.0", "7.0"},
      {"1e0", "1e0"},
      {"1234567890123456789012345", "1234567890123456789012345"},
      {R"("a\"b\n")", R"("a\"b\n")"},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(id_key(json(c.id)), c.key) << c.id;
  EXPECT_EQ(entry_id_key(json(R"({"method":"x"})")), std::nullopt);
  EXPECT_NE(id_key(json("7")), id_key(json("7.0")));
}

TEST(Compaction, SupportAndNotificationPredicates) {
  struct Case {
    std::string frame;
    bool want;
  };
  // Support is announced by an object, whatever it holds: {} and {"x":1} both count, while true
  // and null do not.
  const Case support[] = {
      {R"({"params":{"clientCapabilities":{"session":{"compaction":{}}}}})", true},
      {R"({"params":{"clientCapabilities":{"session":{"compaction":{"x":1}}}}})", true},
      {R"({"params":{"clientCapabilities":{"session":{"compaction":true}}}})", false},
      {R"({"params":{"clientCapabilities":{"session":{"compaction":null}}}})", false},
      {R"({"params":{"clientCapabilities":{"session":{}}}})", false},
      {R"({"params":{}})", false},
  };
  for (const auto& c : support) EXPECT_EQ(supports_compaction(json(c.frame)), c.want) << c.frame;

  // The id member must be absent, so even "id":null turns the frame down. The sessionUpdate value
  // is compared whole: neither a longer compaction_update_x nor a shorter compaction matches.
  const Case notification[] = {
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"compaction_update"}}})", true},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"compaction_summary_chunk"}}})", true},
      {R"({"id":null,"method":"session/update","params":{"update":{"sessionUpdate":"compaction_update"}}})", false},
      {R"({"id":3,"method":"session/update","params":{"update":{"sessionUpdate":"compaction_update"}}})", false},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"compaction_update_x"}}})", false},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"compaction"}}})", false},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})", false},
      {R"({"method":"session/other","params":{"update":{"sessionUpdate":"compaction_update"}}})", false},
  };
  for (const auto& c : notification) EXPECT_EQ(compaction_notification(json(c.frame)), c.want) << c.frame;
}

const Value kV1 = json(R"({"protocolVersion":1})");

// The id goes in as raw JSON, so a string id has to bring its own quotes. The session is quoted
// here and must need no escaping.
Value load(std::string_view id, std::string_view session) {
  return json(std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":"session/load","params":{"sessionId":")" +
              std::string(session) + R"("}})");
}
Value prompt(std::string_view id, std::string_view session) {
  return json(std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
              R"(,"method":"session/prompt","params":{"sessionId":")" + std::string(session) + R"(","prompt":[]}})");
}

// Both trackers see each entry and pick out what concerns them: a load opens a leg, a prompt
// becomes a live request. A null negotiated stands for having no initialize result.
void track(HistoryState& h, const Value& entry, const Value* negotiated = &kV1) {
  h.track_session_setup(entry, entry_id_key(entry), negotiated);
  h.track_live_request(entry);
}

TEST(HistoryState, LoadLegDeliversToTheBoundHandleUntilAnswered) {
  HistoryState h;
  track(h, load("5", "A"));
  EXPECT_EQ(h.leg_sequence(), 1u);
  EXPECT_TRUE(h.session_replaying("A"));
  EXPECT_TRUE(h.replay_delivery("A").empty());  // not bound yet
  auto handle = std::make_shared<int>(1);
  // Only 5 names an open leg. The null id has no key and 99 matches nothing, so neither disturbs
  // the binding.
  h.bind_replay_delivery({json("5"), json("null"), json("99")}, handle);
  EXPECT_EQ(h.replay_delivery("A"), std::vector<DeliveryHandle>{handle});
  EXPECT_TRUE(h.live_requests().empty());  // a load is not a live request
  // The answer ends the leg together with its binding, and the session's count entry is removed
  // instead of staying at zero.
  h.observe_response("5");
  EXPECT_FALSE(h.session_replaying("A"));
  EXPECT_TRUE(h.replay_delivery("A").empty());
  EXPECT_TRUE(h.leg_counts().empty());
}

TEST(HistoryState, NoLegWithoutAVersionOneInitialize) {
  // The version has to be the number 1. A 2, the string "1" and a missing member each leave the
  // load without a leg.
  for (const char* negotiated : {R"({"protocolVersion":2})", R"({"protocolVersion":"1"})", R"({})"}) {
    HistoryState h;
    const Value n = json(negotiated);
    track(h, load("5", "A"), &n);
    EXPECT_TRUE(h.replay_legs().empty()) << negotiated;
  }
  HistoryState h;
  track(h, load("5", "A"), nullptr);
  EXPECT_TRUE(h.replay_legs().empty());
  // The version is accepted here, but the numeric sessionId names no session, so again no leg
  // opens.
  track(h, json(R"({"id":6,"method":"session/load","params":{"sessionId":7}})"));
  EXPECT_TRUE(h.replay_legs().empty());
}

TEST(HistoryState, LiveTrafficMakesTheReplayOverlapUntilTheLastLeg) {
  HistoryState h;
  auto older = std::make_shared<int>(1);
  auto younger = std::make_shared<int>(2);
  track(h, load("1", "A"));
  track(h, load("2", "A"));
  h.bind_replay_delivery({json("1")}, older);
  h.bind_replay_delivery({json("2")}, younger);
  // Two legs share session A, yet just the older one's handle is returned, so one replay is not
  // delivered to both.
  EXPECT_EQ(h.replay_delivery("A"), std::vector<DeliveryHandle>{older});
  EXPECT_EQ(h.leg_counts().at("A"), 2u);

  track(h, prompt("3", "A"));
  EXPECT_FALSE(h.session_replaying("A"));
  EXPECT_TRUE(h.replay_delivery("A").empty());
  // Overlap outlives the prompt that caused it. After the answers to 3 and 1, leg 2 is still open
  // and delivery stays off; the answer to 2 closes the last leg and clears the mark.
  h.observe_response("3");
  h.observe_response("1");
  EXPECT_TRUE(h.replay_delivery("A").empty());  // still overlapping: a leg remains
  h.observe_response("2");
  EXPECT_TRUE(h.overlapping_sessions().empty());

  // Clean again: a new load replays.
  track(h, load("4", "A"));
  EXPECT_TRUE(h.session_replaying("A"));
}

TEST(HistoryState, OlderLegAnsweredHandsOverToTheYounger) {
  HistoryState h;
  auto older = std::make_shared<int>(1);
  auto younger = std::make_shared<int>(2);
  track(h, load("1", "A"));
  track(h, load("2", "A"));
  h.bind_replay_delivery({json("1")}, older);
  h.bind_replay_delivery({json("2")}, younger);
  h.observe_response("1");
  EXPECT_EQ(h.replay_delivery("A"), std::vector<DeliveryHandle>{younger});
}

TEST(HistoryState, ALoadWhileLiveRequestsRunOverlapsAtOnce) {
  HistoryState h;
  track(h, prompt("1", "A"));
  // The prompt is already live when the load arrives, so the leg is counted but the session never
  // starts out as replaying.
  track(h, load("2", "A"));
  EXPECT_FALSE(h.session_replaying("A"));
  EXPECT_EQ(h.leg_counts().at("A"), 1u);
}

TEST(HistoryState, ReusedKeyReplacesTheLeg) {
  HistoryState h;
  track(h, load("5", "A"));
  // The second load under id 5 takes the first one's place: the count stays 1 while the sequence
  // moves to 2. Were the count raised to 2, the single answer would leave the session replaying.
  track(h, load("5", "A"));
  EXPECT_EQ(h.leg_counts().at("A"), 1u);
  EXPECT_EQ(h.replay_legs().at("5").sequence, 2u);
  h.observe_response("5");
  EXPECT_FALSE(h.session_replaying("A"));
  // Under another session the old session's count goes back.
  track(h, load("6", "A"));
  track(h, load("6", "B"));
  EXPECT_FALSE(h.leg_counts().contains("A"));
  EXPECT_EQ(h.leg_counts().at("B"), 1u);
}

TEST(HistoryState, LiveRequestsAndRetirement) {
  HistoryState h;
  track(h, prompt("1", "A"));
  track(h, json(R"({"id":"x","method":"session/set_mode","params":{"sessionId":"B"}})"));
  track(h, json(R"({"id":2,"method":"session/cancel","params":{"sessionId":"A"}})"));
  track(h, json(R"({"id":null,"method":"session/prompt","params":{"sessionId":"A"}})"));
  track(h, json(R"({"id":3,"method":"session/prompt","params":{"sessionId":3}})"));
  // Entries 1 and "x" remain, the latter with its quotes in the key. The cancel is not recorded
  // although it has an id, the null id gives no key, and the numeric sessionId is no session.
  EXPECT_EQ(h.live_requests(), (std::map<std::string, std::string>{{"1", "A"}, {R"("x")", "B"}}));
  track(h, load("9", "C"));
  h.retire_pending_calls();
  EXPECT_TRUE(h.live_requests().empty());
  EXPECT_EQ(h.leg_counts().at("C"), 1u);  // legs survive retirement
}

}  // namespace
}  // namespace bridge::capabilities
