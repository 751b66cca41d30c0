#pragma once
// Reading and writing JSON text.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace base::json {

struct ParseOptions {
  // Arrays and objects nested deeper than this are refused (the ACP frame rule uses 127).
  std::size_t max_depth = 127;
  // Strict records refuse a repeated member name instead of keeping its last value.
  bool reject_duplicates = false;
};

struct ParseError {
  std::string message;  // names the fault with its line and column, e.g. "trailing characters at line 1 column 3"
  std::size_t line = 0;
  std::size_t column = 0;
};

// Exactly one value, optionally surrounded by space, tab, line feed or carriage return. Invalid
// UTF-8, lone surrogate escapes and trailing characters are refused, and so is a number whose
// exponent does not fit in 32 bits (the tokenizer's limit).
std::expected<Value, ParseError> parse(std::string_view text, const ParseOptions& options = {});

// Compact one-line text: raw UTF-8, `\b \f \n \r \t`, other controls as lower-case `\u00xx`, `"`
// and `\` escaped, `/` and U+007F as themselves; numbers as written. Equal to JSON.stringify.
std::string write_compact(const Value& v);
void write_compact(const Value& v, std::string& out);
// A JSON string literal with the compact writer's escaping.
std::string quote(std::string_view s);
void quote(std::string_view s, std::string& out);

// Two-space indentation with a final newline: JSON.stringify(v, null, 2) + "\n".
std::string write_pretty(const Value& v);

// Compact text of the value with every object's members sorted by the bytes of their UTF-8 names,
// recursively; arrays keep their order and numbers their text. Used for digests.
std::string write_canonical(const Value& v);
Value canonical(const Value& v);

}  // namespace base::json
