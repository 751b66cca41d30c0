#pragma once
// Reads a test's duration overrides, "name=milliseconds,name=milliseconds": each well-formed item
// is handed to the caller; malformed items and negative numbers are skipped.

#include <charconv>
#include <chrono>
#include <string_view>

namespace base::text {

template <class F>
void for_each_duration_override(std::string_view text, F&& on_item) {
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    auto number = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    if (ec != std::errc() || end != number.data() + number.size() || ms < 0) continue;
    on_item(item.substr(0, eq), std::chrono::milliseconds{ms});
  }
}

}  // namespace base::text
