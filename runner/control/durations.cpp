/*
 * Reads overrides for the session's time limits from a comma-separated text; parsing starts from a
 * base value and returns it with the recognised names changed, so whatever is left out keeps its
 * base value.
 */
#include "runner/control/durations.hpp"

#include <charconv>
#include <cstdlib>

namespace runner::control {

Durations Durations::from_env() {
  const char* text = std::getenv("VRELL_RUNNER_TEST_DURATIONS");
  if (!text) return {};
  return parse(text);
}

Durations Durations::parse(std::string_view text) { return parse(text, Durations{}); }

Durations Durations::parse(std::string_view text, Durations base) {
  while (!text.empty()) {
    auto comma = text.find(',');
    auto piece = text.substr(0, comma);
    // Moving past the piece before it is examined lets the checks below skip it with continue and
    // still reach the end of the text.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = piece.substr(0, eq);
    auto number = piece.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    // The whole number must be consumed: "2000" is taken, while "2000ms", "-1", an empty value and
    // one too large for long long are skipped. Zero passes.
    if (ec != std::errc() || end != number.data() + number.size() || ms < 0) continue;
    Millis value{ms};
    if (name == "attempt_timeout") base.attempt_timeout = value;
    else if (name == "backoff_initial") base.backoff_initial = value;
    else if (name == "backoff_max") base.backoff_max = value;
    else if (name == "backoff_reset") base.backoff_reset = value;
    else if (name == "write_timeout") base.write_timeout = value;
    else if (name == "inventory_wait") base.inventory_wait = value;
    else if (name == "teardown_limit") base.teardown_limit = value;
    else if (name == "flush_limit") base.flush_limit = value;
    else if (name == "docker_observe") base.docker_observe = value;
  }
  return base;
}

}  // namespace runner::control
