/*
 * Each scanner takes the text and a start offset and returns the offset one past what it accepted,
 * or nothing on a fault, so callers chain by continuing from the result. value_end walks a whole
 * value with a stack of expected closers; document, members and elements call it for the values
 * they report and check the surrounding punctuation themselves. value_end and the scalar scanners
 * expect the offset to be on a value's first byte, so callers run skip_space first. unescape
 * validates with the same string scan before it decodes. Returned spans are offsets only and must
 * be resolved against the text they came from.
 */
#include "base/json/spans.hpp"

#include "base/text/text.hpp"

namespace base::json::spans {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `pos`.
std::optional<unsigned> hex4(std::string_view text, std::size_t pos) {
  // One bound check covers all four digits, so the loop can index freely.
  if (pos + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int digit = hex_value(text[pos + i]);
    if (digit < 0) return std::nullopt;
    // Most significant digit first: "00e9" ends as 14 * 16 + 9 = 233.
    value = value * 16 + static_cast<unsigned>(digit);
  }
  return value;
}

// The end of the string literal at `pos` (which holds the opening quote).
std::optional<std::size_t> string_end(std::string_view text, std::size_t pos) {
  const std::size_t begin = pos++;
  bool non_ascii = false;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c == '"') {
      // The raw bytes between the quotes are checked once, at the close, and only if a byte of
      // 0x80 or more was seen. Looking for quotes and backslashes bytewise before that works
      // because UTF-8 never uses ASCII bytes inside a longer sequence.
      if (non_ascii && !base::text::is_valid_utf8(text.substr(begin + 1, pos - begin - 1))) return std::nullopt;
      return pos + 1;
    }
    if (c < 0x20) return std::nullopt;
    if (c >= 0x80) non_ascii = true;
    if (c != '\\') {
      ++pos;
      continue;
    }
    if (++pos >= text.size()) return std::nullopt;
    switch (text[pos]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++pos;
        break;
      case 'u': {
        // `pos` is on the 'u', so the digits start one later and 5 steps over all of it.
        auto unit = hex4(text, pos + 1);
        if (!unit) return std::nullopt;
        pos += 5;
        // A low surrogate is legal only as the second half of a pair, which the next branch
        // consumes whole.
        if (*unit >= 0xDC00 && *unit <= 0xDFFF) return std::nullopt;
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          if (pos + 1 >= text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
          auto low = hex4(text, pos + 2);
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
          pos += 6;
        }
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// Takes the longest number it can and does not look at what follows. For "01" it returns the
// offset after the 0, and the caller then fails on the 1 because it is neither a comma nor a
// closer.
std::optional<std::size_t> number_end(std::string_view text, std::size_t pos) {
  if (pos < text.size() && text[pos] == '-') ++pos;
  if (pos >= text.size()) return std::nullopt;
  if (text[pos] == '0') {
    ++pos;
  } else if (is_digit(text[pos])) {
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  } else {
    return std::nullopt;
  }
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    if (pos >= text.size() || !is_digit(text[pos])) return std::nullopt;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
  }
  return pos;
}

// `pos` must not exceed the text size, or substr throws; scalar_end checks that. Near the end
// substr gives a shorter piece, which simply compares unequal.
std::optional<std::size_t> literal_end(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.substr(pos, word.size()) != word) return std::nullopt;
  return pos + word.size();
}

// The end of a scalar at `pos`; nothing when `pos` holds no scalar.
std::optional<std::size_t> scalar_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  switch (text[pos]) {
    case '"':
      return string_end(text, pos);
    case 't':
      return literal_end(text, pos, "true");
    case 'f':
      return literal_end(text, pos, "false");
    case 'n':
      return literal_end(text, pos, "null");
    default:
      return number_end(text, pos);
  }
}

// Expects a code point up to 0x10FFFF that is not a surrogate; string_end has ruled out the rest.
// For example, 0x20AC takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::size_t skip_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  return pos;
}

std::optional<std::size_t> value_end(std::string_view text, std::size_t pos, std::size_t max_depth) {
  std::vector<char> open;  // the closer each open container expects
  for (;;) {
    // A value starts at `pos`.
    if (pos >= text.size()) return std::nullopt;
    const char c = text[pos];
    if (c == '{' || c == '[') {
      // Tested before the push, so a limit of 1 accepts "[]" but stops at the second bracket of
      // "[[]]", and a limit of 0 leaves only scalars.
      if (open.size() >= max_depth) return std::nullopt;
      open.push_back(c == '{' ? '}' : ']');
      pos = skip_space(text, pos + 1);
      // An empty container is accepted only here, straight after its opener. A closer after a
      // comma, as in "[1,]", is read as the start of a value and fails.
      if (pos < text.size() && text[pos] == open.back()) {
        open.pop_back();
        ++pos;
      } else if (c == '{') {
        if (pos >= text.size() || text[pos] != '"') return std::nullopt;
        auto key = string_end(text, pos);
        if (!key) return std::nullopt;
        pos = skip_space(text, *key);
        if (pos >= text.size() || text[pos] != ':') return std::nullopt;
        pos = skip_space(text, pos + 1);
        continue;
      } else {
        continue;
      }
    } else {
      auto end = scalar_end(text, pos);
      if (!end) return std::nullopt;
      pos = *end;
    }
    // After a value: close containers or move to the next member or element.
    for (;;) {
      // Tested before skipping space, so the returned end sits right after the value and excludes
      // trailing space.
      if (open.empty()) return pos;
      pos = skip_space(text, pos);
      if (pos >= text.size()) return std::nullopt;
      if (text[pos] == open.back()) {
        open.pop_back();
        ++pos;
        // A closed container is itself a finished value of its parent, so the same checks run
        // again one level up.
        continue;
      }
      if (text[pos] != ',') return std::nullopt;
      pos = skip_space(text, pos + 1);
      if (open.back() == '}') {
        if (pos >= text.size() || text[pos] != '"') return std::nullopt;
        auto key = string_end(text, pos);
        if (!key) return std::nullopt;
        pos = skip_space(text, *key);
        if (pos >= text.size() || text[pos] != ':') return std::nullopt;
        pos = skip_space(text, pos + 1);
      }
      // Leaves only the inner loop; the outer one then reads the value at `pos` and does the
      // bounds check.
      break;
    }
  }
}

std::optional<Span> document(std::string_view text, std::size_t max_depth) {
  const std::size_t begin = skip_space(text, 0);
  auto end = value_end(text, begin, max_depth);
  if (!end || skip_space(text, *end) != text.size()) return std::nullopt;
  return Span{begin, *end};
}

std::optional<std::vector<Member>> members(std::string_view text, std::size_t pos, std::size_t max_depth) {
  // The object itself uses one level, so zero is refused here, which also keeps `max_depth - 1`
  // below from wrapping.
  if (max_depth == 0 || pos >= text.size() || text[pos] != '{') return std::nullopt;
  std::vector<Member> out;
  pos = skip_space(text, pos + 1);
  if (pos < text.size() && text[pos] == '}') return out;
  for (;;) {
    if (pos >= text.size() || text[pos] != '"') return std::nullopt;
    auto key_end = string_end(text, pos);
    if (!key_end) return std::nullopt;
    // The slice includes both quotes, as unescape requires, so names written with different
    // escapes come out equal.
    auto name = unescape(text.substr(pos, *key_end - pos));
    if (!name) return std::nullopt;
    pos = skip_space(text, *key_end);
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    pos = skip_space(text, pos + 1);
    auto end = value_end(text, pos, max_depth - 1);
    if (!end) return std::nullopt;
    out.push_back(Member{std::move(*name), Span{pos, *end}});
    pos = skip_space(text, *end);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == '}') return out;
    if (text[pos] != ',') return std::nullopt;
    pos = skip_space(text, pos + 1);
  }
}

std::optional<std::vector<Span>> elements(std::string_view text, std::size_t pos, std::size_t max_depth) {
  if (max_depth == 0 || pos >= text.size() || text[pos] != '[') return std::nullopt;
  std::vector<Span> out;
  pos = skip_space(text, pos + 1);
  if (pos < text.size() && text[pos] == ']') return out;
  for (;;) {
    // No bounds check is needed first, since value_end refuses an offset at the end. "[1, 2]"
    // yields the spans 1 to 2 and 4 to 5.
    auto end = value_end(text, pos, max_depth - 1);
    if (!end) return std::nullopt;
    out.push_back(Span{pos, *end});
    pos = skip_space(text, *end);
    if (pos >= text.size()) return std::nullopt;
    if (text[pos] == ']') return out;
    if (text[pos] != ',') return std::nullopt;
    pos = skip_space(text, pos + 1);
  }
}

std::optional<std::string> unescape(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  auto end = string_end(literal, 0);
  // The first unescaped quote must be the last byte: with "a"b" the scan ends at 3 of 5 bytes, so
  // the literal is refused.
  if (!end || *end != literal.size()) return std::nullopt;
  std::string out;
  // Decoding never lengthens the text: a six-byte escape becomes at most three bytes and a
  // surrogate pair of twelve becomes four.
  out.reserve(literal.size() - 2);
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    const char c = literal[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = literal[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // Dereferenced unchecked because string_end has already accepted these digits. Adding 4
        // leaves `i` on the last digit, and the loop's increment moves past it.
        unsigned cp = *hex4(literal, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = *hex4(literal, i + 3);
          i += 6;
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      // The quote, the backslash and the slash stand for themselves.
      default: out += e; break;
    }
  }
  return out;
}

}  // namespace base::json::spans
