// The admission table: duplicates within the time to live, the purge at exactly 600 s, eviction of
// the oldest at capacity, and nothing recorded for a step that did not queue.
#include <gtest/gtest.h>

#include "adapters/core/admission.hpp"

using adapters::core::admission::MessageAdmissions;
using adapters::core::admission::MessageKey;
using Outcome = adapters::core::inbox::SendOutcome<int>;
using Kind = Outcome::Kind;
using namespace std::chrono_literals;

namespace {

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  MessageAdmissions::Clock fn() {
    return [this] { return now; };
  }
};

// Admits `key` with a step that queues (or answers `step`), counting the step's runs.
Kind admit(MessageAdmissions& table, const MessageKey& key, int& runs, Kind step = Kind::Queued) {
  return table
      .admit<int>(key,
                  [&]() -> Outcome {
                    ++runs;
                    if (step == Kind::Full) return Outcome::full(7);
                    if (step == Kind::Closed) return Outcome::closed(7);
                    return Outcome::queued();
                  })
      .kind;
}

MessageKey key(int n) { return MessageKey::scoped("slack", "conv", "m" + std::to_string(n)); }

}  // namespace

TEST(MessageAdmissions, DuplicateWithinTimeToLiveIsDroppedWithoutRunningTheStep) {
  FakeClock clock;
  MessageAdmissions table(clock.fn());
  int runs = 0;
  EXPECT_EQ(admit(table, key(1), runs), Kind::Queued);
  clock.now += 599s;
  EXPECT_EQ(admit(table, key(1), runs), Kind::Dropped);
  EXPECT_EQ(runs, 1);
}

TEST(MessageAdmissions, EntryExactlySixHundredSecondsOldIsPurged) {
  FakeClock clock;
  MessageAdmissions table(clock.fn());
  int runs = 0;
  ASSERT_EQ(admit(table, key(1), runs), Kind::Queued);
  ASSERT_EQ(admit(table, key(2), runs), Kind::Queued);
  clock.now += 600s - 1ns;
  EXPECT_EQ(admit(table, key(1), runs), Kind::Dropped);  // a nanosecond younger stays
  clock.now += 1ns;
  EXPECT_EQ(admit(table, key(1), runs), Kind::Queued);
  EXPECT_FALSE(table.contains(key(2)));  // the purge walks every entry, not just the key asked for
  EXPECT_EQ(table.size(), 1u);
}

TEST(MessageAdmissions, StepThatDoesNotQueueRecordsNothing) {
  FakeClock clock;
  MessageAdmissions table(clock.fn());
  for (Kind step : {Kind::Full, Kind::Closed}) {
    int runs = 0;
    auto outcome = table.admit<int>(key(1), [&]() -> Outcome {
      ++runs;
      return step == Kind::Full ? Outcome::full(7) : Outcome::closed(7);
    });
    EXPECT_EQ(outcome.kind, step);
    ASSERT_TRUE(outcome.item);
    EXPECT_EQ(*outcome.item, 7);  // the item comes back
    EXPECT_EQ(table.size(), 0u);
  }
  int runs = 0;
  EXPECT_EQ(admit(table, key(1), runs), Kind::Queued);  // offered again later, it is admitted
}

TEST(MessageAdmissions, TheEntryBeyondCapacityEvictsTheOldest) {
  FakeClock clock;
  MessageAdmissions table(clock.fn());
  int runs = 0;
  for (int i = 0; i < 4096; ++i) {
    ASSERT_EQ(admit(table, key(i), runs), Kind::Queued);
    clock.now += 1ms;
  }
  EXPECT_EQ(table.size(), 4096u);
  EXPECT_EQ(admit(table, key(4096), runs), Kind::Queued);
  EXPECT_EQ(table.size(), 4096u);
  EXPECT_FALSE(table.contains(key(0)));
  EXPECT_TRUE(table.contains(key(1)));
  EXPECT_EQ(admit(table, key(0), runs), Kind::Queued);  // evicted: a redelivery is a new job
  EXPECT_FALSE(table.contains(key(1)));
}

TEST(MessageAdmissions, KeysDifferInEveryPart) {
  FakeClock clock;
  MessageAdmissions table(clock.fn());
  int runs = 0;
  EXPECT_EQ(admit(table, MessageKey::scoped("slack", "c", "m"), runs), Kind::Queued);
  EXPECT_EQ(admit(table, MessageKey::scoped("telegram", "c", "m"), runs), Kind::Queued);
  EXPECT_EQ(admit(table, MessageKey::scoped("slack", "c2", "m"), runs), Kind::Queued);
  EXPECT_EQ(admit(table, MessageKey::scoped("slack", "c", "m2"), runs), Kind::Queued);
  // Concatenations that read alike are still different keys.
  EXPECT_EQ(admit(table, MessageKey::scoped("slack", "cm", ""), runs), Kind::Queued);
  EXPECT_EQ(admit(table, MessageKey::scoped("slack", "c", "m"), runs), Kind::Dropped);
}

TEST(MessageAdmissions, ProcessTableIsOneAndShared) {
  auto a = adapters::core::admission::message_admissions();
  auto b = adapters::core::admission::message_admissions();
  EXPECT_EQ(a.get(), b.get());
}
