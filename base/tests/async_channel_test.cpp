#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <memory>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/task_set.hpp"
#include "tests/support/coro.hpp"

namespace base::async {
namespace {

namespace asio = boost::asio;
using namespace testing;
using Item = std::unique_ptr<int>;

TEST(AsyncChannel, TrySendTellsFullFromClosedAndHandsTheValueBack) {
  auto [tx, rx] = mpsc::channel<Item>(1);
  ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));

  auto full = tx.try_send(std::make_unique<int>(2));
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().full());
  ASSERT_TRUE(full.error().value);
  EXPECT_EQ(*full.error().value, 2);

  rx.close();
  auto closed = tx.try_send(std::make_unique<int>(3));
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().closed());
  EXPECT_EQ(*closed.error().value, 3);
  EXPECT_TRUE(tx.is_closed());

  // What was queued before the close still drains, then the channel reports the close.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 1);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Disconnected);
}

TEST(AsyncChannel, EmptyIsNotDisconnectedWhileASenderLives) {
  auto [tx, rx] = mpsc::channel<int>(4);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
}

asio::awaitable<void> closes_when_last_sender_goes() {
  auto [tx, rx] = mpsc::channel<int>(8);
  {
    auto tx2 = tx;
    auto tx3 = std::move(tx);  // a moved-from sender holds no count
    EXPECT_TRUE(tx2.try_send(1));
    EXPECT_TRUE(tx3.try_send(2));
    EXPECT_FALSE(tx2.is_closed());
  }
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
  EXPECT_EQ(co_await rx.recv(), std::nullopt);
}

TEST(AsyncChannel, ClosesWhenLastSenderGoesAndDrainsFirst) { run(closes_when_last_sender_goes()); }

asio::awaitable<void> wake_on_last_sender(mpsc::Sender<int> tx) {
  (void)tx;
  co_await sleep(10ms);
  // tx goes away here, while the receiver is parked
}

asio::awaitable<void> parked_receiver_sees_close() {
  auto [tx, rx] = mpsc::channel<int>(1);
  TaskSet tasks(co_await asio::this_coro::executor);
  tasks.spawn(wake_on_last_sender(std::move(tx)));
  EXPECT_EQ(co_await rx.recv(), std::nullopt);
}

TEST(AsyncChannel, ParkedReceiverWakesWhenLastSenderGoes) { run(parked_receiver_sees_close()); }

asio::awaitable<void> blocked_send(mpsc::Sender<int> tx, std::shared_ptr<std::atomic<int>> outcome) {
  auto r = co_await tx.send(7);
  outcome->store(r ? 1 : (r.error().value == 7 ? 2 : 3));
}

asio::awaitable<void> receiver_close_fails_waiting_sender() {
  auto [tx, rx] = mpsc::channel<int>(1);
  EXPECT_TRUE(tx.try_send(1));
  auto outcome = std::make_shared<std::atomic<int>>(0);
  TaskSet tasks(co_await asio::this_coro::executor);
  tasks.spawn(blocked_send(tx, outcome));
  co_await sleep(20ms);
  EXPECT_EQ(outcome->load(), 0);  // still waiting for room
  rx.close();
  co_await tasks.wait_all();
  EXPECT_EQ(outcome->load(), 2);  // failed with its value handed back
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
  EXPECT_EQ(co_await rx.recv(), std::nullopt);
}

TEST(AsyncChannel, ReceiverCloseFailsWaitingSenderButQueuedItemsDrain) { run(receiver_close_fails_waiting_sender()); }

asio::awaitable<void> produce(mpsc::Sender<std::pair<int, int>> tx, int id, int count) {
  for (int i = 0; i < count; ++i) {
    auto r = co_await tx.send({id, i});
    EXPECT_TRUE(r);
  }
}

asio::awaitable<void> many_producers_through_small_buffer() {
  constexpr int kProducers = 4, kEach = 2000;
  auto [tx, rx] = mpsc::channel<std::pair<int, int>>(2);
  TaskSet tasks(co_await asio::this_coro::executor);
  for (int p = 0; p < kProducers; ++p) tasks.spawn(produce(tx, p, kEach));
  { auto gone = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  while (auto item = co_await rx.recv()) {
    auto [id, i] = *item;
    EXPECT_EQ(i, next[id]) << "producer " << id << " out of order";
    next[id] = i + 1;
    ++total;
  }
  EXPECT_EQ(total, kProducers * kEach);
  co_await tasks.wait_all();
}

TEST(AsyncChannel, BoundedChannelCarriesEverythingInOrderFromManyThreads) {
  run(many_producers_through_small_buffer());
}

TEST(AsyncChannel, UnboundedNeverFull) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.try_send(i));
  EXPECT_EQ(rx.size(), 10000u);
}

asio::awaitable<void> recv_cancelled_by_signal() {
  auto [tx, rx] = mpsc::channel<int>(4);
  auto ex = co_await asio::this_coro::executor;
  asio::cancellation_signal signal;
  std::atomic<int> result{0};
  asio::co_spawn(ex, aborted(rx.recv()),
                 asio::bind_cancellation_slot(signal.slot(), [&result](std::exception_ptr, bool was_aborted) {
                   result = was_aborted ? 1 : 2;
                 }));
  co_await sleep(20ms);
  signal.emit(asio::cancellation_type::terminal);
  while (result == 0) co_await sleep(1ms);
  EXPECT_EQ(result, 1);
  // The cancelled wait took nothing; the next item is there for the next receive.
  EXPECT_TRUE(tx.try_send(5));
  EXPECT_EQ(co_await rx.recv(), std::optional<int>(5));
}

TEST(AsyncChannel, RecvHonoursCancellationSlot) { run(recv_cancelled_by_signal(), 1); }

asio::awaitable<void> jittery_producer(mpsc::Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    if (i % 7 == 0) co_await sleep(std::chrono::microseconds(50 * (i % 5)));
    auto r = co_await tx.send(i);
    EXPECT_TRUE(r);
  }
}

asio::awaitable<void> recv_under_or_loses_nothing() {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kCount = 3000;
  auto [tx, rx] = mpsc::channel<int>(4);
  TaskSet tasks(co_await asio::this_coro::executor);
  tasks.spawn(jittery_producer(std::move(tx), kCount));
  int expected = 0, timeouts = 0;
  for (;;) {
    // Each round races the receive against a timer, so many receives are cancelled, some of them
    // just as an item arrives.
    auto race = rx.recv() || sleep(std::chrono::microseconds(expected % 3 == 0 ? 0 : 100));
    auto got = co_await std::move(race);
    if (got.index() == 1) {
      ++timeouts;
      continue;
    }
    auto item = std::get<0>(got);
    if (!item) break;
    EXPECT_EQ(*item, expected);
    if (*item != expected) break;
    ++expected;
  }
  EXPECT_EQ(expected, kCount);
  EXPECT_GT(timeouts, 0);
}

TEST(AsyncChannel, RecvLosingAnOrRaceLeavesItsItemInTheChannel) { run(recv_under_or_loses_nothing()); }

// Takes everything waiting on each wake, as the era writer does, and records each take.
asio::awaitable<void> take_batches(mpsc::Receiver<int>& rx, std::vector<std::vector<int>>& takes) {
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) co_return;
    std::vector<int> take{*first};
    while (auto more = rx.try_recv()) take.push_back(*more);
    takes.push_back(std::move(take));
  }
}

asio::awaitable<bool> held(mpsc::Sender<int>& tx, int value) {
  auto op = tx.send_held(value);
  auto sent = co_await std::move(op);
  co_return sent.has_value();
}

asio::awaitable<void> held_sends_wake_at_the_flush() {
  auto ex = co_await asio::this_coro::executor;
  auto pass = [&]() { return asio::post(ex, asio::use_awaitable); };
  auto channel = mpsc::channel<int>(2, mpsc::Wake::Posted);
  std::optional<mpsc::Sender<int>> tx(std::move(channel.first));
  std::vector<std::vector<int>> takes;
  TaskSet tasks(ex);
  tasks.spawn(take_batches(channel.second, takes));

  // Held: the receiver stays parked through scheduler passes until the flush, which runs it at once.
  {
    bool sent = co_await held(*tx, 1);
    EXPECT_TRUE(sent);
  }
  co_await pass();
  co_await pass();
  EXPECT_TRUE(takes.empty());
  {
    bool sent = co_await held(*tx, 2);
    EXPECT_TRUE(sent);
  }
  tx->flush();
  EXPECT_EQ(takes, (std::vector<std::vector<int>>{{1, 2}}));

  // A full channel wakes the receiver to make room; the held rest waits for the flush.
  {
    bool sent = co_await held(*tx, 3);
    EXPECT_TRUE(sent);
  }
  {
    bool sent = co_await held(*tx, 4);
    EXPECT_TRUE(sent);
  }
  {
    bool sent = co_await held(*tx, 5);
    EXPECT_TRUE(sent);
  }
  EXPECT_EQ(takes, (std::vector<std::vector<int>>{{1, 2}, {3, 4}}));
  tx->flush();
  EXPECT_EQ(takes, (std::vector<std::vector<int>>{{1, 2}, {3, 4}, {5}}));

  // A posted flush runs the receiver after a pass of the scheduler; a flush with nothing waiting
  // wakes nobody.
  {
    bool sent = co_await held(*tx, 6);
    EXPECT_TRUE(sent);
  }
  tx->flush(mpsc::Wake::Posted);
  EXPECT_EQ(takes.size(), 3u);
  co_await pass();
  co_await pass();
  EXPECT_EQ(takes.back(), std::vector<int>{6});
  tx->flush();
  EXPECT_EQ(takes.size(), 4u);

  tx.reset();  // the last sender: the receiver sees the close
  co_await tasks.wait_all();
  EXPECT_EQ(tasks.failures(), 0u);
}

// One thread: what "stays parked" means does not depend on another thread's timing.
TEST(AsyncChannel, HeldSendsWakeTheReceiverAtTheFlushOrToMakeRoom) { run(held_sends_wake_at_the_flush(), 1); }

}  // namespace
}  // namespace base::async
