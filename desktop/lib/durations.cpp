#include "desktop/lib/durations.hpp"

#include <charconv>
#include <cstdlib>
#include <utility>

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
    const std::pair<std::string_view, Millis*> names[] = {
        {"runner_stop_wait", &d.runner_stop_wait},       {"runner_exit_wait", &d.runner_exit_wait},
        {"runner_kill_wait", &d.runner_kill_wait},       {"runner_poll", &d.runner_poll},
        {"runner_preview_wait", &d.runner_preview_wait}, {"runner_preview_output", &d.runner_preview_output},
        {"runner_shell_wait", &d.runner_shell_wait}};
    for (const auto& [name, field] : names)
      if (item.substr(0, eq) == name) *field = Millis{ms};
  }
  return d;
}

}  // namespace desktop::lib
