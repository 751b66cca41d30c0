/*
 * Checks the JSON value model: number text read as integers and doubles, doubles turned back into
 * text, and values and objects that are built, compared and edited. Numbers keep the text they
 * were read from, so many checks compare text. Objects are written out whole by write_compact,
 * which shows their content and member order at once. The tests share no state, but inside the
 * object test each step builds on the one before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "base/json/json.hpp"

namespace base::json {
namespace {

// One number text with what each accessor must return for it. An empty optional means that the
// value is not whole or does not fit the type, not that the text is malformed.
struct NumberCase {
  const char* text;
  bool integer;                     // written without fraction or exponent
  std::optional<std::int64_t> i;    // as_int
  std::optional<std::uint64_t> u;   // as_uint
  double d;                         // as_double
};

TEST(JsonNumber, Accessors) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kUMax = std::numeric_limits<std::uint64_t>::max();
  // Whether a number is whole depends on its value, not its spelling: "10e-1" is 1, and
  // "1844674407370955161.5e1" must come out of as_uint as exactly 18446744073709551615, which no
  // double can hold. is_integer looks at the spelling alone. Exponents out of range still parse:
  // "1e400" gives infinity and "1e-400" gives 0.0, but neither has an integer value.
  const NumberCase cases[] = {
      {"0", true, 0, 0u, 0.0},
      {"-0", true, 0, 0u, -0.0},
      {"1", true, 1, 1u, 1.0},
      {"1.0", false, 1, 1u, 1.0},
      {"1e0", false, 1, 1u, 1.0},
      {"1E+2", false, 100, 100u, 100.0},
      {"10e-1", false, 1, 1u, 1.0},
      {"1.5", false, std::nullopt, std::nullopt, 1.5},
      {"1e-1", false, std::nullopt, std::nullopt, 0.1},
      {"-7", true, -7, std::nullopt, -7.0},
      {"-2.50e1", false, -25, std::nullopt, -25.0},
      {"0.000e5", false, 0, 0u, 0.0},
      {"9223372036854775807", true, kMax, static_cast<std::uint64_t>(kMax), 9223372036854775807.0},
      {"-9223372036854775808", true, kMin, std::nullopt, -9223372036854775808.0},
      {"9223372036854775808", true, std::nullopt, static_cast<std::uint64_t>(kMax) + 1, 9223372036854775808.0},
      {"-9223372036854775809", true, std::nullopt, std::nullopt, -9223372036854775809.0},
      {"18446744073709551615", true, std::nullopt, kUMax, 18446744073709551615.0},
      {"18446744073709551616", true, std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1844674407370955161.5e1", false, std::nullopt, 18446744073709551615u, 18446744073709551615.0},
      {"12345678901234567890123", true, std::nullopt, std::nullopt, 12345678901234567890123.0},
      {"1e400", false, std::nullopt, std::nullopt, std::numeric_limits<double>::infinity()},
      {"-1e400", false, std::nullopt, std::nullopt, -std::numeric_limits<double>::infinity()},
      {"1e-400", false, std::nullopt, std::nullopt, 0.0},
      {"1e999999999", false, std::nullopt, std::nullopt, std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    auto n = Number::from_text(c.text);
    ASSERT_TRUE(n) << c.text;
    EXPECT_EQ(n->text(), c.text);
    EXPECT_EQ(n->is_integer(), c.integer) << c.text;
    EXPECT_EQ(n->as_int(), c.i) << c.text;
    EXPECT_EQ(n->as_uint(), c.u) << c.text;
    EXPECT_EQ(n->as_double(), c.d) << c.text;
    // 0.0 == -0.0 is true, so the check above cannot tell "-0" from "0"; the sign bit can.
    EXPECT_EQ(std::signbit(n->as_double()), std::signbit(c.d)) << c.text;
  }
}

TEST(JsonNumber, FromTextChecksTheGrammar) {
  for (const char* bad : {"", "-", "+1", "01", "-01", "1.", ".5", "1e", "1e+", "0x1", "1 ", " 1", "NaN", "Infinity",
                          "1.5.2", "--1", "1e5.0"}) {
    EXPECT_FALSE(Number::from_text(bad)) << bad;
  }
  for (const char* good : {"0", "-0", "0.0", "10", "1e5", "1E-5", "-0.5e+10"}) {
    EXPECT_TRUE(Number::from_text(good)) << good;
  }
}

// The written forms JSON.stringify gives for the same doubles.
TEST(JsonNumber, FromDoubleWritesLikeJavaScript) {
  // 1e20 and 1e-6 are still written in plain digits, while 1e21 and 1e-7 switch to an exponent.
  // -0.0 loses its sign, unlike "-0" read by from_text. The literal 9007199254740993.0 is 2^53 +
  // 1, which no double holds, so it is already ...992 before from_double sees it.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {100.0, "100"},
      {123456789012.0, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {-123.456, "-123.456"},
  };
  for (const auto& [d, text] : cases) {
    EXPECT_EQ(Number::from_double(d).text(), text) << d;
  }
  EXPECT_THROW(Number::from_double(std::nan("")), std::domain_error);
  EXPECT_THROW(Number::from_double(std::numeric_limits<double>::infinity()), std::domain_error);
}

TEST(JsonValue, ConstructorsPickTheRightKind) {
  EXPECT_EQ(write_compact(Value(1)), "1");
  EXPECT_EQ(write_compact(Value(-5LL)), "-5");
  EXPECT_EQ(write_compact(Value(7u)), "7");
  EXPECT_EQ(write_compact(Value(std::size_t{42})), "42");
  EXPECT_EQ(write_compact(Value(static_cast<short>(-3))), "-3");
  // Above the int64 maximum, so it must stay unsigned: a detour through int64 would print -1.
  EXPECT_EQ(write_compact(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(write_compact(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write_compact(Value(2.5)), "2.5");
  EXPECT_EQ(write_compact(Value(2.5f)), "2.5");
  EXPECT_TRUE(Value(std::nan("")).is_null());
  EXPECT_TRUE(Value(-std::numeric_limits<double>::infinity()).is_null());
  EXPECT_TRUE(Value(true).is_bool());
  // C++ prefers the built-in conversion from pointer to bool over a user-defined one to a string
  // class, so without a matching overload a literal would turn into true.
  EXPECT_TRUE(Value("text").is_string());
  EXPECT_TRUE(Value(std::string_view("text")).is_string());
  EXPECT_TRUE(Value(nullptr).is_null());
  EXPECT_TRUE(Value().is_null());
  EXPECT_EQ(Value(Array{1, "a", nullptr}).as_array().size(), 3u);
}

TEST(JsonValue, CheckedAccessorsThrowOnWrongKind) {
  Value n(1);
  EXPECT_THROW(n.as_string(), std::logic_error);
  EXPECT_THROW(n.as_object(), std::logic_error);
  EXPECT_THROW(Value("x").as_number(), std::logic_error);
  EXPECT_EQ(n.if_string(), nullptr);
  EXPECT_EQ(n.find("a"), nullptr);
  EXPECT_EQ(n.as_number().as_int(), 1);
}

TEST(JsonValue, EqualityComparesWrittenForms) {
  EXPECT_NE(Value(Number("1")), Value(Number("1.0")));
  EXPECT_EQ(Value(Number("1")), Value(1));
  EXPECT_NE(Value(Object{{"a", 1}, {"b", 2}}), Value(Object{{"b", 2}, {"a", 1}}));
  EXPECT_EQ(Value(Object{{"a", 1}}), Value(Object{{"a", 1}}));
}

TEST(JsonObject, EditingKeepsOrder) {
  Object o{{"a", 1}, {"b", 2}, {"a", 3}};
  EXPECT_EQ(write_compact(o), R"({"a":3,"b":2})");

  o.set("c", 4);
  o.set("a", "x");
  EXPECT_EQ(write_compact(o), R"({"a":"x","b":2,"c":4})");

  // The position asked for counts only for a new key: z goes to the front, while b, already
  // present, gets its new value where it stands.
  o.set_front("z", true);
  o.set_front("b", false);
  EXPECT_EQ(write_compact(o), R"({"z":true,"a":"x","b":false,"c":4})");

  // Three cases: y is new and lands right before b; the anchor "missing" does not exist, so w goes
  // to the end; c exists already, so it becomes 5 without moving.
  o.set_before("b", "y", nullptr);
  o.set_before("missing", "w", 0);
  o.set_before("z", "c", 5);
  EXPECT_EQ(write_compact(o), R"({"z":true,"a":"x","y":null,"b":false,"c":5,"w":0})");

  auto gone = o.erase("a");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, Value("x"));
  EXPECT_FALSE(o.erase("a"));
  EXPECT_FALSE(o.contains("a"));
  EXPECT_TRUE(o.contains("y"));

  o["new"] = 9;
  EXPECT_TRUE(o["y"].is_null());
  EXPECT_EQ(write_compact(o), R"({"z":true,"y":null,"b":false,"c":5,"w":0,"new":9})");

  Value v(std::move(o));
  // find returns a pointer into the value itself, so assigning through it changes the stored
  // member.
  ASSERT_NE(v.find("c"), nullptr);
  *v.find("c") = "changed";
  EXPECT_EQ(v.find("c")->as_string(), "changed");
}

}  // namespace
}  // namespace base::json
