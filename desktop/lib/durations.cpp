#include "desktop/lib/durations.hpp"

#include <charconv>
#include <cstdlib>

namespace desktop::lib {

Durations Durations::from_env() {
  const char* text = std::getenv("QUELLAN_DESKTOP_TEST_DURATIONS");
  return text ? parse(text) : Durations{};
}

Durations Durations::parse(std::string_view text) {
  Durations d;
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
    if (item.substr(0, eq) == "runner_stop_wait") d.runner_stop_wait = Millis{ms};
  }
  return d;
}

}  // namespace desktop::lib
