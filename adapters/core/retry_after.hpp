#pragma once
// The "retry-after" header as the adapters read it: a whole number of seconds (one leading "+"
// allowed, visible ASCII only, no overflow). A date or anything else gives no hint.

#include <chrono>
#include <optional>
#include <string>

namespace adapters::core {

std::optional<std::chrono::seconds> retry_after_seconds(const std::optional<std::string>& header);

}  // namespace adapters::core
