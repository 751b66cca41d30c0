/*
 * Builds error texts for strict JSON readers out of two halves: a description of the value that
 * was found and a wording of what was allowed. A number is first sorted by classify into unsigned,
 * signed or double and then printed by describe_number, with float_text doing the doubles.
 * describe covers the other JSON kinds and passes strings through debug_quote. Callers hand such a
 * description to invalid_type or invalid_value, while unknown_variant and unknown_field word their
 * list through expected_names. The functions share no state and can be called in any order.
 */
#include "sdk/types/wording.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace sdk::types {

namespace {

// A fraction or an exponent makes the number floating even when its value is whole, so `5.0` and
// `1e3` are not integers here.
bool is_integer_text(std::string_view t) {
  return t.find_first_of(".eE") == std::string_view::npos;
}

// Decodes one UTF-8 sequence (the input is valid UTF-8; a stray byte is taken as itself).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut short by the end of the text is read as one byte, so the loop below stays
  // inside the text and `i` still advances.
  if (i + len > s.size()) len = 1;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes (3 << 6) | 0x29 = 0xE9.
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

bool escaped_in_debug(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD) return true;
  if (c >= 0x300 && c <= 0x36F) return true;                  // combining diacritical marks
  if ((c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF)) return true;
  if (c >= 0x20D0 && c <= 0x20FF) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return true;
  if (c >= 0x2060 && c <= 0x206F) return true;
  if (c >= 0xFE20 && c <= 0xFE2F) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return true;
  if (c >= 0xE000 && c <= 0xF8FF) return true;                // private use
  // The mask catches the last two code points of each plane, such as 0xFFFE and 0x1FFFF.
  if ((c & 0xFFFE) == 0xFFFE || (c >= 0xFDD0 && c <= 0xFDEF)) return true;
  return c >= 0xF0000;
}

std::string backquoted_list(std::span<const std::string_view> names, std::string_view sep) {
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (k) out += sep;
    out += fmt::format("`{}`", names[k]);
  }
  return out;
}

}  // namespace

NumberClass classify(const base::json::Number& number) {
  const std::string& t = number.text();
  NumberClass c;
  if (is_integer_text(t)) {
    if (t.starts_with('-')) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole text must be consumed without overflow. Zero is turned away because an integer
      // cannot keep the sign of `-0`, which ends below as the double -0.0.
      if (ec == std::errc() && p == t.data() + t.size() && v != 0) {
        c.kind = NumberClass::Kind::Signed;
        c.i = v;
        return c;
      }
    } else {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && p == t.data() + t.size()) {
        c.kind = NumberClass::Kind::Unsigned;
        c.u = v;
        return c;
      }
    }
  }
  // Integers too big for 64 bits also arrive here: 18446744073709551616, one above the unsigned
  // maximum, becomes the nearest double.
  c.kind = NumberClass::Kind::Float;
  c.f = std::strtod(t.c_str(), nullptr);
  return c;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      // `continue` goes to the next round of the while loop, skipping the copy below; `i` is
      // already past this character.
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (escaped_in_debug(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      // Copies the original bytes, so multi-byte characters need no re-encoding.
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string float_text(double value) {
  std::string out;
  // signbit also sees the sign of -0.0, which a comparison with zero would miss. NaN returns below
  // without the prefix.
  if (std::signbit(value)) {
    out = "-";
    value = -value;
  }
  if (value == 0) return out + "0.0";
  if (std::isinf(value)) return out + "inf";
  if (std::isnan(value)) return "NaN";
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same double, at
  // most 17, so the buffer is ample.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  auto epos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, epos))
    if (ch != '.') digits += ch;
  // atoi accepts the sign and leading zero of the exponent: `+03` gives 3.
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  int length = static_cast<int>(digits.size());
  int k = exp - (length - 1);  // exponent of the last digit
  // For 1234.5 the digits are `12345` and exp is 3, so k is -1 and kk is 4: the point goes after
  // the fourth digit.
  int kk = length + k;         // position of the decimal point
  // 1e15 has kk 16 and is written out with `.0`; 1e16 has kk 17 and falls through to the exponent
  // form.
  if (k >= 0 && kk <= 16) {
    out += digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk)) + "." + digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // For 0.001, kk is -2, so two zeros go before the digit. 0.00001 (kk -4) is the last power of
    // ten written this way; 0.000001 becomes `1e-6`.
    out += "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  } else if (length == 1) {
    out += digits + "e" + std::to_string(kk - 1);
  } else {
    out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  }
  return out;
}

std::string describe_number(const base::json::Number& number) {
  NumberClass c = classify(number);
  switch (c.kind) {
    case NumberClass::Kind::Unsigned: return fmt::format("integer `{}`", c.u);
    case NumberClass::Kind::Signed: return fmt::format("integer `{}`", c.i);
    case NumberClass::Kind::Float: break;
  }
  return fmt::format("floating point `{}`", float_text(c.f));
}

std::string describe(const base::json::Value& value) {
  using base::json::Kind;
  switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return fmt::format("boolean `{}`", value.as_bool());
    case Kind::Number: return describe_number(value.as_number());
    case Kind::String: return "string " + debug_quote(value.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "nothing";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  return "one of " + backquoted_list(names, ", ");
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}
std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown variant `{}`, expected {}", name, expected_names(names));
}
std::string unknown_field(std::string_view name, std::span<const std::string_view> names) {
  return fmt::format("unknown field `{}`, expected {}", name, expected_names(names));
}

}  // namespace sdk::types
