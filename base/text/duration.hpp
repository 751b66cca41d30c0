#pragma once
// A duration as log records and error texts show it, the way "rate limited (retry after Some(30s))"
// reads: whole and fractional seconds ("30s", "1.5s"), below a second in ms, µs or ns, zero "0ns".

#include <chrono>
#include <optional>
#include <string>

namespace base::text {

std::string debug_duration(std::chrono::nanoseconds duration);
// "None", or "Some(" + debug_duration + ")".
std::string debug_optional_duration(const std::optional<std::chrono::nanoseconds>& duration);

}  // namespace base::text
