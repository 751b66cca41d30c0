#include "runner/protocol/json_text.hpp"

#include <cmath>
#include <cstdlib>

#include "base/json/scanner.hpp"
#include "sdk/types/wording.hpp"

namespace runner::protocol {

namespace {

std::expected<Node, std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

void append_utf8(std::string& out, char32_t cp) {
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

// Length of the valid UTF-8 sequence starting at `s[i]`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  std::size_t len;
  char32_t min;
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Node::describe() const {
  using base::json::Kind;
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Number: return sdk::types::describe_number(base::json::Number(text));
    case Kind::String: return "string " + sdk::types::debug_quote(text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

void JsonText::skip_space() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

std::string JsonText::error_at(std::size_t end, std::string_view message) const {
  if (end > text_.size()) end = text_.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return std::string(message) + " at line " + std::to_string(line) + " column " + std::to_string(end - line_start);
}

std::expected<std::string, std::string> JsonText::string() {
  ++pos_;  // opening quote
  std::string out;
  for (;;) {
    if (at_end()) return std::unexpected(error_after("EOF while parsing a string"));
    char c = text_[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (static_cast<unsigned char>(c) < 0x20) {
      return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c != '\\') {
      std::size_t len = utf8_length(text_, pos_);
      if (len == 0) return std::unexpected(error_here("invalid unicode code point"));
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    ++pos_;
    if (at_end()) return std::unexpected(error_after("EOF while parsing a string"));
    char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&]() -> std::expected<char32_t, std::string> {
          if (pos_ + 4 > text_.size()) {
            pos_ = text_.size();
            return std::unexpected(error_after("EOF while parsing a string"));
          }
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            int d = hex_digit(text_[pos_]);
            if (d < 0) return std::unexpected(error_here("invalid escape"));
            v = (v << 4) | static_cast<char32_t>(d);
            ++pos_;
          }
          return v;
        };
        auto first = hex4();
        if (!first) return std::unexpected(first.error());
        char32_t cp = *first;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_after("lone leading surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            return std::unexpected(error_after("unexpected end of hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return std::unexpected(second.error());
          if (*second < 0xDC00 || *second > 0xDFFF) {
            return std::unexpected(error_after("lone leading surrogate in hex escape"));
          }
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        --pos_;
        return std::unexpected(error_here("invalid escape"));
    }
  }
}

JsonText::Result JsonText::number() {
  std::size_t start = pos_;
  bool integer = true;
  if (peek() == '-') ++pos_;
  if (at_end()) return fail(error_after("EOF while parsing a value"));
  if (peek() == '0') {
    ++pos_;
    if (is_digit(peek())) return fail(error_here("invalid number"));
  } else if (is_digit(peek())) {
    while (is_digit(peek())) ++pos_;
  } else {
    return fail(error_here("invalid number"));
  }
  if (peek() == '.') {
    integer = false;
    ++pos_;
    if (at_end()) return fail(error_after("EOF while parsing a value"));
    if (!is_digit(peek())) return fail(error_here("invalid number"));
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    integer = false;
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (at_end()) return fail(error_after("EOF while parsing a value"));
    if (!is_digit(peek())) return fail(error_here("invalid number"));
    while (is_digit(peek())) ++pos_;
  }
  Node n;
  n.kind = base::json::Kind::Number;
  n.text = std::string(text_.substr(start, pos_ - start));
  // An exponent too large for the shared reader is refused here too, even where it would round to 0.
  if (!integer && (std::isinf(std::strtod(n.text.c_str(), nullptr)) || !base::json::Scanner().accepts(n.text)))
    return fail(error_after("number out of range"));
  return n;
}

JsonText::Result JsonText::literal(std::string_view word, Node node) {
  for (char c : word) {
    if (at_end()) return fail(error_after("EOF while parsing a value"));
    if (text_[pos_] != c) return fail(error_here("expected ident"));
    ++pos_;
  }
  return node;
}

JsonText::Result JsonText::value(std::size_t depth) {
  using base::json::Kind;
  skip_space();
  if (at_end()) return fail(error_after("EOF while parsing a value"));
  char c = peek();
  switch (c) {
    case 'n': return literal("null", Node{});
    case 't': {
      Node n;
      n.kind = Kind::Bool;
      n.boolean = true;
      return literal("true", std::move(n));
    }
    case 'f': {
      Node n;
      n.kind = Kind::Bool;
      return literal("false", std::move(n));
    }
    case '"': {
      auto s = string();
      if (!s) return fail(s.error());
      Node n;
      n.kind = Kind::String;
      n.text = std::move(*s);
      return n;
    }
    case '[': {
      if (depth + 1 >= max_depth_) return fail(error_here("recursion limit exceeded"));
      ++pos_;
      Node n;
      n.kind = Kind::Array;
      skip_space();
      if (peek() == ']') {
        ++pos_;
        return n;
      }
      for (;;) {
        auto item = value(depth + 1);
        if (!item) return item;
        n.items.push_back(std::move(*item));
        skip_space();
        if (at_end()) return fail(error_after("EOF while parsing a list"));
        char d = peek();
        if (d == ']') {
          ++pos_;
          return n;
        }
        if (d != ',') return fail(error_here("expected `,` or `]`"));
        ++pos_;
        skip_space();
        if (peek() == ']') return fail(error_here("trailing comma"));
      }
    }
    case '{': {
      if (depth + 1 >= max_depth_) return fail(error_here("recursion limit exceeded"));
      ++pos_;
      Node n;
      n.kind = Kind::Object;
      skip_space();
      if (peek() == '}') {
        ++pos_;
        return n;
      }
      for (;;) {
        skip_space();
        if (at_end()) return fail(error_after("EOF while parsing an object"));
        if (peek() != '"') return fail(error_here("key must be a string"));
        auto key = string();
        if (!key) return fail(key.error());
        skip_space();
        if (at_end()) return fail(error_after("EOF while parsing an object"));
        if (peek() != ':') return fail(error_here("expected `:`"));
        ++pos_;
        auto member = value(depth + 1);
        if (!member) return member;
        n.members.emplace_back(std::move(*key), std::move(*member));
        skip_space();
        if (at_end()) return fail(error_after("EOF while parsing an object"));
        char d = peek();
        if (d == '}') {
          ++pos_;
          return n;
        }
        if (d != ',') return fail(error_here("expected `,` or `}`"));
        ++pos_;
        skip_space();
        if (peek() == '}') return fail(error_here("trailing comma"));
      }
    }
    default:
      if (c == '-' || is_digit(c)) return number();
      return fail(error_here("expected value"));
  }
}

std::expected<void, std::string> JsonText::finish() {
  skip_space();
  if (!at_end()) return std::unexpected(error_here("trailing characters"));
  return {};
}

}  // namespace runner::protocol
