/*
 * Feeds text to parse and judges the outcome in two ways: accepted text by writing it back with
 * write_compact or by looking into the value, refused text by its message, line and column.
 * Comparing written text is stricter than comparing values, since it also exposes a changed number
 * spelling or member order. Options go in with each call, so the default behaviour and the
 * stricter or looser settings can be tested side by side on the same input.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/json.hpp"

namespace base::json {
namespace {

// Opens and closes the same number of arrays, so nested(2) is "[[]]" and the depth equals the
// argument.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Text that is already compact reads and writes back byte for byte: numbers keep their written
// form, members their order.
TEST(JsonReader, CompactTextRoundTripsUnchanged) {
  // Includes integers just outside the 64-bit ranges, such as 18446744073709551616, which is 2 to
  // the power 64; converting to a machine number would lose them. The strings show which
  // characters are written raw: the slash, U+2028 and 0x7f.
  const char* cases[] = {
      "1",
      "1.0",
      "1e0",
      "-0",
      "-0.0",
      "1E+2",
      "1e-7",
      "0.1000",
      "12345678901234567890123",
      "-98765432109876543210987654321e-3",
      "18446744073709551616",
      "-9223372036854775809",
      "[1,1.0,1e0,-0,1E+2]",
      R"({"z":1,"a":2,"m":{"y":[],"b":{}}})",
      R"({"id":1.50,"big":123456789012345678901234567890})",
      R"("a\"b\\c\n\t\u0001/")",
      "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\x7f\"",
      "[true,false,null,\"\"]",
      "{}",
      "[]",
  };
  for (const char* text : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error().message;
    EXPECT_EQ(write_compact(*v), text);
  }
}

TEST(JsonReader, WhitespaceAroundAndInsideIsDropped) {
  auto v = parse(" \t\r\n{ \"a\" : [ 1 , 2 ] ,\n\"b\":\t-1.50 }\r\n ");
  ASSERT_TRUE(v) << v.error().message;
  EXPECT_EQ(write_compact(*v), R"({"a":[1,2],"b":-1.50})");
}

TEST(JsonReader, RepeatedMemberKeepsFirstPositionAndLastValue) {
  // The second "a" overwrites the value 1 with 3 in the first slot, so "a" still comes before "b"
  // and the size is 2.
  auto v = parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_compact(*v), R"({"a":3,"b":2})");
  EXPECT_EQ(v->as_object().size(), 2u);
  EXPECT_EQ(v->find("a")->as_number().text(), "3");

  auto strict = parse(R"({"a":1,"b":2,"a":3})", {.reject_duplicates = true});
  ASSERT_FALSE(strict);
  EXPECT_NE(strict.error().message.find("duplicate field `a`"), std::string::npos) << strict.error().message;

  // Same names in different objects are no repeat.
  EXPECT_TRUE(parse(R"({"a":{"a":1},"b":{"a":2}})", {.reject_duplicates = true}));
}

// Large objects take another folding path; the rule must hold there too.
TEST(JsonReader, RepeatedMemberInLargeObject) {
  std::string text = "{";
  // Every key k0 to k39 is followed by a comma, so the next line can append two repeats. The text
  // then has 42 members, of which 40 remain.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"again\",\"k39\":true}";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().message;
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), 40u);
  EXPECT_EQ(o.members()[3].first, "k3");
  EXPECT_EQ(o.members()[3].second, Value("again"));
  EXPECT_EQ(o.members()[39].second, Value(true));
  // The neighbour of the overwritten k3 must not have moved.
  EXPECT_EQ(o.members()[4].first, "k4");
  EXPECT_FALSE(parse(text, {.reject_duplicates = true}));
}

TEST(JsonReader, DepthLimit) {
  // By default 127 levels pass and 128 fail. The reported column 128 is that of the opening
  // bracket that goes too deep, not of a later closer.
  EXPECT_TRUE(parse(nested(127)));
  auto deep = parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("recursion limit"), std::string::npos);
  EXPECT_EQ(deep.error().column, 128u);

  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"a\":";
  objects += "1" + std::string(127, '}');
  EXPECT_TRUE(parse(objects));
  // Objects and arrays share one depth count: 127 objects inside one array make 128 levels.
  EXPECT_FALSE(parse("[" + objects + "]"));

  EXPECT_TRUE(parse(nested(3), {.max_depth = 3}));
  EXPECT_FALSE(parse(nested(4), {.max_depth = 3}));
  EXPECT_TRUE(parse(nested(1000), {.max_depth = 1000}));
}

// One refused text with its expected error. An empty message leaves the wording open, and then
// only the position is checked.
struct Bad {
  const char* name;
  std::string text;
  std::string message;  // exact
};

TEST(JsonReader, RefusesMalformedTextNamingLineAndColumn) {
  const Bad cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 1"},
      {"blanks only", " \n ", "EOF while parsing a value at line 2 column 2"},
      {"trailing value", "{} {}", "trailing characters at line 1 column 4"},
      {"trailing glued", "1x", "trailing characters at line 1 column 2"},
      {"two lines", "[1,\n2]\n3", "trailing characters at line 3 column 1"},
      {"unclosed", "[1,2", "EOF while parsing a value at line 1 column 5"},
      {"bad token", "[1,nul]", "syntax error at line 1 column 4"},
      {"lone high surrogate", R"(["\ud800"])", "lone surrogate in hex escape at line 1 column 9"},
      {"lone low surrogate", R"("\udc00")", "lone surrogate in hex escape at line 1 column 8"},
      {"high then non-low", R"("\ud800\u0041")", ""},
      {"invalid UTF-8 byte", "\"a\xff\"", "invalid UTF-8 at line 1 column 3"},
      {"truncated UTF-8", "\"\xc3\"", ""},
      {"overlong UTF-8", "\"\xc0\xaf\"", ""},
      {"encoded surrogate", "\"\xed\xa0\x80\"", ""},
      {"raw line feed", "\"a\nb\"", ""},
      {"raw control", "\"a\x01\"", "control character in string at line 1 column 3"},
      {"leading zero", "01", ""},
      {"plus sign", "+1", ""},
      {"bare point", "1.", ""},
      {"form feed blank", "\f1", ""},
      {"non-breaking space blank", "\xc2\xa0" "1", ""},
      {"comment", "[1]//x", ""},
      {"trailing comma", "[1,]", ""},
      {"single quotes", "'a'", ""},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v) << c.name;
    const auto& m = v.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(m, c.message) << c.name;
    }
    // Rebuilds the suffix from the numeric fields, so the message and the fields cannot disagree,
    // even in cases with no exact wording.
    std::string where = " at line " + std::to_string(v.error().line) + " column " + std::to_string(v.error().column);
    EXPECT_TRUE(m.ends_with(where)) << c.name << ": " << m;
    EXPECT_GE(v.error().line, 1u) << c.name;
    EXPECT_GE(v.error().column, 1u) << c.name;
  }
}

TEST(JsonReader, SurrogatePairsAndEscapesDecode) {
  // The pair d83d, de00 combines to 0x10000 + 0x3d * 0x400 + 0x200 = 0x1F600, which takes four
  // bytes in UTF-8.
  auto v = parse(R"(["\ud83d\ude00","\u00e9\u0000\/","\u2028"])");
  ASSERT_TRUE(v) << v.error().message;
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_string(), "\xf0\x9f\x98\x80");
  // The length is explicit because the text holds a zero byte; without it the string would stop
  // after two bytes.
  EXPECT_EQ(a[1].as_string(), std::string("\xc3\xa9\0/", 4));
  EXPECT_EQ(a[2].as_string(), "\xe2\x80\xa8");
  // On writing, only the zero byte goes back to an escape; the other characters stay raw and the
  // slash stays bare.
  EXPECT_EQ(write_compact(*v), "[\"\xf0\x9f\x98\x80\",\"\xc3\xa9\\u0000/\",\"\xe2\x80\xa8\"]");
}

// Long strings and numbers are delivered by the tokenizer in pieces; they must come out whole.
TEST(JsonReader, LongStringsKeysAndNumbersSurvive) {
  std::string s(100000, 'x');
  // The line feed becomes an escape in the quoted text, so decoding also has to join the parts
  // before and after it.
  s[50000] = '\n';
  std::string digits(5000, '7');
  std::string text = "{" + quote(s) + ":[" + quote(s) + ",-" + digits + ".5e-10]}";
  auto v = parse(text);
  ASSERT_TRUE(v) << v.error().message;
  const auto& m = v->as_object().members()[0];
  EXPECT_EQ(m.first, s);
  EXPECT_EQ(m.second.as_array()[0].as_string(), s);
  // 5000 digits fit no built-in numeric type, so the number can only survive as text.
  EXPECT_EQ(m.second.as_array()[1].as_number().text(), "-" + digits + ".5e-10");
  EXPECT_EQ(write_compact(*v), text);
}

TEST(JsonReader, ScalarsAtTopLevel) {
  EXPECT_EQ(parse("null").value(), Value());
  EXPECT_EQ(parse(" true ").value(), Value(true));
  EXPECT_EQ(parse("\"x\"").value(), Value("x"));
  // No delimiter follows the number, so the end of the text has to complete it.
  EXPECT_EQ(parse("-12").value().as_number().as_int(), -12);
}

}  // namespace
}  // namespace base::json
