// oneshot, watch and broadcast.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/async/broadcast.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task_set.hpp"
#include "base/async/watch.hpp"
#include "tests/support/coro.hpp"

namespace base::async {
namespace {

namespace asio = boost::asio;
using namespace testing;

// The pause gives the receiver time to park, so the send has to wake it. The send succeeds because
// the caller's scope holds the receiver until recv has returned.
asio::awaitable<void> send_later(oneshot::Sender<std::string> tx) {
  co_await sleep(5ms);
  EXPECT_TRUE(tx.send("done"));
}

// The coroutine owns the sender through its parameter, so the sender is destroyed when the
// coroutine ends, about 5 ms after it starts, without having sent anything.
asio::awaitable<void> drop_later(oneshot::Sender<std::string> tx) {
  co_await sleep(5ms);
  (void)tx;
}

asio::awaitable<void> oneshot_value_or_dropped() {
  TaskSet tasks(co_await asio::this_coro::executor);
  {
    auto [tx, rx] = oneshot::make<std::string>();
    tasks.spawn(send_later(std::move(tx)));
    auto got = co_await rx.recv();
    EXPECT_EQ(got, std::optional<std::string>("done"));
  }
  {
    auto [tx, rx] = oneshot::make<std::string>();
    tasks.spawn(drop_later(std::move(tx)));
    auto got = co_await rx.recv();
    EXPECT_EQ(got, std::nullopt);  // the sender went away without a value
  }
  co_await tasks.wait_all();
}

TEST(AsyncOneshot, ReceiverGetsTheValueOrLearnsTheSenderWasDropped) { run(oneshot_value_or_dropped()); }

// A move-only value shows that a failed send gives back the very object: it could not have been
// copied. Moving rx into a local that dies at the closing brace is how the receiver is dropped,
// since a structured binding cannot be ended early on its own.
TEST(AsyncOneshot, SendToAGoneReceiverHandsTheValueBack) {
  auto [tx, rx] = oneshot::make<std::unique_ptr<int>>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(std::make_unique<int>(4));
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error(), 4);
}

TEST(AsyncOneshot, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = oneshot::make<int>();
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Empty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv().error(), oneshot::TryRecvError::Closed);
}

// Ends when changed() turns false, which happens once the sender is gone. The value must be read
// with borrow_and_update: a plain borrow would leave it marked as unseen, and changed() would
// report it again.
asio::awaitable<void> watcher(watch::Receiver<int> rx, std::shared_ptr<std::vector<int>> seen) {
  while (co_await rx.changed()) {
    int v = rx.borrow_and_update();
    seen->push_back(v);
  }
}

asio::awaitable<void> watch_sees_latest_and_end() {
  auto [tx, rx] = watch::make<int>(0);
  EXPECT_FALSE(rx.has_changed());
  auto seen = std::make_shared<std::vector<int>>();
  TaskSet tasks(co_await asio::this_coro::executor);
  // The watcher gets its own copy of rx, so the original is still here for the final borrow.
  tasks.spawn(watcher(rx, seen));
  for (int i = 1; i <= 50; ++i) {
    EXPECT_TRUE(tx.send(i));
    // Sends come in bursts of ten with a pause after each, so the watcher may see only some values
    // of a burst, such as 10, 20, 30.
    if (i % 10 == 0) co_await sleep(2ms);
  }
  { auto gone = std::move(tx); }
  co_await tasks.wait_all();
  // Values may be skipped, never reordered, and the last one is always seen.
  CO_ASSERT(!seen->empty());
  EXPECT_EQ(seen->back(), 50);
  EXPECT_TRUE(std::is_sorted(seen->begin(), seen->end()));
  // Sorted and without equal neighbours means strictly increasing, so no value was delivered
  // twice.
  EXPECT_EQ(std::adjacent_find(seen->begin(), seen->end()), seen->end());
  EXPECT_EQ(rx.borrow(), 50);
}

TEST(AsyncWatch, ReceiverSeesLatestValueAndTheSendersEnd) { run(watch_sees_latest_and_end()); }

// What counts as seen is kept per receiver: rx dates from "a" and has "b" pending, while late
// starts with "b" already seen.
TEST(AsyncWatch, NewSubscriberHasSeenTheCurrentValue) {
  auto [tx, rx] = watch::make<std::string>("a");
  tx.send("b");
  EXPECT_TRUE(rx.has_changed());
  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  EXPECT_EQ(late.borrow(), "b");
  EXPECT_EQ(tx.receiver_count(), 2u);
  // The callback's result decides whether receivers are told: false leaves late unchanged, true
  // marks "b!" as new.
  tx.send_if_modified([](std::string&) { return false; });
  EXPECT_FALSE(late.has_changed());
  tx.send_if_modified([](std::string& s) { s += "!"; return true; });
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow_and_update(), "b!");
}

TEST(AsyncBroadcast, EveryReceiverSeesEveryValue) {
  auto [tx, a] = broadcast::channel<int>(8);
  auto b = tx.subscribe();
  // send returns the number of receivers, here a and b.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), 2u);
  // a is drained completely before b is touched, so b finding all five values shows that reading
  // through one receiver takes nothing from the other.
  for (auto* rx : {&a, &b}) {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rx->try_recv(), i);
    EXPECT_TRUE(rx->try_recv().error().empty());
  }
}

TEST(AsyncBroadcast, ReceiverThatFellBehindGetsLaggedThenContinues) {
  auto [tx, slow] = broadcast::channel<int>(4);
  auto fast = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    // Reading after each send keeps fast at most one value behind, so only slow overruns the
    // buffer.
    EXPECT_EQ(fast.try_recv(), i);
  }
  // Capacity 4: values 0..5 are gone for the slow receiver, which missed six.
  auto lag = slow.try_recv();
  ASSERT_FALSE(lag);
  EXPECT_EQ(lag.error(), (broadcast::RecvError{broadcast::RecvError::Kind::Lagged, 6}));
  // The lag is reported once and moves the receiver to the oldest value kept: of ten sent, 10 - 4
  // = 6 are lost, so reading goes on at 6.
  for (int i = 6; i < 10; ++i) EXPECT_EQ(slow.try_recv(), i);
  EXPECT_TRUE(slow.try_recv().error().empty());
}

asio::awaitable<void> broadcast_closes_after_last_sender() {
  auto [tx, rx] = broadcast::channel<int>(4);
  // The copy keeps the channel open after tx is gone, so 2 can still be sent. Both senders are
  // gone before the first recv, which must still yield 1 and 2 ahead of the close.
  auto tx2 = tx;
  tx.send(1);
  { auto gone = std::move(tx); }
  tx2.send(2);
  { auto gone = std::move(tx2); }
  EXPECT_EQ(co_await rx.recv(), 1);
  EXPECT_EQ(co_await rx.recv(), 2);
  auto end = co_await rx.recv();
  CO_ASSERT(!end);
  EXPECT_TRUE(end.error().closed());
}

TEST(AsyncBroadcast, ClosedOnlyAfterEveryValueWasSeen) { run(broadcast_closes_after_last_sender()); }

TEST(AsyncBroadcast, SendWithoutReceiversDropsTheValue) {
  auto [tx, rx] = broadcast::channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.send(1), 0u);
  // A subscriber starts after the values already sent, and having had no receivers for a while
  // does not close the channel.
  auto late = tx.subscribe();
  EXPECT_TRUE(late.try_recv().error().empty());
}

}  // namespace
}  // namespace base::async
