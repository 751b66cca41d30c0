#pragma once
// Every time limit of the desktop in one value, so tests can shrink them; nothing else differs
// between a test run and production.

#include <chrono>
#include <string_view>

namespace desktop::lib {

using Millis = std::chrono::milliseconds;

struct Durations {
  Millis runner_stop_wait{5'000};  // the local runner's stop before "still stopping"

  // The defaults, changed by QUELLAN_DESKTOP_TEST_DURATIONS ("runner_stop_wait=200", milliseconds),
  // a knob for tests only. Unknown names and bad numbers are ignored.
  static Durations from_env();
  static Durations parse(std::string_view text);
};

}  // namespace desktop::lib
