// Request capture: which bodies are captured, passed on or refused, the rebuilt body, and the
// strict decoding of the artifact.

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "bridge/mcp/capture.hpp"

namespace bridge::mcp {
namespace {

// Flattens the two layers of capture()'s result: a failure is Refused, a success without a value
// is Nothing, and a success with one is Captured.
enum class Outcome { Nothing, Captured, Refused };

Outcome outcome_of(std::string_view body) {
  auto result = capture(body);
  if (!result) return Outcome::Refused;
  return *result ? Outcome::Captured : Outcome::Nothing;
}

// The artifact text is pasted in as it stands, so malformed JSON, repeated keys and exact byte
// counts reach capture() unchanged. The three closing braces end arguments, params and the
// request.
std::string call_with(std::string_view artifact) {
  return std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"targetSessionId":"s","requestId":"r","artifact":)") +
         std::string(artifact) + "}}}";
}

// nested(2) gives [[]], so the innermost empty array counts as a level.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(McpCapture, CapturedPassedOrRefused) {
  // The quotes count towards the limit: kArtifactLimit - 2 letters and 2 quotes make exactly
  // kArtifactLimit bytes. The row that is one byte over uses kArtifactLimit - 1 letters.
  const std::string big_string = "\"" + std::string(kArtifactLimit - 2, 'x') + "\"";
  struct Case {
    std::string name;
    std::string body;
    Outcome outcome;
  };
  const std::vector<Case> cases = {
      {"plain artifact", call_with(R"({"v":1,"data":{}})"), Outcome::Captured},
      {"other tool", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"attach_file","arguments":{"artifact":{"a":1,"a":2}}}})", Outcome::Nothing},
      {"other method", R"({"method":"tools/list","params":{"name":"materialize_artifact"}})", Outcome::Nothing},
      {"not JSON", "method=tools/call", Outcome::Nothing},
      {"trailing bytes", call_with("{}") + "x", Outcome::Nothing},
      {"batch", "[" + call_with(R"({"a":1,"a":2})") + "]", Outcome::Nothing},
      {"repeated params", R"({"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"artifact":{"a":1,"a":1}}},"params":{"name":"materialize_artifact"}})", Outcome::Nothing},
      {"repeated name", R"({"method":"tools/call","params":{"name":"materialize_artifact","name":"materialize_artifact","arguments":{"artifact":{}}}})", Outcome::Nothing},
      {"escaped method", R"({"method":"tools\/call","params":{"name":"materialize\u005fartifact","arguments":{"artifact":{}}}})", Outcome::Captured},
      {"array head", R"(["tools/call",["materialize_artifact"]])", Outcome::Refused},
      {"no artifact", R"({"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"requestId":"r"}}})", Outcome::Refused},
      {"no arguments", R"({"method":"tools/call","params":{"name":"materialize_artifact"}})", Outcome::Refused},
      {"arguments not an object", R"({"method":"tools/call","params":{"name":"materialize_artifact","arguments":[1]}})", Outcome::Refused},
      {"params as array", R"({"method":"tools/call","params":["materialize_artifact"]})", Outcome::Refused},
      {"duplicate at the top", call_with(R"({"v":1,"v":1})"), Outcome::Refused},
      {"duplicate deep", call_with(R"({"data":[{"x":{"k":1,"k":2}}]})"), Outcome::Refused},
      {"duplicate after unescaping", call_with(R"({"a":1,"\u0061":2})"), Outcome::Refused},
      {"32 levels", call_with(nested(32)), Outcome::Captured},
      {"33 levels", call_with(nested(33)), Outcome::Refused},
      {"exactly 1 MiB", call_with(big_string), Outcome::Captured},
      {"1 MiB and a byte", call_with("\"" + std::string(kArtifactLimit - 1, 'x') + "\""), Outcome::Refused},
      {"infinite number", call_with("1e400"), Outcome::Refused},
      {"a scalar", call_with("5"), Outcome::Captured},
      {"broken artifact", call_with("{\"a\":}"), Outcome::Nothing},
      {"4 MiB of brackets", std::string(4 * 1024 * 1024, '['), Outcome::Nothing},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.body), c.outcome) << c.name;
}

TEST(McpCapture, MembersAreSortedAndTheBodyKeepsEveryOtherByte) {
  const std::string artifact = R"({ "b" : [1.50, {"z":null,"y":"\u00e9"}], "a" : true })";
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"artifact":   )" +
                           artifact + R"(  ,"requestId":"r"}}})";
  auto result = capture(body);
  ASSERT_TRUE(result && *result);
  const Capture& found = **result;
  // The spaces before and after the artifact lie outside the range; those within its braces belong
  // to it.
  EXPECT_EQ(body.substr(found.begin, found.end - found.begin), artifact);
  EXPECT_EQ(base::json::write_compact(*found.dictionary), R"({"a":true,"b":[1.50,{"y":"é","z":null}]})");
}

// Here the last member wins, whereas a repeated params or name makes capture() return nothing, and
// a repeated key inside the artifact is refused.
TEST(McpCapture, RepeatedArtifactMemberTakesTheLast) {
  const std::string body = R"({"method":"tools/call","params":{"name":"materialize_artifact","arguments":{"artifact":{"first":1},"artifact":{"last":2}}}})";
  auto result = capture(body);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(base::json::write_compact(*(*result)->dictionary), R"({"last":2})");
}

// The second argument is the level at which the value sits: an array passes at 32 and fails at 33,
// while a scalar passes even at 40.
TEST(McpCapture, DecodeIsStrict) {
  EXPECT_TRUE(decode_artifact("\"x\"", 40));  // a scalar at any depth
  EXPECT_FALSE(decode_artifact("[]", 33));
  EXPECT_TRUE(decode_artifact("[]", 32));
  // Half a surrogate pair encodes no character, so the string is refused although its escape is
  // well formed.
  EXPECT_FALSE(decode_artifact("\"\\ud800\"", 1));
  EXPECT_FALSE(decode_artifact("[1,]", 1));
  EXPECT_FALSE(decode_artifact("-1e999", 1));
  EXPECT_EQ(base::json::write_compact(*decode_artifact("12345678901234567890123", 1)), "12345678901234567890123");
}

}  // namespace
}  // namespace bridge::mcp
