#pragma once
// Raw JSON text walked without building values: the span of one value, the members of an object
// and the elements of an array as spans of the text, and the text of a string literal. Syntax,
// escapes and UTF-8 are checked as the full reader checks them; nesting uses a heap stack, never
// recursion, so no input depth can exhaust the call stack.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base::json::spans {

struct Span {
  std::size_t begin = 0;  // offset of the value's first byte
  std::size_t end = 0;    // one past its last byte
  std::string_view in(std::string_view text) const { return text.substr(begin, end - begin); }
};

struct Member {
  std::string name;  // unescaped
  Span value;
};

// The offset after any space, tab, line feed or carriage return from `pos`.
std::size_t skip_space(std::string_view text, std::size_t pos);

// The end of the one value that starts at `pos`, with arrays and objects nested at most
// `max_depth` levels; nothing on any fault.
std::optional<std::size_t> value_end(std::string_view text, std::size_t pos, std::size_t max_depth);

// The whole text is one value with optional space around it; its span.
std::optional<Span> document(std::string_view text, std::size_t max_depth);

// The members of the object starting at `pos`, in text order (repeats kept), each value checked
// to `max_depth - 1` further levels. Nothing when `pos` is not an object or anything is malformed.
std::optional<std::vector<Member>> members(std::string_view text, std::size_t pos, std::size_t max_depth);

// The elements of the array starting at `pos`, as `members` does for objects.
std::optional<std::vector<Span>> elements(std::string_view text, std::size_t pos, std::size_t max_depth);

// The text of a string literal (quotes included); nothing for a bad escape or a lone surrogate.
std::optional<std::string> unescape(std::string_view literal);

}  // namespace base::json::spans
