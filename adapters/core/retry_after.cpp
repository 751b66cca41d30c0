/*
 * Reads the header strictly, in steps that each end in "no hint" on failure, so callers need to
 * handle a single empty result.
 */
#include "adapters/core/retry_after.hpp"

#include <charconv>
#include <cstdint>
#include <string_view>

namespace adapters::core {

std::optional<std::chrono::seconds> retry_after_seconds(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7e) return std::nullopt;
  // "+30" reads as 30; "+" alone leaves nothing and "++5" fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Beyond what a duration holds: no usable hint.
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count();
  // The limit is 9223372036 seconds, so the result can be converted to nanoseconds without
  // overflow.
  if (seconds > static_cast<std::uint64_t>(kMax)) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

}  // namespace adapters::core
