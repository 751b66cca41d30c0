#pragma once
// Every time limit and interval of the control session in one value, so tests can shrink them;
// nothing else differs between a test run and production.

#include <chrono>
#include <optional>
#include <string_view>

namespace runner::control {

using Millis = std::chrono::milliseconds;

struct Durations {
  Millis attempt_timeout{30'000};   // one connection attempt, dial to registration answer
  Millis backoff_initial{250};      // first wait between attempts
  Millis backoff_max{10'000};       // the waits double up to this
  Millis backoff_reset{30'000};     // an attempt that began this long ago resets the wait
  Millis write_timeout{30'000};     // one frame sent by the writer
  Millis inventory_wait{2'000};     // owners' snapshot acknowledgements
  Millis teardown_limit{12'000};    // stopping every owned runtime at shutdown
  Millis flush_limit{250};          // the final lifecycle-log flush
  Millis docker_observe{3'000};     // the container inspection behind adoption and supervision

  // The defaults, changed by VRELL_RUNNER_TEST_DURATIONS ("attempt_timeout=2000,backoff_max=500",
  // milliseconds), a knob for tests only. Unknown names and bad numbers are ignored.
  static Durations from_env();
  static Durations parse(std::string_view text);
  static Durations parse(std::string_view text, Durations base);
};

}  // namespace runner::control
