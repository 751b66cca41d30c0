#pragma once
// A JSON reader for control frames. Unlike the shared document type it keeps every member of an
// object, repeated names included, because a repeated member refuses a frame; and it exposes its
// steps so that a frame's `event` can be checked while the text is still being read. Faults found
// in the text carry " at line L column C".

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/value.hpp"

namespace runner::protocol {

struct Node {
  base::json::Kind kind = base::json::Kind::Null;
  bool boolean = false;
  std::string text;  // a string's content or a number's written text
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;

  // What a reader's type error says was found: "null", "boolean `true`", "integer `1`",
  // "floating point `1.5`", "string \"x\"", "sequence" or "map".
  std::string describe() const;
};

class JsonText {
 public:
  // Nesting at `max_depth` levels or more is refused ("recursion limit exceeded").
  JsonText(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  using Result = std::expected<Node, std::string>;

  // Skips space, tab, line feed and carriage return.
  void skip_space();
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void advance() { ++pos_; }
  std::size_t pos() const { return pos_; }

  // One value at `depth` (the enclosing levels), after optional white space.
  Result value(std::size_t depth = 0);
  // A string literal at the current position (which must be '"').
  std::expected<std::string, std::string> string();
  // Checks that only white space is left.
  std::expected<void, std::string> finish();

  // The message followed by the position of the character at the current position (or of the
  // last one at the end of the text).
  std::string error_here(std::string_view message) const { return error_at(pos_ + 1, message); }
  // The message followed by the position just after the last character read.
  std::string error_after(std::string_view message) const { return error_at(pos_, message); }

 private:
  std::string error_at(std::size_t end, std::string_view message) const;
  Result number();
  Result literal(std::string_view word, Node node);

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
};

}  // namespace runner::protocol
