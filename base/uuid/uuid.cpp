/*
 * Turns UUID text into 16 bytes and back, and makes random version-4 values. Parsing has two
 * stages: the text's length picks one accepted layout for a strict digit reader, and only when
 * that fails is the text scanned again to word the error. Normalising is a parse followed by the
 * canonical lower-case print, so differently written forms of one UUID give the same string.
 */
#include "base/uuid/uuid.hpp"

#include <fmt/format.h>

#include "base/encode/encode.hpp"
#include "base/text/text.hpp"

namespace base::uuid {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping hyphens at the 8-4-4-4-12 positions when `hyphenated`.
bool read_digits(std::string_view s, bool hyphenated, std::array<std::uint8_t, 16>& out) {
  std::size_t pos = 0;
  for (std::size_t byte = 0; byte < 16; ++byte) {
    // Four bytes take eight digits, so the first hyphen comes before byte 4; the 4-digit groups
    // then end before bytes 6, 8 and 10.
    if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
      if (s[pos] != '-') return false;
      ++pos;
    }
    const int hi = hex_value(s[pos]), lo = hex_value(s[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out[byte] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return true;
}

// Names the first fault of a text that did not parse. Indexes are byte positions counted from 1,
// including any prefix.
Error describe(std::string_view input) {
  // Checked first so that the multi-byte slice quoted below is a whole character.
  if (!text::is_valid_utf8(input)) return Error("failed to parse a UUID");
  std::string_view body = input;
  std::size_t offset = 0;
  bool simple = false;
  if (input.size() >= 2 && input.front() == '{' && input.back() == '}') {
    body = input.substr(1, input.size() - 2);
    offset = 1;
  } else if (input.starts_with("urn:uuid:")) {
    body = input.substr(9);
    offset = 9;
  } else {
    simple = true;
  }
  std::size_t hyphens = 0;
  std::array<std::size_t, 4> bounds{};
  for (std::size_t i = 0; i < body.size();) {
    const auto b = static_cast<unsigned char>(body[i]);
    if (b >= 0x80) {
      std::size_t len = 1;
      while (i + len < body.size() && (static_cast<unsigned char>(body[i + len]) & 0xC0) == 0x80) ++len;
      return Error(fmt::format("invalid character: found `{}` at {}", body.substr(i, len), i + offset + 1));
    }
    if (b == '-') {
      // Further hyphens are still counted for the message but not stored, which keeps the write
      // inside `bounds`.
      if (hyphens < 4) bounds[hyphens] = i;
      ++hyphens;
    } else if (hex_value(static_cast<char>(b)) < 0) {
      return Error(fmt::format("invalid character: found `{}` at {}", static_cast<char>(b), i + offset + 1));
    }
    ++i;
  }
  // Plain text without hyphens is judged by length, so "abcde" gives "found 5"; a braced or
  // prefixed body goes on to the group count instead.
  if (hyphens == 0 && simple) return Error(fmt::format("invalid length: found {}", input.size()));
  if (hyphens != 4) return Error(fmt::format("invalid group count: expected 5, found {}", hyphens + 1));
  static constexpr std::array<std::size_t, 5> kStarts{0, 9, 14, 19, 24};
  static constexpr std::array<std::size_t, 5> kLengths{8, 4, 4, 4, 12};
  for (std::size_t g = 0; g < 4; ++g) {
    // A group's hyphen sits just before the next start: a first hyphen at 4 instead of 8 reports
    // group 0 with 4 found. Earlier groups have already matched, so the subtraction cannot wrap.
    if (bounds[g] != kStarts[g + 1] - 1) {
      return Error(fmt::format("invalid group length in group {}: expected {}, found {}", g, kLengths[g],
                               bounds[g] - kStarts[g]));
    }
  }
  return Error(fmt::format("invalid group length in group 4: expected 12, found {}", input.size() - kStarts[4]));
}

}  // namespace

Uuid Uuid::v4() {
  std::array<std::uint8_t, 16> b{};
  encode::random_bytes(b);
  // The high nibble becomes 4, the version: 0xAB turns into 0x4B.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the RFC variant: 0xFF turns into 0xBF.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  std::array<std::uint8_t, 16> b{};
  bool ok = false;
  // 38 is 36 plus two braces, and 45 is 36 plus the nine-character prefix.
  switch (text.size()) {
    case 32:
      ok = read_digits(text, false, b);
      break;
    case 36:
      ok = read_digits(text, true, b);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && read_digits(text.substr(1, 36), true, b);
      break;
    case 45:
      ok = text.starts_with("urn:uuid:") && read_digits(text.substr(9), true, b);
      break;
    default:
      break;
  }
  if (ok) return Uuid(b);
  return std::unexpected(describe(text));
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[bytes_[i] >> 4];
    out += kDigits[bytes_[i] & 0x0F];
  }
  return out;
}

std::string Uuid::to_simple() const { return encode::hex_encode(bytes_); }

bool Uuid::is_nil() const {
  for (auto b : bytes_)
    if (b != 0) return false;
  return true;
}

Result<std::string> normalize(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(std::move(id.error()));
  return id->to_string();
}

}  // namespace base::uuid
