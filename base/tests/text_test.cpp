#include "base/text/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace base::text;

struct LossyCase {
  std::string input;
  std::string expected;
};

// Expected outputs follow the WHATWG decoder: one U+FFFD per maximal ill-formed subpart.
TEST(TextTest, LossyConversionReplacesMaximalSubparts) {
  const std::string r = "\xEF\xBF\xBD";
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + r + "b"},
      {"\xC3", r},                               // truncated two-byte sequence
      {"\xE2\x82", r},                           // truncated three-byte sequence: one replacement
      {"\xE2\x82" "x", r + "x"},
      {"\xF0\x9F\x98", r},                       // truncated four-byte sequence
      {"\xC0\xAF", r + r},                       // overlong: C0 is never a lead byte
      {"\xE0\x80\xAF", r + r + r},               // overlong three-byte: E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},               // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},       // above U+10FFFF
      {"\xF5", r},
      {"\xFF\xFE", r + r},
      {"\xF1\x80\x80\xE1\x80\xC2", r + r + r},   // the Unicode standard's example, shortened
  };
  for (const auto& c : cases) {
    EXPECT_EQ(from_utf8_lossy(c.input), c.expected) << c.input;
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.input;
  }
}

TEST(TextTest, ErrorOffsetPointsAtFirstBadByte) {
  EXPECT_EQ(utf8_error_offset("ok"), std::string_view::npos);
  EXPECT_EQ(utf8_error_offset("ab\xC3\xA9\xFF"), 4u);
  EXPECT_EQ(utf8_error_offset(std::string("a\0b", 3)), std::string_view::npos);
}

TEST(TextTest, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(trim("\xE3\x80\x80 wide\xC2\xA0"), "wide");          // U+3000 and U+00A0
  EXPECT_EQ(trim("\xE2\x80\x83" "a" "\xE2\x80\xA8"), "a");       // U+2003, U+2028
  EXPECT_EQ(trim("\xE2\x80\x8B" "a"), "\xE2\x80\x8B" "a");       // U+200B is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
  EXPECT_EQ(trim_end("a\xA0"), "a\xA0");  // a lone continuation byte is not NBSP
}

TEST(TextTest, TruncationStopsAtCharacterBoundaries) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀 : 1+2+3+4 bytes
  EXPECT_EQ(truncate_bytes(s, 0), "");
  EXPECT_EQ(truncate_bytes(s, 2), "a");
  EXPECT_EQ(truncate_bytes(s, 3), "a\xC3\xA9");
  EXPECT_EQ(truncate_bytes(s, 5), "a\xC3\xA9");
  EXPECT_EQ(truncate_bytes(s, 9), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(truncate_bytes(s, 10), s);
  EXPECT_EQ(truncate_bytes(s, 100), s);
  EXPECT_EQ(truncate_chars(s, 0), "");
  EXPECT_EQ(truncate_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(truncate_chars(s, 4), s);
  EXPECT_EQ(truncate_chars(s, 9), s);
}

TEST(TextTest, Lengths) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  EXPECT_EQ(char_count(s), 4u);
  EXPECT_EQ(utf16_length(s), 5u);
  EXPECT_EQ(char_count(""), 0u);
}

TEST(TextTest, AsciiCaseFoldingLeavesOtherBytesAlone) {
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-TYPE"));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));  // É vs é: not ASCII
  EXPECT_FALSE(iequals_ascii("[", "{"));                // differ by 0x20 but are not letters
  EXPECT_EQ(to_lower_ascii("AbC-\xC3\x89"), "abc-\xC3\x89");
  EXPECT_EQ(to_upper_ascii("abc-z"), "ABC-Z");
}

TEST(TextTest, AppendUtf8) {
  std::string out;
  for (char32_t c : {U'a', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t{0xD800}, char32_t{0x110000}})
    append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
