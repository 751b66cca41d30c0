/*
 * Checks the bridge between coroutines and the outside: running one to completion from plain code,
 * moving blocking calls to other threads, and putting a deadline on an operation. Each test hands
 * a coroutine to run, which returns its result or throws what it threw. Expectations that depend
 * on time use wide margins, such as 5 ms against an hour.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/task_set.hpp"
#include "tests/support/coro.hpp"

namespace base::async {
namespace {

namespace asio = boost::asio;
using namespace testing;

// Sleeps first so that the result has to come back through a real suspension.
asio::awaitable<int> answer() {
  co_await sleep(1ms);
  co_return 41 + 1;
}

TEST(AsyncRuntime, BlockOnReturnsTheResultOrRethrows) {
  EXPECT_EQ(run(answer()), 42);
  EXPECT_THROW(run([]() -> asio::awaitable<void> {
                 co_await sleep(1ms);
                 throw std::runtime_error("main failed");
               }()),
               std::runtime_error);
}

asio::awaitable<void> blocking_work_runs_elsewhere() {
  auto here = std::this_thread::get_id();
  auto there = co_await spawn_blocking([] { return std::this_thread::get_id(); });
  EXPECT_NE(here, there);
  std::string text = co_await spawn_blocking([] { return std::string("from the pool"); });
  EXPECT_EQ(text, "from the pool");
  bool threw = false;
  try {
    co_await spawn_blocking([] { throw std::runtime_error("blocking failed"); });
  } catch (const std::runtime_error& e) {
    // The message is compared as well, to show that the exception thrown on the pool thread is the
    // one that arrives here.
    threw = std::string(e.what()) == "blocking failed";
  }
  EXPECT_TRUE(threw);
}

TEST(AsyncRuntime, SpawnBlockingReturnsResultsAndExceptions) { run(blocking_work_runs_elsewhere()); }

asio::awaitable<void> blocker(std::shared_ptr<std::atomic<int>> count) {
  // A blocking call parks a pool thread, never an io thread: timers keep firing meanwhile.
  co_await spawn_blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  ++*count;
}

asio::awaitable<void> blocking_does_not_stall_io() {
  auto count = std::make_shared<std::atomic<int>>(0);
  TaskSet tasks(co_await asio::this_coro::executor);
  tasks.spawn(blocker(count));
  tasks.spawn(blocker(count));
  int ticks = 0;
  // Each turn needs a timer to fire on the single io thread. The blockers take about 100 ms, so
  // more than five ticks is a low bar, yet one that sleeping on the io thread itself would miss.
  while (*count < 2) {
    co_await sleep(1ms);
    ++ticks;
  }
  EXPECT_GT(ticks, 5);
  co_await tasks.wait_all();
}

TEST(AsyncRuntime, BlockingWorkDoesNotStallTheIoThreads) { run(blocking_does_not_stall_io(), 1); }

TEST(AsyncRuntime, TimeoutAnswersElapsedOrTheResult) {
  run([]() -> asio::awaitable<void> {
    // The hour-long sleep has to be cancelled at the deadline, or the test would hang on it.
    auto slow_op = timeout(5ms, sleep(std::chrono::hours(1)));
    auto slow = co_await std::move(slow_op);
    EXPECT_EQ(slow, std::unexpected(Elapsed{}));
    auto fast_op = timeout(std::chrono::hours(1), answer());
    auto fast = co_await std::move(fast_op);
    EXPECT_EQ(fast, 42);
  }());
}

// A timeout cancelled from outside ends by the cancellation, never as Elapsed: its deadline stays
// quiet only when the operation itself finished.
TEST(AsyncRuntime, CancelledTimeoutThrowsInsteadOfReportingElapsed) {
  run([]() -> asio::awaitable<void> {
    bool inner_threw = false;
    // The closure captures by reference and its coroutine keeps using it after suspending, so it
    // is a named local that outlives the await below.
    auto inner = [&]() -> asio::awaitable<void> {
      try {
        auto op = timeout(std::chrono::hours(1), sleep(std::chrono::hours(1)));
        auto got = co_await std::move(op);
        (void)got;
      } catch (...) {
        // Reached only if the inner timeout throws. Had it answered Elapsed when the outer
        // deadline cancelled it, inner would have returned normally and the flag would still be
        // false.
        inner_threw = true;
        // Rethrown so that the cancelled operation ends by its exception and does not look
        // finished to the outer timeout.
        throw;
      }
    };
    auto outer = timeout(5ms, inner());
    auto got = co_await std::move(outer);
    EXPECT_EQ(got, std::unexpected(Elapsed{}));
    EXPECT_TRUE(inner_threw);
  }());
}

}  // namespace
}  // namespace base::async
