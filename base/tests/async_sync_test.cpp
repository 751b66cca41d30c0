// Semaphore, mutex and once-cell.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "base/async/mutex.hpp"
#include "base/async/once_cell.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/task_set.hpp"
#include "tests/support/coro.hpp"

namespace base::async {
namespace {

namespace asio = boost::asio;
using namespace testing;

TEST(AsyncSemaphore, PermitsReturnOnDestructionAndForgetKeepsThem) {
  Semaphore sem(2);
  {
    auto a = sem.try_acquire();
    ASSERT_TRUE(a);
    auto b = sem.try_acquire();
    ASSERT_TRUE(b);
    EXPECT_EQ(sem.try_acquire().error(), TryAcquireError::NoPermits);
    EXPECT_EQ(sem.available(), 0u);
  }
  EXPECT_EQ(sem.available(), 2u);
  {
    auto c = sem.try_acquire(2);
    // Forgetting breaks the tie between permit and semaphore: the scope ends, yet both permits
    // stay out and the count remains 0.
    ASSERT_TRUE(c);
    c->forget();
  }
  EXPECT_EQ(sem.available(), 0u);
  // Adding permits does not depend on earlier ones coming back, so the count goes from 0 to 1.
  sem.add_permits(1);
  EXPECT_EQ(sem.available(), 1u);
}

TEST(AsyncSemaphore, PermitOutlivesEverySemaphoreHandle) {
  // Declared outside the block so that the permit moved into it is still held after sem is
  // destroyed.
  std::optional<Permit> held;
  {
    Semaphore sem(1);
    auto p = sem.try_acquire();
    ASSERT_TRUE(p);
    held.emplace(std::move(*p));
  }
  held.reset();  // returns to a state kept alive by the permit; no crash under sanitizers
}

// Outcome 0 means still waiting, 1 acquired and 2 refused, so the caller can tell a parked task
// from a failed one.
asio::awaitable<void> waiting_acquire(Semaphore sem, std::shared_ptr<std::atomic<int>> outcome) {
  auto p = co_await sem.acquire();
  outcome->store(p ? 1 : 2);
}

asio::awaitable<void> close_fails_waiters_and_later_acquires() {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  EXPECT_TRUE(held);
  auto outcome = std::make_shared<std::atomic<int>>(0);
  TaskSet tasks(co_await asio::this_coro::executor);
  tasks.spawn(waiting_acquire(sem, outcome));
  // Gives the spawned task time to reach acquire and park; the 0 checked next shows that it is
  // waiting for the held permit.
  co_await sleep(20ms);
  EXPECT_EQ(outcome->load(), 0);
  sem.close();
  co_await tasks.wait_all();
  EXPECT_EQ(outcome->load(), 2);
  EXPECT_EQ(sem.try_acquire().error(), TryAcquireError::Closed);
  auto later = co_await sem.acquire();
  EXPECT_EQ(later.error(), AcquireError::Closed);
  // Assigning an error over the expected destroys the permit inside it, which makes it return to a
  // semaphore that is already closed.
  held = std::unexpected(TryAcquireError::Closed);  // returning a held permit after close is fine
}

TEST(AsyncSemaphore, CloseFailsWaitersAndLaterAcquires) { run(close_fails_waiters_and_later_acquires()); }

// Shared by the semaphore and mutex workers. The atomics measure how many are inside at once,
// while the plain int relies on the mutex alone.
struct Counters {
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  int unguarded = 0;  // only touched under the mutex
};

asio::awaitable<void> bounded_worker(Semaphore sem, std::shared_ptr<Counters> c) {
  for (int i = 0; i < 50; ++i) {
    // The permit lives to the end of the loop body, so the decrement of inside comes before its
    // release. In the other order a new worker could enter first and be counted as a fourth.
    auto permit = co_await sem.acquire();
    EXPECT_TRUE(permit);
    int now = ++c->inside;
    int most = c->most;
    // Raises the maximum without overwriting a larger one. If now is 2 and most was read as 1, but
    // another worker has stored 3 since, the exchange fails, reloads most as 3 and the loop stops.
    while (now > most && !c->most.compare_exchange_weak(most, now)) {}
    co_await sleep(std::chrono::microseconds(20));
    --c->inside;
  }
}

asio::awaitable<void> semaphore_bounds_concurrency() {
  Semaphore sem(3);
  auto c = std::make_shared<Counters>();
  TaskSet tasks(co_await asio::this_coro::executor);
  for (int i = 0; i < 10; ++i) tasks.spawn(bounded_worker(sem, c));
  co_await tasks.wait_all();
  EXPECT_LE(c->most.load(), 3);
  EXPECT_EQ(sem.available(), 3u);
  EXPECT_EQ(tasks.failures(), 0u);
}

TEST(AsyncSemaphore, NeverMorePermitsOutThanItHas) { run(semaphore_bounds_concurrency()); }

// Takes a bare pointer, so the mutex must outlive the worker; mutex_excludes ensures this by
// awaiting wait_all before its own m goes away.
asio::awaitable<void> mutex_worker(Mutex* m, std::shared_ptr<Counters> c) {
  for (int i = 0; i < 200; ++i) {
    auto guard = co_await m->lock();
    // Reading and writing are separate steps on purpose. Two workers inside together could both
    // read 5 and both write 6, losing one count, and the total would fall short of 6 * 200 = 1200.
    int v = c->unguarded;
    if (i % 16 == 0) co_await sleep(std::chrono::microseconds(10));  // held across a suspension
    c->unguarded = v + 1;
  }
}

asio::awaitable<void> mutex_excludes() {
  Mutex m;
  auto c = std::make_shared<Counters>();
  TaskSet tasks(co_await asio::this_coro::executor);
  for (int i = 0; i < 6; ++i) tasks.spawn(mutex_worker(&m, c));
  co_await tasks.wait_all();
  EXPECT_EQ(c->unguarded, 1200);
  EXPECT_TRUE(m.try_lock());
}

TEST(AsyncMutex, GuardExcludesOthersAcrossSuspensions) { run(mutex_excludes()); }

TEST(AsyncMutex, TryLockFailsWhileHeld) {
  Mutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_FALSE(m.try_lock());
  // Releases early while g itself is still in scope, so the next try_lock can succeed.
  g->unlock();
  EXPECT_TRUE(m.try_lock());
}

asio::awaitable<int> slow_init(std::shared_ptr<std::atomic<int>> calls) {
  ++*calls;
  // Keeps the initialisation under way long enough for the other callers to arrive while it is
  // still unfinished.
  co_await sleep(10ms);
  co_return 42;
}

asio::awaitable<int> failing_init() {
  co_await sleep(1ms);
  throw std::runtime_error("init failed");
}

asio::awaitable<void> once_getter(OnceCell<int>* cell, std::shared_ptr<std::atomic<int>> calls,
                                  std::shared_ptr<std::atomic<int>> sum) {
  // Holds its own copy of the shared pointer, so the counter stays alive for as long as the
  // initialiser does.
  auto init = [calls] { return slow_init(calls); };
  auto op = cell->get_or_init(std::move(init));
  const int& v = co_await std::move(op);
  *sum += v;
}

asio::awaitable<void> once_cell_initialises_once() {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  // A failed initialisation leaves the cell empty for the next caller.
  bool threw = false;
  try {
    co_await cell.get_or_init([] { return failing_init(); });
  } catch (const std::runtime_error&) {
    threw = true;
  }
  EXPECT_TRUE(threw);
  EXPECT_EQ(cell.get(), nullptr);

  auto calls = std::make_shared<std::atomic<int>>(0);
  auto sum = std::make_shared<std::atomic<int>>(0);
  TaskSet tasks(co_await asio::this_coro::executor);
  for (int i = 0; i < 8; ++i) tasks.spawn(once_getter(&cell, calls, sum));
  co_await tasks.wait_all();
  // Eight callers, one run of slow_init: the other seven get the stored value, and the sum of 336
  // confirms that each saw 42.
  EXPECT_EQ(calls->load(), 1);
  EXPECT_EQ(sum->load(), 8 * 42);
  CO_ASSERT(cell.get() != nullptr);
  // A filled cell refuses a new value and keeps the old one.
  EXPECT_FALSE(cell.set(7));
  EXPECT_EQ(*cell.get(), 42);
}

TEST(AsyncOnceCell, ConcurrentCallersShareOneInitialisation) { run(once_cell_initialises_once()); }

}  // namespace
}  // namespace base::async
