#include <gtest/gtest.h>

#include "base/text/duration.hpp"

using namespace std::chrono_literals;

TEST(DebugDuration, RendersEachMagnitudeWithItsUnit) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  };
  const Case cases[] = {
      {30s, "30s"}, {1500ms, "1.5s"}, {10s, "10s"}, {1001ms, "1.001s"}, {250ms, "250ms"},
      {1500us, "1.5ms"}, {7us, "7\u00b5s"}, {12ns, "12ns"}, {0ns, "0ns"}, {3600s + 250ns, "3600.00000025s"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::debug_duration(c.d), c.text);
}

TEST(DebugDuration, OptionalReadsAsSomeOrNone) {
  EXPECT_EQ(base::text::debug_optional_duration(std::nullopt), "None");
  EXPECT_EQ(base::text::debug_optional_duration(30s), "Some(30s)");
}
