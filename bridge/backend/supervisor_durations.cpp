#include "bridge/backend/supervisor_durations.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "base/text/duration_overrides.hpp"

namespace bridge::backend {

LinkDurations LinkDurations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  if (!text) return {};
  return parse(text);
}

LinkDurations LinkDurations::parse(std::string_view text) { return parse(text, LinkDurations{}); }

LinkDurations LinkDurations::parse(std::string_view text, LinkDurations base) {
  ::base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
    if (name == "dial_timeout") base.dial_timeout = value;
    else if (name == "ping_interval") base.ping_interval = value;
    else if (name == "watchdog_period") base.watchdog_period = value;
    else if (name == "pong_limit") base.pong_limit = value;
    else if (name == "backoff_initial") base.backoff_initial = value;
    else if (name == "backoff_max") base.backoff_max = value;
    else if (name == "backoff_reset") base.backoff_reset = value;
    else if (name == "product_call_timeout") base.product_call_timeout = value;
  });
  return base;
}

}  // namespace bridge::backend
