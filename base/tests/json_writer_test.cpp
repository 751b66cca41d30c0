/*
 * Checks how strings and values become JSON text in quoted, compact, pretty and canonical form.
 * The expected texts are literals or are put together by plain loops in the tests. parse supplies
 * inputs whose spelling matters, such as 1.50, and reads the deeply nested pretty output back to
 * show that nothing was lost on the way.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.hpp"

namespace base::json {
namespace {

TEST(JsonWriter, QuoteEscapesOnlyWhatMustBe) {
  // 0x7f and the bytes from 0x80 up pass through raw. The literal with \x1b is split because the e
  // that follows would be read as one more hex digit.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
      {"/\x7f", "\"/\x7f\""},
      {"\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\xa8\xe2\x80\xa9\xf0\x9f\x98\x80\""},
      {"run then\x1b" "escape then run", R"("run then\u001bescape then run")"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(quote(in), out);
    std::string appended = "x";
    quote(in, appended);
    EXPECT_EQ(appended, "x" + out);
  }
}

// Every byte that needs escaping, at every offset of a longer plain run (the writer scans plain
// bytes several at a time).
TEST(JsonWriter, QuoteFindsEscapesAtEveryOffset) {
  auto expected_escape = [](unsigned char c) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\f': return "\\f";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xf];
      }
    }
  };
  std::vector<unsigned char> specials = {'"', '\\'};
  for (unsigned c = 0; c < 0x20; ++c) specials.push_back(static_cast<unsigned char>(c));
  // These are 25 bytes, so each special byte is tried at 26 offsets, both ends included. Offset 9
  // falls between the two bytes of é, so quote must copy the halves as they are.
  const std::string plain = "abcdefgh\xc3\xa9ijklmn~\x7fopqrstu";
  for (unsigned char c : specials) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      std::string in = plain;
      in.insert(at, 1, static_cast<char>(c));
      std::string out = "\"" + plain.substr(0, at) + expected_escape(c) + plain.substr(at) + "\"";
      ASSERT_EQ(quote(in), out) << "byte " << int(c) << " at " << at;
    }
  }
}

TEST(JsonWriter, CompactAppendsToExistingText) {
  std::string out = "prefix:";
  write_compact(Value(Array{1, Object{{"k", "v"}}}), out);
  EXPECT_EQ(out, R"(prefix:[1,{"k":"v"}])");
}

TEST(JsonWriter, PrettyMatchesTwoSpaceLayout) {
  // Empty containers stay on one line, 1.50 keeps its final zero, and the output ends in a newline
  // even for a lone string.
  auto v = parse(R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true,"x\n"]}],"f":1.50})");
  ASSERT_TRUE(v);
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null,\n"
            "      \"e\": [\n"
            "        true,\n"
            "        \"x\\n\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"f\": 1.50\n"
            "}\n");
  EXPECT_EQ(write_pretty(Value("s")), "\"s\"\n");
  EXPECT_EQ(write_pretty(Value(Array{})), "[]\n");
}

// Deep indentation and long output run past the writer's internal buffer many times over.
TEST(JsonWriter, PrettyDeepNesting) {
  constexpr int kDepth = 120;
  Value v = Object{{"leaf", "x"}};
  // Each round wraps the value once more, so 0 sits in the innermost array and 119 in the
  // outermost. That is why the closing loop below, which works from the inside out, writes kDepth
  // - 1 - i.
  for (int i = 0; i < kDepth; ++i) v = Array{v, i};
  std::string expected;
  auto pad = [&](int n) { expected.append(static_cast<std::size_t>(n) * 2, ' '); };
  for (int i = 0; i < kDepth; ++i) {
    pad(i);
    expected.append("[\n");
  }
  pad(kDepth);
  expected.append("{\n");
  pad(kDepth + 1);
  expected.append("\"leaf\": \"x\"\n");
  pad(kDepth);
  expected.append("}");
  for (int i = kDepth - 1; i >= 0; --i) {
    expected.append(",\n");
    pad(i + 1);
    expected.append(std::to_string(kDepth - 1 - i)).append("\n");
    pad(i);
    expected.append("]");
  }
  expected.append("\n");
  EXPECT_EQ(write_pretty(v), expected);
  // 120 arrays and the object inside them make 121 levels, exactly the limit given.
  auto back = parse(write_pretty(v), {.max_depth = kDepth + 1});
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, v);
}

TEST(JsonWriter, CanonicalSortsByBytesAndKeepsNumberText) {
  // "\xc3\xa9" (é) sorts after "z" and "\x7f" byte-wise; "B" before "a"; "" first; arrays keep order.
  auto v = parse(R"({"z":1.0,"\u00e9":-0,"a":{"y":1e3,"b":[{"d":1,"c":2},3]},"B":null,"":"","\u007f":0,"ab":1,"a\u0000":2})");
  ASSERT_TRUE(v) << v.error().message;
  const std::string expected =
      "{\"\":\"\",\"B\":null,\"a\":{\"b\":[{\"c\":2,\"d\":1},3],\"y\":1e3},\"a\\u0000\":2,\"ab\":1,\"z\":1.0,\"\x7f\":0,"
      "\"\xc3\xa9\":-0}";
  EXPECT_EQ(write_canonical(*v), expected);

  // canonical returns a sorted value instead of text; written compactly, it must give the same
  // bytes as write_canonical.
  Value copy = canonical(*v);
  EXPECT_EQ(write_compact(copy), expected);
  // The original keeps its read order.
  EXPECT_EQ(v->as_object().members().front().first, "z");
  EXPECT_EQ(write_canonical(Value(Array{Object{{"b", 1}, {"a", 2}}})), R"([{"a":2,"b":1}])");
}

}  // namespace
}  // namespace base::json
