// Pieces of the control loop that need no socket: back-off, close codes, the connection handle.

#include <gtest/gtest.h>

#include "runner/control/connection.hpp"
#include "runner/control/durations.hpp"
#include "runner/control/session.hpp"

namespace {

using namespace runner::control;
using std::chrono::seconds;

TEST(Backoff, DoublesToTenSecondsAndResetsAfterALongAttempt) {
  Backoff b{Durations{}};
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(static_cast<long>(b.next(seconds(1)).count()));
  EXPECT_EQ(waits, (std::vector<long>{250, 500, 1000, 2000, 4000, 8000, 10000, 10000}));
  EXPECT_EQ(b.next(seconds(30)).count(), 250);
  EXPECT_EQ(b.next(seconds(29)).count(), 500);
}

TEST(CloseOutcome, RefusedCodesStopAndOthersReconnect) {
  auto log = runner::lifecycle::LifecycleLog::disabled("6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d");
  struct Case {
    std::optional<std::uint16_t> code;
    const char* refusal;  // null: allowed
    std::uint16_t allowed;
  } cases[] = {
      {4401, "runner control authentication rejected (close 4401); not reconnecting", 0},
      {4403, "runner control authentication rejected (close 4403); not reconnecting", 0},
      {4410, "runner gone-close (code 4410): runner row deleted; not reconnecting", 0},
      {1000, nullptr, 1000},
      {std::nullopt, nullptr, 1005},
      {4400, nullptr, 4400},
  };
  for (const auto& c : cases) {
    auto r = close_outcome(c.code, log, 3);
    if (c.refusal) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.refusal);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.allowed);
    }
  }
  // Each refusal wrote its "disconnected" record (dropped here: the log has no writer).
  EXPECT_EQ(log.dropped(), 3u);
}

TEST(Connection, FullQueueClosesTheConnectionAndLaterEventsAreDropped) {
  auto events = base::async::mpsc::channel<runner::protocol::RunnerEvent>(kOutgoingSlots);
  auto closed = base::async::watch::make<bool>(false);
  Connection conn(events.first, std::make_shared<base::async::watch::Sender<bool>>(std::move(closed.first)), 7);
  runner::protocol::RunnerEvent beat{runner::protocol::RunnerHeartbeat{"id", "t"}};
  for (std::size_t i = 0; i < kOutgoingSlots; ++i) conn.send(beat);
  EXPECT_FALSE(conn.is_closed());
  EXPECT_EQ(events.second.size(), kOutgoingSlots);
  conn.send(beat);
  EXPECT_TRUE(conn.is_closed());
  EXPECT_TRUE(closed.second.has_changed());
  (void)events.second.try_recv();
  conn.send(beat);
  EXPECT_EQ(events.second.size(), kOutgoingSlots - 1);
}

TEST(Durations, TestKnobOverridesNamedValuesOnly) {
  auto d = Durations::parse("attempt_timeout=1500,backoff_max=40,bogus=1,teardown_limit=x");
  EXPECT_EQ(d.attempt_timeout.count(), 1500);
  EXPECT_EQ(d.backoff_max.count(), 40);
  EXPECT_EQ(d.teardown_limit.count(), 12000);
  EXPECT_EQ(d.flush_limit.count(), 250);
}

}  // namespace
