// The pure pieces of a room turn: the outcome table, the reply text, the negotiation check, the
// working directory and the member order of the turn requests.

#include <map>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "bridge/rooms/turn.hpp"

namespace {

namespace rooms = bridge::rooms;
using base::json::Value;

// Throws on a malformed fixture, so the test fails at once instead of dereferencing a result that
// holds no value.
Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad fixture");
  return *v;
}

// The rows pin the order of the rules as well as their results. A refusal is found first:
// "accepted":false gives "refused" even beside "ok":true, and "ok":false does so even beside
// "accepted":true. A missing "ok" or a turn that was not prompted then gives "failed", although
// the reply names a message.
TEST(RoomTurnOutcome, FirstMatchingRuleWins) {
  struct Case {
    std::string reply;
    bool prompted;
    bool empty;
    std::string outcome;
  };
  // Types are strict: "accepted":"true" is a string and ends as "unknown", as does an empty
  // messageId. "silent" needs noContent in the reply and an empty turn together. An empty turn
  // without noContent is "unknown", and noContent beside a messageId on a turn with text is
  // "published".
  const std::vector<Case> cases{
      {R"({"ok":false,"outcome":{"accepted":true}})", true, false, "refused"},
      {R"({"ok":true,"outcome":{"accepted":false}})", true, false, "refused"},
      {R"({"ok":"yes","outcome":{"accepted":false}})", true, false, "refused"},
      {R"({"outcome":{"accepted":true,"messageId":"x"}})", true, false, "failed"},
      {R"({"ok":true,"outcome":{"accepted":true,"messageId":"x"}})", false, false, "failed"},
      {R"({"ok":true,"outcome":{"accepted":"true","messageId":"x"}})", true, false, "unknown"},
      {R"({"ok":true,"outcome":{"accepted":true,"noContent":true}})", true, true, "silent"},
      {R"({"ok":true,"outcome":{"accepted":true,"noContent":true,"messageId":"x"}})", true, false, "published"},
      {R"({"ok":true,"outcome":{"accepted":true,"messageId":"x"}})", true, false, "published"},
      {R"({"ok":true,"outcome":{"accepted":true,"messageId":""}})", true, false, "unknown"},
      {R"({"ok":true,"outcome":{"accepted":true}})", true, true, "unknown"},
      {R"({"ok":true})", true, false, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(rooms::turn_outcome(parse(c.reply), c.prompted, c.empty), c.outcome) << c.reply;
}

// Only text is quoted here; kind and type are spliced in raw, so they must need no JSON escaping.
// The content member is present for every kind, tool calls included.
Value update(std::string kind, std::string text = "", std::string type = "text") {
  return parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"n","update":{"sessionUpdate":")" +
               kind + R"(","content":{"type":")" + type + R"(","text":)" + base::json::quote(text) + "}}}}");
}

TEST(RoomTurnText, TextAfterTheLastToolCallWithinTheLimit) {
  // The tool call discards "one ", and the chunks after it are joined with nothing between them.
  EXPECT_EQ(*rooms::room_text({update("agent_message_chunk", "one "), update("tool_call"),
                               update("agent_message_chunk", "two"), update("agent_message_chunk", "!")}),
            "two!");
  // A turn that ends on a tool call yields an empty string, not an error.
  EXPECT_EQ(*rooms::room_text({update("agent_message_chunk", "one"), update("tool_call")}), "");
  // Thoughts, tool call updates and image chunks add nothing, even though each of these updates
  // carries a text member.
  EXPECT_EQ(*rooms::room_text({update("agent_thought_chunk", "hmm"), update("tool_call_update", "x"),
                               update("agent_message_chunk", "img", "image"), update("agent_message_chunk", "ok")}),
            "ok");
  // Two halves make 32,768 + 32,768 = 65,536 bytes, which is still accepted; the extra "b" makes
  // 65,537 and turns the result into an error. The limit therefore applies to the joined text, not
  // to a single chunk.
  const std::string half(32'768, 'a');
  EXPECT_EQ(rooms::room_text({update("agent_message_chunk", half), update("agent_message_chunk", half)})->size(), 65'536u);
  auto over = rooms::room_text({update("agent_message_chunk", half), update("agent_message_chunk", half + "b")});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "room response exceeds publication limit");
}

TEST(RoomTurnNegotiation, VersionAndResume) {
  // Starts with a comma and closes its own braces, so a row can splice it in after protocolVersion
  // and add just the final brace.
  const std::string resume = R"(,"agentCapabilities":{"sessionCapabilities":{"resume":{}}})";
  struct Case {
    std::string result;
    bool needs_resume;
    std::string error;
  };
  // The version must be the integer 1: the string "1" and the double 1.0 are both refused. Resume
  // matters when needs_resume is set, and it must then be an object, since a plain true does not
  // count as advertised.
  const std::vector<Case> cases{
      {R"({"protocolVersion":1})", false, ""},
      {R"({"protocolVersion":1)" + resume + "}", true, ""},
      {R"({"protocolVersion":1})", true, "existing room binding requires advertised native resume"},
      {R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"resume":true}}})", true,
       "existing room binding requires advertised native resume"},
      {R"({"protocolVersion":2)" + resume + "}", true, "room execution requires negotiated ACP v1"},
      {R"({"protocolVersion":"1"})", false, "room execution requires negotiated ACP v1"},
      {R"({"protocolVersion":1.0})", false, "room execution requires negotiated ACP v1"},
      {R"({})", false, "room execution requires negotiated ACP v1"},
  };
  for (const auto& c : cases) {
    auto checked = rooms::check_room_negotiation(parse(c.result), c.needs_resume);
    // Success is compared as an empty message, so one expectation covers both kinds of row.
    EXPECT_EQ(checked ? "" : checked.error().message(), c.error) << c.result;
  }
}

TEST(RoomTurnCwd, AbsolutePathsOnly) {
  // The stub lookup ignores the name it is asked for and gives the same value each time, so the
  // rows say nothing about which variable is read.
  auto cwd = [](std::optional<std::string> value) {
    return rooms::room_cwd([value](std::string_view) { return value; });
  };
  // Unset, empty and relative values fall back to the default directory. An absolute path is kept
  // as written, trailing space included.
  EXPECT_EQ(cwd(std::nullopt), "/home/node");
  EXPECT_EQ(cwd(""), "/home/node");
  EXPECT_EQ(cwd("work/room"), "/home/node");
  EXPECT_EQ(cwd("/srv/room "), "/srv/room ");
}

TEST(RoomTurnRequests, MembersInOrder) {
  // epochId is an object here to show that it is carried over as a whole value. There is no
  // setupRevision, which makes the admit request write it as null instead of leaving it out.
  Value message = parse(R"({"sessionId":"s","messageId":"m","epochId":{"e":1},"recipientAgentId":"a"})");
  Value admit = rooms::admit_request(message, "a", "att", "native");
  std::vector<std::string> keys;
  // Walking the object gives its members in order, so comparing the key lists catches a reordered
  // member as well as a missing or added one.
  for (const auto& [k, v] : admit.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "sessionId", "agentId", "attemptId", "triggerMessageId",
                                            "epochId", "setupRevision", "nativeSessionId"}));
  EXPECT_EQ(*admit.find("epochId"), parse(R"({"e":1})"));
  EXPECT_TRUE(admit.find("setupRevision")->is_null());
  // 36 characters is the length of a UUID in text form; the value differs from what a fixture
  // could state, so just its length is checked.
  EXPECT_EQ(admit.find("id")->as_string().size(), 36u);
  // The empty reply text is what sets noContent to true here; with "hi" below it is false.
  Value complete = rooms::complete_request(message, "a", "att", "", parse(R"({"stopReason":"end_turn","usage":{"t":1}})"));
  keys.clear();
  for (const auto& [k, v] : complete.as_object()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "id", "sessionId", "agentId", "attemptId", "body", "stopReason",
                                            "usage", "noContent"}));
  EXPECT_EQ(*complete.find("noContent"), Value(true));
  EXPECT_EQ(*complete.find("stopReason"), Value("end_turn"));
  // With a null prompt result, stopReason and usage stay in the request as nulls.
  Value failed = rooms::complete_request(message, "a", "att", "hi", Value());
  EXPECT_TRUE(failed.find("stopReason")->is_null());
  EXPECT_TRUE(failed.find("usage")->is_null());
  EXPECT_EQ(*failed.find("noContent"), Value(false));
}

}  // namespace
