/*
 * Pins which texts the frame check accepts as JSON-RPC 2.0 and the exact words it refuses the
 * others with. Two tables drive most of the work: refused texts paired with their message, and
 * accepted texts. Every row goes through validate_frame, which yields a parsed value that can be
 * written back, and through check_frame, which works from a scanner, so a difference between the
 * two paths shows up as a failed row. The single tests cover the cause kept after a parse failure,
 * what a rewrite preserves, and the depth limit.
 */
#include <string>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "bridge/frame/frame.hpp"

namespace {

using bridge::frame::validate_frame;

// Gives depth arrays inside one another, so nested(2) is "[[]]" and nested(0) is empty. The depth
// must not be negative, as it becomes an unsigned string length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct Refused {
  std::string text;
  // Compared for equality, so rewording an error in the frame code means changing the rows here
  // too.
  std::string message;
};

class FrameRefused : public testing::TestWithParam<Refused> {};

TEST_P(FrameRefused, NamesTheFirstFault) {
  auto result = validate_frame(GetParam().text);
  // Stops the test here on an accepted frame, since the next line reads error(), which exists only
  // on a refusal.
  ASSERT_FALSE(result.has_value()) << GetParam().text;
  EXPECT_EQ(result.error().message(), GetParam().message) << GetParam().text;
}

// The one-pass check refuses the same frames with the same words.
TEST_P(FrameRefused, ScannedCheckNamesTheSameFault) {
  auto scanner = bridge::frame::frame_scanner();
  auto result = bridge::frame::check_frame(scanner, GetParam().text);
  ASSERT_FALSE(result.has_value()) << GetParam().text;
  EXPECT_EQ(result.error().message(), GetParam().message) << GetParam().text;
  auto read = validate_frame(GetParam().text);
  // The full report must match as well as the message, so both paths have to describe the fault
  // alike in detail.
  EXPECT_EQ(result.error().report(), read.error().report());
}

// Many rows hold two faults or a near miss, and fix which one is named. In [{"jsonrpc":"2.0"},1]
// the envelope fault of entry 0 wins over the wrong type of entry 1, so entries are judged in
// order. The row built from nested(127) has 128 containers, one too many for the parser. In the
// last row the method sits inside params, where it does not count for the envelope.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameRefused,
    testing::Values(
        Refused{"", "ACP frame is not valid JSON"}, Refused{"   \t", "ACP frame is not valid JSON"},
        Refused{R"({"jsonrpc":"2.0","method":"a"}{"jsonrpc":"2.0","method":"b"})", "ACP frame is not valid JSON"},
        Refused{R"({"jsonrpc":"2.0","method":"a"} {"jsonrpc":"2.0","method":"b"})", "ACP frame is not valid JSON"},
        Refused{R"({"jsonrpc":"2.0","method":"a")", "ACP frame is not valid JSON"},
        Refused{"[" + nested(127) + "]", "ACP frame is not valid JSON"},
        Refused{"[]", "JSON-RPC batch frames must not be empty"},
        Refused{"[1]", "JSON-RPC batch entries must be objects"},
        Refused{R"([{"jsonrpc":"2.0","method":"n"},1])", "JSON-RPC batch entries must be objects"},
        Refused{R"([{"jsonrpc":"2.0"},1])", "JSON-RPC envelope must be request, response, or notification"},
        Refused{"null", "ACP frame must be a JSON-RPC object or batch"},
        Refused{"true", "ACP frame must be a JSON-RPC object or batch"},
        Refused{"42", "ACP frame must be a JSON-RPC object or batch"},
        Refused{R"("text")", "ACP frame must be a JSON-RPC object or batch"},
        Refused{R"({"jsonrpc":2.0,"method":"n"})", "ACP frames must be JSON-RPC 2.0 envelopes"},
        Refused{R"({"jsonrpc":"2.0 ","method":"n"})", "ACP frames must be JSON-RPC 2.0 envelopes"},
        Refused{R"({"method":"initialize","id":1,"params":{}})", "ACP frames must be JSON-RPC 2.0 envelopes"},
        // The version is checked before the method.
        Refused{R"({"jsonrpc":"1.0","method":7})", "ACP frames must be JSON-RPC 2.0 envelopes"},
        Refused{R"({"jsonrpc":"2.0","method":null})", "JSON-RPC method must be a string"},
        Refused{R"({"jsonrpc":"2.0","method":7,"id":1})", "JSON-RPC method must be a string"},
        Refused{R"({"jsonrpc":"2.0","id":1})", "JSON-RPC envelope must be request, response, or notification"},
        Refused{R"({"jsonrpc":"2.0","result":{}})", "JSON-RPC envelope must be request, response, or notification"},
        // The last of repeated members counts, however its name is spelled.
        Refused{R"({"jsonrpc":"2.0","method":"x","\u006asonrpc":"1.0"})", "ACP frames must be JSON-RPC 2.0 envelopes"},
        Refused{R"({"jsonrpc":"2.0","method":"x","method":1})", "JSON-RPC method must be a string"},
        Refused{R"([{"jsonrpc":"2.0","id":1,"result":1},{"jsonrpc":"2.0","id":1,"result":1,"id":2,"jsonrpc":2}])",
                "ACP frames must be JSON-RPC 2.0 envelopes"},
        Refused{R"({"jsonrpc":"2.0","params":{"method":"x","jsonrpc":"2.0"},"id":1})",
                "JSON-RPC envelope must be request, response, or notification"}));

class FrameAccepted : public testing::TestWithParam<std::string> {};

TEST_P(FrameAccepted, ParsesAndKeepsTheText) {
  auto result = validate_frame(GetParam());
  // The streamed text is evaluated only when the assertion fails, so error() is not touched on an
  // accepted frame.
  ASSERT_TRUE(result.has_value()) << GetParam() << ": " << result.error().message();
  // Member order and number text survive a rewrite, so a changed frame differs only where changed.
  auto rewritten = base::json::write_compact(*result);
  auto reparsed = validate_frame(rewritten);
  ASSERT_TRUE(reparsed.has_value());
  // Compares the second writing with the first, not with the input: rows with outer spaces,
  // escapes or repeated members do not come back byte for byte, but one rewrite must settle the
  // text.
  EXPECT_EQ(base::json::write_compact(*reparsed), rewritten);
}

TEST_P(FrameAccepted, ScannedCheckAccepts) {
  auto scanner = bridge::frame::frame_scanner();
  auto result = bridge::frame::check_frame(scanner, GetParam());
  EXPECT_TRUE(result.has_value()) << GetParam() << ": " << result.error().message();
}

// The rows mark how lenient the rule is: an id may be null or an object, result and error may
// stand together, and unknown members pass. The last row puts nested(126) inside an object, which
// makes 127 containers, the deepest that parses, and ends in a line break that must be tolerated.
INSTANTIATE_TEST_SUITE_P(Table, FrameAccepted,
                         testing::Values(R"({"jsonrpc":"2.0","id":null,"result":null})",
                                         R"({"jsonrpc":"2.0","id":{"a":1},"method":"x"})",
                                         R"({"jsonrpc":"2.0","id":1,"result":1,"error":{}})",
                                         R"({"jsonrpc":"2.0","method":"x","extra":[1,2]})",
                                         R"({"jsonrpc":"1.0","method":"x","jsonrpc":"2.0"})",
                                         R"({"jsonrpc":"2\u002e0","m\u0065thod":"x"})",
                                         R"({"jsonrpc":"2.0","method":7,"method":"x"})",
                                         R"( [{"jsonrpc":"2.0","method":"n"},{"jsonrpc":"2.0","id":"a","error":1}] )",
                                         "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":" + nested(126) + "}\r\n"));

TEST(FrameRule, ParseFailureKeepsTheReaderFaultAsCause) {
  auto result = validate_frame("{\"jsonrpc\":\"2.0\",}");
  ASSERT_FALSE(result.has_value());
  // The cause is checked for null before the next line follows it.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_NE(result.error().cause()->message().find("line 1"), std::string::npos) << result.error().report();
}

TEST(FrameRule, RewriteKeepsMemberOrderAndNumberText) {
  // These numbers would change if they went through a double or a 64-bit integer: 1.0 and 1e2
  // would lose their spelling, -0 its sign, and the long one its last digits.
  const std::string text =
      R"({"params":{"z":1.0,"a":1e2,"big":1234567890123456789012345},"method":"m","jsonrpc":"2.0","id":-0})";
  auto result = validate_frame(text);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(base::json::write_compact(*result), text);
}

TEST(FrameRule, RepeatedMemberKeepsFirstPositionAndLastValue) {
  auto result = validate_frame(R"({"jsonrpc":"1.0","method":"x","jsonrpc":"2.0"})");
  ASSERT_TRUE(result.has_value());
  // The value "2.0" comes from the last member but is written in the place of the first, ahead of
  // method.
  EXPECT_EQ(base::json::write_compact(*result), R"({"jsonrpc":"2.0","method":"x"})");
}

TEST(FrameRule, DepthLimitIsInclusive) {
  // The object adds one container to the arrays, so wrap(126) is 127 deep and wrap(127) is 128
  // deep.
  auto wrap = [](int arrays) {
    return std::string(arrays, '[') + R"({"jsonrpc":"2.0","method":"n"})" + std::string(arrays, ']');
  };
  // 127 containers parse (the shape is then refused); 128 do not.
  EXPECT_EQ(validate_frame(wrap(126)).error().message(), "JSON-RPC batch entries must be objects");
  EXPECT_EQ(validate_frame(wrap(127)).error().message(), "ACP frame is not valid JSON");
  // One scanner serves both calls below, so the second check also shows that a scanner can be used
  // again after a refusal.
  auto scanner = bridge::frame::frame_scanner();
  EXPECT_EQ(bridge::frame::check_frame(scanner, wrap(126)).error().message(), "JSON-RPC batch entries must be objects");
  EXPECT_EQ(bridge::frame::check_frame(scanner, wrap(127)).error().message(), "ACP frame is not valid JSON");
}

}  // namespace
