// Room history lines and held messages: labels, the text forms, History and Held.

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "bridge/room_gate/history.hpp"

namespace {

namespace rg = bridge::room_gate;
using base::json::Value;

// A fixture that does not parse throws, so the test fails there instead of going on with an empty
// value.
Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad fixture");
  return *v;
}

// The sender is spliced in as raw JSON and must be valid by itself. The body is set as a value
// after parsing, so line breaks and quotes in it need no escaping.
Value message(std::int64_t seq, std::string body, std::string sender = R"({"kind":"user","id":"u-1"})") {
  Value m = parse(R"({"sessionId":"s","messageId":"m","recipientAgentId":"a","sender":)" + sender + "}");
  m.as_object().set("seq", seq);
  m.as_object().set("body", std::move(body));
  return m;
}

TEST(RoomLabels, KindsIdsAndHandles) {
  struct Case {
    std::string kind;
    Value id;
    Value display;
    std::string expected;
  };
  // One character over the longest id a label accepts; the row with 64 characters sits right at
  // the limit.
  const std::string long_id(65, 'a');
  // The id joins the kind only if it is a string of 1 to 64 characters without a space; otherwise
  // the kind stands alone. An agent's display name is used only when it is exactly its own
  // "agent@id (@handle)". So bot-1 showing "agent@bot-2 (@scout)" is still labelled agent@bot-1,
  // and a trailing space is enough to lose the handle.
  const std::vector<Case> cases{
      {"user", "u-7", Value(), "user@u-7"},
      {"user", "u 7", Value(), "user"},
      {"user", long_id, Value(), "user"},
      {"user", std::string(64, 'b'), Value(), "user@" + std::string(64, 'b')},
      {"user", 7, Value(), "user"},
      {"user", "", Value(), "user"},
      {"agent", "bot-1", "agent@bot-1 (@scout)", "agent@bot-1 (@scout)"},
      {"agent", "bot-1", "Scout Bot", "agent@bot-1"},
      {"agent", "bot-1", "agent@bot-2 (@scout)", "agent@bot-1"},
      {"agent", "bot-1", "agent@bot-1 (@sc out)", "agent@bot-1"},
      {"agent", "bot-1", "agent@bot-1 (@scout) ", "agent@bot-1"},
      {"user", "u-1", "agent@u-1 (@scout)", "user@u-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rg::label(c.kind, &c.id, &c.display), c.expected) << c.kind << " " << base::json::write_compact(c.id);
  }
  // Null pointers stand for an id and a display name that are absent, which leaves the bare kind.
  EXPECT_EQ(rg::label("owner", nullptr, nullptr), "owner");
  EXPECT_EQ(rg::agent_handle("bot-1", "agent@bot-1 (@scout)"), "scout");
  // An empty handle counts as no handle, not as an empty string.
  EXPECT_EQ(rg::agent_handle("bot-1", "agent@bot-1 (@)"), std::nullopt);
}

TEST(RoomLabels, SenderKinds) {
  // The class "owner", in exactly that case, replaces the kind user. An unknown or missing kind
  // becomes Participant but keeps its id. The agent row needs the j delimiter because its text
  // contains a parenthesis followed by a quote, which would end a plain raw string early.
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"kind":"user","class":"owner","id":"o-1"})", "owner@o-1"},
      {R"({"kind":"user","class":"Owner","id":"u-1"})", "user@u-1"},
      {R"j({"kind":"agent","id":"bot-1","displayName":"agent@bot-1 (@scout)"})j", "agent@bot-1 (@scout)"},
      {R"({"kind":"system","id":"x"})", "Participant@x"},
      {R"({"id":"x"})", "Participant@x"},
      {R"(null)", "Participant"},
  };
  for (const auto& [sender, expected] : cases) {
    EXPECT_EQ(rg::sender_label(parse(R"({"sender":)" + sender + "}")), expected) << sender;
  }
}

TEST(RoomText, LinesClippedMarked) {
  // A carriage return with its line feed makes one break, not two, and a lone carriage return is a
  // break as well.
  EXPECT_EQ(rg::lines("a\r\nb\rc"), "a\nb\nc");
  EXPECT_EQ(rg::lines("a\u0085b\u2028c\u2029d\n"), "a\nb\nc\nd\n");
  const std::string six_hundred(600, 'x');
  EXPECT_EQ(rg::clipped(six_hundred, 600), six_hundred);
  // The limit counts the characters kept, and the ellipsis comes on top: 601 characters in gives
  // 600 and the mark.
  EXPECT_EQ(rg::clipped(six_hundred + "y", 600), six_hundred + "\u2026");
  // Characters are counted, not bytes: each é takes two bytes in UTF-8, yet a limit of 2 keeps two
  // of them whole.
  EXPECT_EQ(rg::clipped("\u00e9\u00e9\u00e9", 2), "\u00e9\u00e9\u2026");
  EXPECT_EQ(rg::clipped("x", 0), "\u2026");
  EXPECT_EQ(rg::clipped("", 0), "");
  // Every line of the body gets its own marker, so a second line cannot pass for a new "From:"
  // header.
  EXPECT_EQ(rg::marked(message(1, "one\r\ntwo"), 600), "From: user@u-1:\n> one\n> two");
  EXPECT_EQ(rg::marked(message(1, "abcdef"), 3), "From: user@u-1:\n> abc\u2026");
  // A message without a body renders like one with an empty body.
  EXPECT_EQ(rg::marked(parse(R"({"sender":{"kind":"agent","id":"b"}})"), 600), "From: agent@b:\n> ");
}

TEST(RoomHistory, KeepsTheSixteenHighestSeqsAndTheFirstLineOfEach) {
  rg::History h;
  // Seventeen messages for sixteen places: seq 1, the lowest, is dropped, and m2 becomes the
  // oldest.
  for (int i = 1; i <= 17; ++i) h.observe(message(i, "m" + std::to_string(i)));
  EXPECT_EQ(h.size(), 16u);
  auto all = h.before(100);
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(*all.front(), "From: user@u-1:\n> m2");
  EXPECT_EQ(*all.back(), "From: user@u-1:\n> m17");
  // Seq 5 is already kept, so the later text is ignored and the next check still finds m5.
  h.observe(message(5, "again"));
  EXPECT_EQ(*h.before(6).back(), "From: user@u-1:\n> m5");
  // A seq below the kept ones goes in and straight out again.
  h.observe(message(1, "old"));
  EXPECT_EQ(*h.before(100).front(), "From: user@u-1:\n> m2");
  // Without an integer seq nothing is recorded.
  rg::History none;
  Value no_seq = message(0, "x");
  no_seq.as_object().erase("seq");
  none.observe(no_seq);
  Value fraction = message(0, "x");
  // A number, but not an integer, so it is treated like a missing seq.
  fraction.as_object().set("seq", base::json::Number("1.5"));
  none.observe(fraction);
  EXPECT_EQ(none.size(), 0u);
}

TEST(RoomHistory, BeforeIsStrictAndAscending) {
  rg::History h;
  // Observed out of order, so the ascending results below come from the history and not from
  // arrival.
  for (int seq : {7, 3, 5}) h.observe(message(seq, "s" + std::to_string(seq)));
  auto lines = h.before(5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(*lines[0], "From: user@u-1:\n> s3");
  EXPECT_EQ(h.before(8).size(), 3u);
  EXPECT_EQ(*h.before(8)[2], "From: user@u-1:\n> s7");
  // Lines are long messages clipped at 600 characters.
  rg::History clip;
  clip.observe(message(1, std::string(700, 'z')));
  EXPECT_EQ(*clip.before(2)[0], "From: user@u-1:\n> " + std::string(600, 'z') + "\u2026");
}

TEST(RoomHeld, LimitsOfEntriesAndBytes) {
  rg::Held full;
  // Empty bodies add no bytes, so this loop reaches the limit of 256 entries with the byte limit
  // untouched.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(full.push_if_fits(message(i, "")));
  EXPECT_FALSE(full.push_if_fits(message(300, "")));

  rg::Held bytes;
  ASSERT_TRUE(bytes.push_if_fits(message(1, std::string(60'000, 'a'))));
  // 60,000 + 6,000 is over 65,536, so this is refused and adds nothing to the total. The next body
  // of 5,536 then fills the limit exactly.
  EXPECT_FALSE(bytes.push_if_fits(message(2, std::string(6'000, 'b'))));
  EXPECT_TRUE(bytes.push_if_fits(message(3, std::string(5'536, 'c'))));
  EXPECT_EQ(bytes.bytes(), 65'536u);
  // A list full of bytes still takes an empty body; one byte more does not fit.
  EXPECT_TRUE(bytes.push_if_fits(message(4, "")));
  EXPECT_FALSE(bytes.push_if_fits(message(5, "x")));
}

TEST(RoomHeld, RefusedMakesRoomFromTheOldest) {
  rg::Held held;
  ASSERT_TRUE(held.push_if_fits(message(1, std::string(30'000, 'a'))));
  ASSERT_TRUE(held.push_if_fits(message(2, std::string(30'000, 'b'))));
  // A body over the byte limit by itself can never fit, so it is the one dropped and counted, and
  // the two held messages stay.
  EXPECT_EQ(held.refused(message(3, std::string(70'000, 'x'))), 1u);
  EXPECT_EQ(held.size(), 2u);
  // 30,000 + 30,000 + 10,000 is over 65,536. Dropping seq 1 leaves 30,000 + 10,000 = 40,000, and
  // the result counts that one removal.
  EXPECT_EQ(held.refused(message(3, std::string(10'000, 'c'))), 1u);
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held.entries().front().seq, 2);
  EXPECT_EQ(held.entries().back().seq, 3);
  EXPECT_EQ(held.bytes(), 40'000u);
  // Room enough: nothing removed.
  EXPECT_EQ(held.refused(message(4, "short")), 0u);
  EXPECT_EQ(held.size(), 3u);
}

TEST(RoomHeld, RendersBySeqStableAndIndented) {
  rg::Held held;
  // Pushed as 9, 4, 4 and then one without a seq. Rendering puts the one without a seq first,
  // keeps the two fours in order of arrival and ends with 9.
  held.push_if_fits(message(9, "nine"));
  held.push_if_fits(message(4, "four a\r\nsecond line", R"({"kind":"agent","id":"bot-1"})"));
  held.push_if_fits(message(4, "four b"));
  Value no_seq = message(0, "none");
  no_seq.as_object().erase("seq");
  // With no body the entry still takes its number and shows an indented empty line.
  no_seq.as_object().erase("body");
  held.push_if_fits(no_seq);
  std::string out = "prefix\n";
  // Render appends to the string, so the prefix must survive.
  held.render(out);
  EXPECT_EQ(out,
            "prefix\n"
            "Held room messages (4, oldest first; each arrived earlier and was not put to you as a turn):\n"
            "[1] From: user@u-1:\n    \n"
            "[2] From: agent@bot-1:\n    four a\n    second line\n"
            "[3] From: user@u-1:\n    four b\n"
            "[4] From: user@u-1:\n    nine\n"
            "End held room messages.\n");
}

}  // namespace
