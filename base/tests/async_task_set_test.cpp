#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/task_set.hpp"
#include "tests/support/coro.hpp"

namespace base::async {
namespace {

namespace asio = boost::asio;
using namespace testing;

struct Probe {
  std::atomic<int> started{0};
  std::atomic<int> unwound{0};
  std::atomic<int> finished{0};
};

struct Guard {
  std::shared_ptr<Probe> probe;
  ~Guard() { ++probe->unwound; }
};

// Parks in one of the ways real tasks do: a timer, a channel receive, or busy work between
// suspensions (where cancellation only lands at the next suspension).
asio::awaitable<void> parked(std::shared_ptr<Probe> probe, int kind, mpsc::Receiver<int>* rx) {
  Guard guard{probe};
  ++probe->started;
  if (kind == 0) co_await sleep(std::chrono::hours(1));
  if (kind == 1) (void)co_await rx->recv();
  if (kind == 2) {
    for (;;) co_await sleep(1ms);
  }
  ++probe->finished;
}

asio::awaitable<void> abort_unwinds_every_task() {
  auto probe = std::make_shared<Probe>();
  auto [tx, rx] = mpsc::channel<int>(1);
  TaskSet tasks(co_await asio::this_coro::executor);
  constexpr int kTasks = 30;
  for (int i = 0; i < kTasks; ++i) tasks.spawn(parked(probe, i % 3, &rx));
  while (probe->started < kTasks) co_await sleep(1ms);
  EXPECT_EQ(tasks.size(), static_cast<std::size_t>(kTasks));
  tasks.abort_all();
  co_await tasks.wait_all();
  EXPECT_EQ(probe->unwound.load(), kTasks);
  EXPECT_EQ(probe->finished.load(), 0);
  EXPECT_EQ(tasks.size(), 0u);
  EXPECT_EQ(tasks.failures(), 0u);  // their cancellation is not a failure
  EXPECT_TRUE(tx.try_send(1));      // the aborted receives took nothing
}

TEST(AsyncTaskSet, AbortReachesEveryTaskAndUnwindsItsGuards) { run(abort_unwinds_every_task()); }

asio::awaitable<void> quick(std::shared_ptr<Probe> probe, bool fail) {
  co_await sleep(1ms);
  ++probe->finished;
  if (fail) throw std::runtime_error("boom");
}

asio::awaitable<void> wait_all_waits_and_counts_failures() {
  auto probe = std::make_shared<Probe>();
  TaskSet tasks(co_await asio::this_coro::executor);
  co_await tasks.wait_all();  // empty: returns at once
  for (int i = 0; i < 10; ++i) tasks.spawn(quick(probe, i < 3));
  co_await tasks.wait_all();
  EXPECT_EQ(probe->finished.load(), 10);
  EXPECT_EQ(tasks.failures(), 3u);
}

TEST(AsyncTaskSet, WaitAllReturnsWhenEveryTaskEnded) { run(wait_all_waits_and_counts_failures()); }

// On a strand (a coroutine's executor under block_on), the tasks run on that strand itself: one
// at a time with each other and with their spawner, each started at once, up to its first wait.
asio::awaitable<void> one_step(std::shared_ptr<std::atomic<int>> inside, asio::any_io_executor parent, int* started) {
  EXPECT_TRUE((co_await asio::this_coro::executor) == parent);
  ++*started;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(++*inside, 1);
    --*inside;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

asio::awaitable<void> strand_tasks_share_it() {
  auto parent = co_await asio::this_coro::executor;
  auto inside = std::make_shared<std::atomic<int>>(0);
  int started = 0;
  TaskSet tasks(parent);
  for (int i = 0; i < 8; ++i) {
    tasks.spawn(one_step(inside, parent, &started));
    EXPECT_EQ(started, i + 1);
  }
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(++*inside, 1);
    --*inside;
    co_await asio::post(parent, asio::use_awaitable);
  }
  co_await tasks.wait_all();
  EXPECT_EQ(tasks.failures(), 0u);
}

TEST(AsyncTaskSet, TasksOnAStrandRunOnItOneAtATime) { run(strand_tasks_share_it()); }

TEST(AsyncTaskSet, DestroyingTheSetAbortsItsTasks) {
  auto probe = std::make_shared<Probe>();
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 2});
    {
      TaskSet tasks(runtime.executor());
      for (int i = 0; i < 4; ++i) tasks.spawn(parked(probe, 0, nullptr));
      while (probe->started < 4) std::this_thread::yield();
    }
    // The set is gone; its tasks unwind on the runtime's threads.
    while (probe->unwound < 4) std::this_thread::yield();
  }
  EXPECT_EQ(probe->unwound.load(), 4);
  EXPECT_EQ(probe->finished.load(), 0);
}

TEST(AsyncRuntime, ShutdownDestroysCoroutinesParkedOnPrimitives) {
  auto probe = std::make_shared<Probe>();
  auto [tx, rx] = mpsc::channel<int>(1);
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 2});
    // Parked on a channel with a live sender: nothing would ever wake them.
    for (int i = 0; i < 3; ++i) asio::co_spawn(runtime.executor(), parked(probe, 1, &rx), asio::detached);
    while (probe->started < 3) std::this_thread::yield();
  }
  EXPECT_EQ(probe->unwound.load(), 3);
  EXPECT_EQ(probe->finished.load(), 0);
}

// Waiters leave the context's record of parked waits from any place in it, woken or cancelled:
// shutdown then finds exactly the ones still parked.
TEST(AsyncRuntime, ShutdownFindsOnlyTheWaitsStillParked) {
  constexpr int kWaits = 96;
  auto probe = std::make_shared<Probe>();
  std::vector<std::pair<mpsc::Sender<int>, mpsc::Receiver<int>>> channels;
  for (int i = 0; i < kWaits; ++i) channels.push_back(mpsc::channel<int>(1));
  int left = 0;
  {
    Runtime runtime(RuntimeOptions{.worker_threads = 2});
    TaskSet cancelled(runtime.executor());
    for (int i = 0; i < kWaits; ++i) {
      if (i % 4 == 1) {
        cancelled.spawn(parked(probe, 1, &channels[i].second));
      } else {
        asio::co_spawn(runtime.executor(), parked(probe, 1, &channels[i].second), asio::detached);
      }
    }
    while (probe->started < kWaits) std::this_thread::yield();
    // Every fourth is woken, every fourth (another) cancelled; the rest stay parked.
    for (int i = 0; i < kWaits; i += 4) EXPECT_TRUE(channels[i].first.try_send(i));
    cancelled.abort_all();
    left = kWaits - 2 * (kWaits / 4);
    while (probe->unwound.load() < kWaits - left) std::this_thread::yield();
    EXPECT_EQ(probe->finished.load(), kWaits / 4);
  }
  EXPECT_EQ(probe->unwound.load(), kWaits);
  EXPECT_EQ(probe->finished.load(), kWaits / 4);
}

}  // namespace
}  // namespace base::async
