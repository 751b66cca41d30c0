#pragma once
// Every time limit of the desktop in one value, so tests can shrink them; nothing else differs
// between a test run and production.

#include <chrono>
#include <string_view>

namespace desktop::lib {

using Millis = std::chrono::milliseconds;

struct Durations {
  Millis runner_stop_wait{5'000};       // the local runner's stop before "still stopping"
  Millis runner_exit_wait{15'000};      // exit and sign-out stop before SIGKILL
  Millis runner_kill_wait{5'000};       // after that SIGKILL
  Millis runner_poll{25};               // between checks of the runner's exit
  Millis runner_preview_wait{10'000};   // the registration preview's run
  Millis runner_preview_output{1'000};  // its output after it exited
  Millis runner_shell_wait{4'000};      // the login shell's PATH probe

  // The defaults, changed by QUELLAN_DESKTOP_TEST_DURATIONS ("runner_stop_wait=200,runner_poll=5",
  // milliseconds), a knob for tests only. Unknown names and bad numbers are ignored.
  static Durations from_env();
  static Durations parse(std::string_view text);
};

}  // namespace desktop::lib
