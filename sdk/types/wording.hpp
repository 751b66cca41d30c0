#pragma once
// The vocabulary of the strict record readers: how a value that was found is described and how a
// list of allowed names is worded in their error texts ("invalid type: integer `5`, expected a
// string", "unknown variant `x`, expected `a` or `b`").

#include <span>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace sdk::types {

// A JSON number as a reader sees it: an integer that fits 64 bits (unsigned when not negative,
// signed when negative), else a double. "-0" and integers beyond 64 bits are doubles.
struct NumberClass {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};
NumberClass classify(const base::json::Number& number);

// Text in double quotes with backslash escapes for quote, backslash, tab, CR, LF and NUL, and
// `\u{hex}` for other non-printable characters and combining marks.
std::string debug_quote(std::string_view text);

// Shortest round-trip text of a double, with ".0" on whole numbers and an exponent ("1e20",
// "1.5e-7") outside the plain range.
std::string float_text(double value);

// "integer `5`", "integer `-1`" or "floating point `1.5`".
std::string describe_number(const base::json::Number& number);
// "null", "boolean `true`", a number as above, "string \"x\"", "sequence" or "map".
std::string describe(const base::json::Value& value);

// "`a`" for one name, "`a` or `b`" for two, "one of `a`, `b`, `c`" for more.
std::string expected_names(std::span<const std::string_view> names);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
std::string unknown_field(std::string_view name, std::span<const std::string_view> names);

}  // namespace sdk::types
