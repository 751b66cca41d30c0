#pragma once
// UUIDs: random v4 generation and a strict text parser.

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace base::uuid {

class Uuid {
 public:
  constexpr Uuid() = default;
  explicit constexpr Uuid(std::array<std::uint8_t, 16> bytes) : bytes_(bytes) {}

  // A fresh random version-4 UUID.
  static Uuid v4();
  // Accepts the hyphenated 8-4-4-4-12 form, 32 plain hex digits, the hyphenated form in braces and
  // the hyphenated form after "urn:uuid:"; hex digits of either case. The error message describes the
  // fault ("invalid length: found 5", "invalid character: found `x` at 3", ...).
  static Result<Uuid> parse(std::string_view text);

  // Lower-case hyphenated, 36 characters.
  std::string to_string() const;
  // Lower-case 32 hex digits.
  std::string to_simple() const;

  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool is_nil() const;
  int version() const { return bytes_[6] >> 4; }

  friend constexpr auto operator<=>(const Uuid&, const Uuid&) = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

// The parse, then the canonical text: a convenience for records that carry UUIDs as text.
Result<std::string> normalize(std::string_view text);

}  // namespace base::uuid

template <>
struct std::hash<base::uuid::Uuid> {
  std::size_t operator()(const base::uuid::Uuid& id) const noexcept {
    std::size_t h = 0;
    for (auto b : id.bytes()) h = h * 131 + b;
    return h;
  }
};
