// The desktop's time limits and their test-only override.
#include <gtest/gtest.h>

#include "desktop/lib/durations.hpp"

namespace desktop::lib {
namespace {

TEST(Durations, OverrideChangesNamedLimitsAndIgnoresTheRest) {
  EXPECT_EQ(Durations{}.runner_stop_wait, Millis(5000));
  // 5000 in the expected column is the default, left in place when an entry is unusable. A number
  // must be non-negative and stand alone, so "12ms" is not read as 12, and an unknown name does
  // not stop the entries after it from applying.
  struct Case {
    const char* text;
    long long expected;
  } cases[] = {
      {"runner_stop_wait=200", 200},
      {"unknown=5,runner_stop_wait=7", 7},
      {"runner_stop_wait=-1", 5000},
      {"runner_stop_wait=12ms", 5000},
      {"runner_stop_wait", 5000},
      {"", 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Durations::parse(c.text).runner_stop_wait, Millis(c.expected));
  }
}

// Every entry gets a different number, so a name wired to the wrong field shows up as a mismatch.
TEST(Durations, EveryRunnerWaitHasItsName) {
  auto d = Durations::parse(
      "runner_exit_wait=1,runner_kill_wait=2,runner_poll=3,runner_preview_wait=4,runner_preview_output=5,"
      "runner_shell_wait=6");
  // A limit the text does not name keeps its default.
  EXPECT_EQ(d.runner_stop_wait, Millis(5000));
  EXPECT_EQ(d.runner_exit_wait, Millis(1));
  EXPECT_EQ(d.runner_kill_wait, Millis(2));
  EXPECT_EQ(d.runner_poll, Millis(3));
  EXPECT_EQ(d.runner_preview_wait, Millis(4));
  EXPECT_EQ(d.runner_preview_output, Millis(5));
  EXPECT_EQ(d.runner_shell_wait, Millis(6));
  // Parsing fills only the object it returns, so a fresh one still has the defaults.
  EXPECT_EQ(Durations{}.runner_exit_wait, Millis(15000));
  EXPECT_EQ(Durations{}.runner_preview_wait, Millis(10000));
  EXPECT_EQ(Durations{}.runner_shell_wait, Millis(4000));
}

}  // namespace
}  // namespace desktop::lib
