#pragma once
// A one-pass check of JSON text that builds no document. It accepts exactly what `parse` accepts
// (grammar, UTF-8, escapes and surrogate pairs, depth, exponent range) and, on the way, records
// where the members of the top-level object sit, or those of each object entry of a top-level
// array, so that a router can read the few fields it needs from the original bytes.
//
// `MemberWalk` walks the members of one object value of already checked text without recursion,
// for callers that need value spans deeper down.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/json/value.hpp"

namespace base::json {

// One member as written: the key without its quotes (escapes left in place) and the value's text.
struct MemberSpan {
  std::string_view key;
  std::string_view value;
  Kind kind = Kind::Null;
  bool key_escaped = false;  // the key holds a backslash escape
  bool value_escaped = false;  // the value is a string that holds a backslash escape

  // Whether the value is a string whose decoded text is `expected`; no look for escapes.
  bool string_is(std::string_view expected) const;
  // A string value's decoded text: the literal's own bytes when it holds no escape, else the
  // decoded text put in `scratch`.
  std::string_view string_text(std::string& scratch) const;
  // Compares the key's decoded text.
  bool key_is(std::string_view name) const;
  // The key's decoded text (the key itself when it holds no escape).
  std::string decoded_key() const;

 private:
  bool decoded_value_is(std::string_view expected) const;
  std::string_view decoded_text(std::string& scratch) const;
};

// Whether the `n` bytes at `a` and `b` are equal. Inlined with a fixed `n` (a caller's name), a
// name of 4 to 32 bytes compares in two or four overlapping loads a side rather than a call.
[[gnu::always_inline]] inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  auto word = [](const char* p) {
    std::uint64_t w;
    __builtin_memcpy(&w, p, sizeof w);
    return w;
  };
  auto half = [](const char* p) {
    std::uint32_t w;
    __builtin_memcpy(&w, p, sizeof w);
    return w;
  };
  if (n >= 4 && n < 8) return ((half(a) ^ half(b)) | (half(a + n - 4) ^ half(b + n - 4))) == 0;
  if (n >= 8 && n <= 16) return ((word(a) ^ word(b)) | (word(a + n - 8) ^ word(b + n - 8))) == 0;
  if (n > 16 && n <= 32)
    return ((word(a) ^ word(b)) | (word(a + 8) ^ word(b + 8)) | (word(a + n - 16) ^ word(b + n - 16)) |
            (word(a + n - 8) ^ word(b + n - 8))) == 0;
  return __builtin_memcmp(a, b, n) == 0;
}

// Inline, so that a caller's fixed name or text compares in a few loads, without a call.
[[gnu::always_inline]] inline bool MemberSpan::string_is(std::string_view expected) const {
  if (kind != Kind::String) return false;
  if (value_escaped) return decoded_value_is(expected);
  return value.size() == expected.size() + 2 && same_bytes(value.data() + 1, expected.data(), expected.size());
}

[[gnu::always_inline]] inline bool MemberSpan::key_is(std::string_view name) const {
  if (!key_escaped) return key.size() == name.size() && same_bytes(key.data(), name.data(), name.size());
  return decoded_key() == name;
}

[[gnu::always_inline]] inline std::string_view MemberSpan::string_text(std::string& scratch) const {
  if (!value_escaped) return value.substr(1, value.size() - 2);
  return decoded_text(scratch);
}

// A value of the top level (or an entry of a top-level array) and, for an object, its members.
struct ScannedValue {
  Kind kind = Kind::Null;
  std::string_view text;
  std::span<const MemberSpan> members;

  // The member that a read would keep for this name: the last one written.
  const MemberSpan* find(std::string_view name) const;
};

// Reusable across texts so that a steady stream of frames allocates nothing. A text that differs
// from the last one accepted only in the body of its last string value (a stream of chunks of
// one reply) is checked by that string alone, its records moved from the last text's.
class Scanner {
 public:
  // `nested_levels` also records the members of objects nested in the top-level object, object in
  // object, down to that level (the top-level object is level 1), so that a router reads a field
  // two or three levels down without walking the text again.
  explicit Scanner(const ParseOptions& options = {}, std::size_t nested_levels = 1)
      : max_depth_(options.max_depth), nested_levels_(nested_levels) {}

  // Checks the text. On failure the error is the one `parse` reports for the same text.
  std::expected<void, ParseError> scan(std::string_view text);
  // Only whether the text is accepted; no error text is built.
  bool accepts(std::string_view text);

  // Valid after a successful scan, until the next one.
  const ScannedValue& top() const { return top_; }
  // The top-level array's entries; empty for any other top-level value.
  std::span<const ScannedValue> entries() const { return entries_; }
  // The member a read would keep for `name` (the last one written) in a recorded nested object,
  // given the object's text as a member span gave it; none when absent or not recorded.
  const MemberSpan* nested_member(std::string_view object, std::string_view name) const {
    for (auto it = nested_.rbegin(); it != nested_.rend(); ++it)
      if (it->parent == object.data() && it->member.key_is(name)) return &it->member;
    return nullptr;
  }

 private:
  bool run(std::string_view text);
  void remember_shape(std::string_view text, const unsigned char* open, const unsigned char* past);
  bool same_shape(std::string_view text);

  // The walk over one text: the recorded objects descend a call a level, the rest is checked
  // without recording or recursion.
  struct Walk;
  struct NestedMember {
    const char* parent = nullptr;  // the first byte of the object holding it
    MemberSpan member;
  };

  std::size_t max_depth_;
  std::size_t nested_levels_;
  std::vector<NestedMember> nested_;
  std::vector<char> stack_;
  std::vector<MemberSpan> members_;
  std::vector<ScannedValue> entries_;
  std::vector<std::pair<std::size_t, std::size_t>> entry_members_;  // first member, count
  ScannedValue top_;
  // The last text accepted in full, but for the body of its last string value: its bytes up to
  // and with the string's opening quote, and from its closing quote on. The records point into
  // the text at `recorded_`, whose body was `body_` bytes long.
  bool shaped_ = false;
  std::string head_;
  std::string tail_;
  std::uintptr_t recorded_ = 0;
  std::size_t body_ = 0;
};

// The text of a string literal (with its quotes) of checked JSON, unescaped.
std::string decode_string(std::string_view literal);
// Compares a checked literal's unescaped text with `expected` without building a string when the
// literal holds no escape.
bool string_equals(std::string_view literal, std::string_view expected);

// The members of one object value of checked text, in written order, without recursion.
class MemberWalk {
 public:
  explicit MemberWalk(std::string_view object_text);
  std::optional<MemberSpan> next();

 private:
  const char* p_;
  const char* end_;
};

// The elements of one array value of checked text, in written order, without recursion.
class ElementWalk {
 public:
  explicit ElementWalk(std::string_view array_text);
  std::optional<std::string_view> next();

 private:
  const char* p_;
  const char* end_;
};

// The text of a checked value's end: the length of the one value at the start of `text`.
std::size_t value_length(std::string_view text);

}  // namespace base::json
