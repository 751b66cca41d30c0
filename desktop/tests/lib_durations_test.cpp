// The desktop's time limits and their test-only override.
#include <gtest/gtest.h>

#include "desktop/lib/durations.hpp"

namespace desktop::lib {
namespace {

TEST(Durations, OverrideChangesNamedLimitsAndIgnoresTheRest) {
  EXPECT_EQ(Durations{}.runner_stop_wait, Millis(5000));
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

}  // namespace
}  // namespace desktop::lib
