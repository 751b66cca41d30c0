#pragma once
// Every time limit and interval of the backend link in one value, so tests can shrink them;
// nothing else differs between a test run and production.

#include <chrono>
#include <string>
#include <string_view>

#include "base/text/duration.hpp"

namespace bridge::backend {

using Millis = std::chrono::milliseconds;

struct LinkDurations {
  Millis dial_timeout{10'000};     // TCP, TLS and the upgrade of one dial
  Millis ping_interval{30'000};    // the pinger's period
  Millis watchdog_period{30'000};  // how often the watchdog looks at the last Pong
  Millis pong_limit{180'000};      // an era without a Pong for this long ends
  Millis backoff_initial{1'000};   // first wait after a failed dial or a short era
  Millis backoff_max{30'000};      // the waits double up to this
  Millis backoff_reset{60'000};    // a pass at least this long makes the next wait the initial one
  Millis product_call_timeout{120'000};  // how long a product call waits for the backend's result

  // The defaults, changed by VRELL_ACP_TEST_DURATIONS ("ping_interval=50,pong_limit=300",
  // milliseconds), a knob for tests only. Unknown names and bad numbers are ignored.
  static LinkDurations from_env();
  static LinkDurations parse(std::string_view text);
  static LinkDurations parse(std::string_view text, LinkDurations base);
};

// A duration as log records and error texts show it: "10s", "1.5s", "250ms", "0ns".
using base::text::debug_duration;

}  // namespace bridge::backend
