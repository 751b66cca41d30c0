/*
 * Turns comma-separated name=milliseconds text, from the environment or a caller, into link
 * durations by overlaying the recognised entries on a set of starting values.
 */
#include "bridge/transport/outbound_ws/supervisor_durations.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace bridge::transport::outbound_ws {

LinkDurations LinkDurations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  if (!text) return {};
  return parse(text);
}

LinkDurations LinkDurations::parse(std::string_view text) { return parse(text, LinkDurations{}); }

// Fields the text does not name keep their value from `base`; when a name repeats, the last valid
// entry wins.
LinkDurations LinkDurations::parse(std::string_view text, LinkDurations base) {
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    // Without the npos case, npos + 1 would wrap to 0 and the last item would be parsed forever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = item.substr(0, eq);
    auto number = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    // The whole number must be consumed: "ping_interval=50" sets 50 ms, while "50ms", an empty
    // number, a negative or an overflow skips just that item.
    if (ec != std::errc() || end != number.data() + number.size() || ms < 0) continue;
    Millis value{ms};
    if (name == "dial_timeout") base.dial_timeout = value;
    else if (name == "ping_interval") base.ping_interval = value;
    else if (name == "watchdog_period") base.watchdog_period = value;
    else if (name == "pong_limit") base.pong_limit = value;
    else if (name == "backoff_initial") base.backoff_initial = value;
    else if (name == "backoff_max") base.backoff_max = value;
    else if (name == "backoff_reset") base.backoff_reset = value;
  }
  return base;
}

}  // namespace bridge::transport::outbound_ws
