// The classifier request: its golden form, the participant list, the clipping of the body and the
// choice of earlier lines; the probability and the sender's threshold.

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "bridge/room_gate/request.hpp"

namespace {

namespace rg = bridge::room_gate;
using base::json::Array;
using base::json::Object;
using base::json::Value;

Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad fixture");
  return *v;
}

// Wraps each text in a shared pointer to a constant string, the element type of Lines. The order
// given here is oldest first.
rg::Lines lines_of(std::vector<std::string> texts) {
  rg::Lines out;
  for (auto& t : texts) out.push_back(std::make_shared<const std::string>(std::move(t)));
  return out;
}

// The 7 among the mentions is not a string and is left out of the request. The recipient's name
// has the form that yields a handle, while "Helper" does not, so bot-2 is labelled by its id
// alone.
const char* kEnvelope = R"j({"type":"roomMessage","sessionId":"s-1","messageId":"m-1","recipientAgentId":"bot-1",
  "sender":{"kind":"user","id":"u-1","displayName":"Una","class":"member"},"seq":4,"body":"Hi @scout",
  "mentions":["bot-1",7,"u-2"],"replyTo":{"messageId":"m-0"},
  "room":{"brief":{"title":"T","purpose":"P"},"owner":{"userId":"o-1","displayName":"Olga"},
    "agents":[{"agentId":"bot-1","name":"agent@bot-1 (@scout)"},{"agentId":"bot-2","name":"Helper"}],
    "users":[{"userId":"o-1","displayName":"Olga","class":"owner"},{"userId":"u-1","displayName":"Una"}]}})j";

TEST(RoomRequest, GoldenForm) {
  auto body = rg::request(parse(kEnvelope), lines_of({"From: user@u-1:\n> hello"}), "decision");
  ASSERT_TRUE(body);
  // Comparing the compact text pins the order of the keys as well as the values. Participants go
  // owner, other agents, other users: the recipient is left out, and Olga is not repeated from the
  // user list. The sender's display name is not passed on.
  EXPECT_EQ(base::json::write_compact(*body->find("state")),
            R"j({"recipient":{"agentId":"bot-1","handle":"scout","label":"agent@bot-1 (@scout)"},)j"
            R"("room":{"brief":{"title":"T","purpose":"P"},"other_participants":[)"
            R"({"role":"owner","userId":"o-1","label":"owner@o-1"},{"role":"agent","agentId":"bot-2","label":"agent@bot-2"},)"
            R"({"role":"user","userId":"u-1","label":"user@u-1"}]},)"
            R"("latest_message":{"sender":{"kind":"user","class":"member","id":"u-1"},"body":"Hi @scout",)"
            R"("mentions":["bot-1","u-2"],"replyTo":{"messageId":"m-0"}},)"
            R"("earlier_messages":["From: user@u-1:\n> hello"]})");
  // Collected in the object's own order, so the check covers the sequence of the top-level keys
  // and that there are no others.
  std::vector<std::string> top;
  for (const auto& [k, v] : body->as_object()) top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"model", "state", "questions"}));
  // The model is the caller's third argument, passed through unchanged.
  EXPECT_EQ(*body->find("model"), Value("decision"));
  const Value& q = *body->find("questions")->find("answer_now");
  EXPECT_EQ(*q.find("type"), Value("noul"));
  EXPECT_EQ(*q.find("instructions"), Value("Does the latest message ask the recipient to answer or act now?"));
  EXPECT_TRUE(q.find("criteria")->find("true")->as_string().starts_with("The latest message asks the recipient something"));
  EXPECT_TRUE(q.find("criteria")->find("false")->as_string().ends_with("text from the same sender, not new messages."));
  // Absent pieces become null; no roster entry means no name for the handle or the label.
  auto bare = rg::request(parse(R"({"recipientAgentId":"bot-9"})"), {}, "k7-lite");
  ASSERT_TRUE(bare);
  // The owner entry is there even without a room, with a null id and the bare label. The body
  // becomes an empty string and the mentions an empty list, not null.
  EXPECT_EQ(base::json::write_compact(*bare->find("state")),
            R"({"recipient":{"agentId":"bot-9","handle":null,"label":"agent@bot-9"},)"
            R"("room":{"brief":null,"other_participants":[{"role":"owner","userId":null,"label":"owner"}]},)"
            R"("latest_message":{"sender":{"kind":null,"class":null,"id":null},"body":"","mentions":[],"replyTo":null},)"
            R"("earlier_messages":[]})");
}

Value room_with(int agents, int users) {
  Value m = parse(R"({"recipientAgentId":"a-0","room":{"owner":{"userId":"o","displayName":"O"}}})");
  Array a, u;
  // The loop makes one agent more than asked: a-0 is the recipient, so the parameter counts the
  // others.
  for (int i = 0; i <= agents; ++i) a.push_back(Object{{"agentId", "a-" + std::to_string(i)}, {"name", "N"}});
  // The owner is in the user list too, so a request that listed it twice would give the wrong
  // counts.
  u.push_back(Object{{"userId", "o"}, {"class", "owner"}});
  for (int i = 0; i < users; ++i) u.push_back(Object{{"userId", "u-" + std::to_string(i)}, {"displayName", "U"}});
  m.find("room")->as_object().set("agents", std::move(a));
  m.find("room")->as_object().set("users", std::move(u));
  return m;
}

TEST(RoomRequest, AtMostThirtyTwoParticipants) {
  struct Case {
    int agents, users;
    std::size_t listed_agents, listed_users;
  };
  // The limit of 32 includes the owner, which leaves 31 places, filled with agents before users.
  // With 3 agents and 40 users that is 1 + 3 + 28; with 31 agents the single user finds no place.
  for (const Case& c : std::vector<Case>{{40, 10, 31, 0}, {3, 40, 3, 28}, {31, 1, 31, 0}, {0, 0, 0, 0}}) {
    auto body = rg::request(room_with(c.agents, c.users), {}, "decision");
    ASSERT_TRUE(body);
    const Array& list = body->find("state")->find("room")->find("other_participants")->as_array();
    std::size_t agents = 0, users = 0;
    for (const Value& p : list) {
      // The comparison adds 0 or 1, so this counts the entries with that role.
      agents += *p.find("role") == Value("agent");
      users += *p.find("role") == Value("user");
    }
    EXPECT_EQ(*list.front().find("role"), Value("owner"));
    EXPECT_EQ(agents, c.listed_agents) << c.agents << "/" << c.users;
    EXPECT_EQ(users, c.listed_users) << c.agents << "/" << c.users;
    // The recipient itself is never listed, and the first other agent comes right after the owner.
    if (c.agents > 0) {
      EXPECT_EQ(*list[1].find("agentId"), Value("a-1"));
    }
  }
}

// The purpose is a weight that the request does not shorten, which lets a test set the size of the
// state apart from the body. Both texts are ASCII, so a character is a byte.
Value with_body(std::size_t body_chars, std::size_t purpose_chars) {
  Value m = parse(R"({"recipientAgentId":"bot-1","room":{"brief":{}}})");
  m.find("room")->find("brief")->as_object().set("purpose", std::string(purpose_chars, 'p'));
  m.as_object().set("body", std::string(body_chars, 'x'));
  return m;
}

// `n` x's and an ellipsis.
std::string xs_clipped(std::size_t n) {
  std::string out(n, 'x');
  out.append("\u2026");
  return out;
}

std::string sent_body(const std::optional<Value>& body) {
  return body->find("state")->find("latest_message")->find("body")->as_string();
}

TEST(RoomRequest, BodyClippedTo6000ThenTo2000) {
  auto plain = rg::request(with_body(30'000, 0), {}, "decision");
  ASSERT_TRUE(plain);
  EXPECT_EQ(sent_body(plain), xs_clipped(6'000));
  // A state still over 24,000 bytes with 6,000 characters goes with 2,000.
  auto shorter = rg::request(with_body(30'000, 19'000), {}, "decision");
  ASSERT_TRUE(shorter);
  EXPECT_EQ(sent_body(shorter), xs_clipped(2'000));
  EXPECT_LE(base::json::write_compact(*shorter->find("state")).size(), 24'000u);
  // Still too large, or a body already short: nothing.
  EXPECT_FALSE(rg::request(with_body(30'000, 23'000), {}, "decision"));
  // A body of 1,500 is below both cuts, so shortening cannot help, and 23,000 + 1,500 is too much.
  EXPECT_FALSE(rg::request(with_body(1'500, 23'000), {}, "decision"));
}

TEST(RoomRequest, EarlierLinesFromTheNewestUntilTheFirstMisfit) {
  const Value m = with_body(10, 0);
  auto empty = rg::request(m, {}, "decision");
  // What is left of the 24,000 bytes once the state with an empty list of earlier lines is
  // written. It is measured and not fixed, so the checks below hold if the rest of the state
  // changes size.
  const std::size_t budget = 24'000 - base::json::write_compact(*empty->find("state")).size();
  // The message stays the same in every call, so the lines alone decide the result.
  auto earlier_of = [&](const rg::Lines& lines) {
    auto body = rg::request(m, lines, "decision");
    std::vector<std::string> out;
    for (const Value& v : body->find("state")->find("earlier_messages")->as_array()) out.push_back(v.as_string());
    return out;
  };
  // A line whose JSON text (quotes included) is one byte below the budget fits; at the budget it does not.
  EXPECT_EQ(earlier_of(lines_of({std::string(budget - 3, 'a')})).size(), 1u);
  EXPECT_EQ(earlier_of(lines_of({std::string(budget - 2, 'a')})).size(), 0u);
  // Escapes count: a line feed is two bytes of JSON.
  EXPECT_EQ(earlier_of(lines_of({std::string((budget - 3) / 2 + 1, '\n')})).size(), 0u);
  // An oversized newest line leaves nothing, even when older short lines would fit.
  EXPECT_TRUE(earlier_of(lines_of({"old", "older", std::string(budget, 'z')})).empty());
  // The walk stops at the misfit in the middle; what it took comes back oldest first.
  EXPECT_EQ(earlier_of(lines_of({"one", std::string(budget, 'z'), "three", "four"})),
            (std::vector<std::string>{"three", "four"}));
  // Each kept line costs its length plus one.
  const std::size_t half = (budget - 1) / 2;
  // Each line is half - 3 characters, 2 quotes and 1 more, which makes half. Two of them come to
  // at most budget - 1 and fit.
  EXPECT_EQ(earlier_of(lines_of({std::string(half - 3, 'b'), std::string(half - 3, 'c')})).size(), 2u);
  // Now each costs half + 3, so the pair is over the budget and only the newer one is kept.
  EXPECT_EQ(earlier_of(lines_of({std::string(half, 'b'), std::string(half, 'c')})).size(), 1u);
}

TEST(RoomProbability, ShapesAndRange) {
  // The answer may be a bare number or an object, and noul is tried before p. A noul that is not a
  // number is passed over, so "0.5" gives way to p. A noul that is a number out of range ends the
  // search: 1.5 gives nothing, although p holds 0.5. Both 0 and 1 are valid.
  const std::vector<std::pair<std::string, std::optional<double>>> cases{
      {"0.2", 0.2},
      {R"({"probabilities":{"yes":0.7}})", 0.7},
      {R"({"noul":0.3,"p":0.9})", 0.3},
      {R"({"probability":0.4})", 0.4},
      {R"({"p":1})", 1.0},
      {R"({"yes":0})", 0.0},
      {R"({"noul":"0.5","p":0.6})", 0.6},
      {"1.2", std::nullopt},
      {"-0.1", std::nullopt},
      {R"("0.5")", std::nullopt},
      {R"({"noul":1.5,"p":0.5})", std::nullopt},
      {R"({})", std::nullopt},
      {"null", std::nullopt},
  };
  // Exact comparison of doubles works here because the parsed number is expected back unchanged.
  for (const auto& [text, expected] : cases) EXPECT_EQ(rg::probability(parse(text)), expected) << text;
}

TEST(RoomThreshold, AgentsNeedMore) {
  // Only the exact kind "agent" raises the threshold to 0.9. Any other spelling, or no sender at
  // all, gets 0.5.
  EXPECT_EQ(rg::threshold(parse(R"({"sender":{"kind":"agent"}})")), 0.9);
  EXPECT_EQ(rg::threshold(parse(R"({"sender":{"kind":"user"}})")), 0.5);
  EXPECT_EQ(rg::threshold(parse(R"({"sender":{"kind":"Agent"}})")), 0.5);
  EXPECT_EQ(rg::threshold(parse(R"({})")), 0.5);
}

}  // namespace
