#include "base/text/duration.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace base::text {

namespace {
// `whole` followed by the significant digits of `fraction` out of `scale` (trailing zeros dropped).
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t scale, const char* unit) {
  std::string text = fmt::format("{}", whole);
  if (fraction != 0) {
    std::string digits;
    for (std::uint64_t s = scale / 10; s > 0; s /= 10) digits.push_back(static_cast<char>('0' + (fraction / s) % 10));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + unit;
}
}  // namespace

std::string debug_duration(std::chrono::nanoseconds duration) {
  const auto ns = static_cast<std::uint64_t>(duration.count() < 0 ? 0 : duration.count());
  if (ns >= 1'000'000'000) return decimal(ns / 1'000'000'000, ns % 1'000'000'000, 1'000'000'000, "s");
  if (ns >= 1'000'000) return decimal(ns / 1'000'000, ns % 1'000'000, 1'000'000, "ms");
  if (ns >= 1'000) return decimal(ns / 1'000, ns % 1'000, 1'000, "\u00b5s");
  return fmt::format("{}ns", ns);
}

std::string debug_optional_duration(const std::optional<std::chrono::nanoseconds>& duration) {
  if (!duration) return "None";
  return "Some(" + debug_duration(*duration) + ")";
}

}  // namespace base::text
