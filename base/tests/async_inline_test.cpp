// Resumption at once: a coroutine woken from inside an awaited operation on its own thread runs
// before the waker goes on, in the order the waiters parked, within a nesting bound; wakes from
// elsewhere, and cancellations, still go through a post.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/task_set.hpp"
#include "base/async/waiter.hpp"
#include "tests/support/coro.hpp"

namespace base::async {
namespace {

namespace asio = boost::asio;
using namespace testing;
using detail::Waiter;

// What the test's coroutines did, in order, on the one io thread.
using Log = std::shared_ptr<std::vector<std::string>>;

asio::awaitable<void> echo_once(mpsc::Receiver<int>& rx, Log log) {
  auto got = co_await rx.recv();
  log->push_back("received " + std::to_string(got.value_or(-1)));
}

asio::awaitable<void> receiver_runs_before_send_returns() {
  auto [tx, rx] = mpsc::channel<int>(4);
  auto log = std::make_shared<std::vector<std::string>>();
  TaskSet tasks(co_await asio::this_coro::executor);
  tasks.spawn(echo_once(rx, log));
  co_await sleep(5ms);  // parked
  auto sent = co_await tx.send(7);
  EXPECT_TRUE(sent);
  log->push_back("send returned");
  co_await tasks.wait_all();
  EXPECT_EQ(*log, (std::vector<std::string>{"received 7", "send returned"}));
}

TEST(AsyncInline, ParkedReceiverTakesTheItemBeforeSendReturns) { run(receiver_runs_before_send_returns(), 1); }

// Takes everything waiting at each wake-up, as a batching writer does.
asio::awaitable<void> take_batches(mpsc::Receiver<int>& rx, std::shared_ptr<std::vector<std::vector<int>>> batches) {
  for (;;) {
    auto first = co_await rx.recv();
    if (!first) co_return;
    std::vector<int> batch{*first};
    while (auto more = rx.try_recv()) batch.push_back(*more);
    batches->push_back(std::move(batch));
  }
}

asio::awaitable<void> burst_into(mpsc::Wake wake, std::vector<std::vector<int>> expected) {
  auto [tx, rx] = mpsc::channel<int>(8, wake);
  auto batches = std::make_shared<std::vector<std::vector<int>>>();
  TaskSet tasks(co_await asio::this_coro::executor);
  tasks.spawn(take_batches(rx, batches));
  co_await sleep(5ms);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(co_await tx.send(i));
  co_await sleep(5ms);
  { auto gone = std::move(tx); }
  co_await tasks.wait_all();
  EXPECT_EQ(*batches, expected);
}

TEST(AsyncInline, APostedChannelHandsABurstOverAsOneBatch) {
  // At once, each item is taken as it is sent; posted, the receiver runs after the burst.
  run(burst_into(mpsc::Wake::AtOnce, {{1}, {2}, {3}}), 1);
  run(burst_into(mpsc::Wake::Posted, {{1, 2, 3}}), 1);
}

asio::awaitable<void> park(std::shared_ptr<Waiter> waiter, Log log, std::string name) {
  co_await waiter->wait();
  log->push_back(name);
}

asio::awaitable<void> waiters_wake_in_parking_order() {
  auto ex = co_await asio::this_coro::executor;
  auto log = std::make_shared<std::vector<std::string>>();
  detail::WaitList list;
  TaskSet tasks(ex);
  for (const char* name : {"first", "second", "third"}) {
    auto waiter = std::make_shared<Waiter>();
    list.add(waiter);
    tasks.spawn(park(waiter, log, name));
  }
  co_await sleep(5ms);
  {
    detail::Wakes wakes;
    list.notify_all(wakes);
    EXPECT_TRUE(log->empty()) << "woken before the wakes went out of scope";
  }
  log->push_back("waker");
  co_await tasks.wait_all();
  EXPECT_EQ(*log, (std::vector<std::string>{"first", "second", "third", "waker"}));
}

TEST(AsyncInline, SeveralWaitersResumeInTheOrderTheyParkedBeforeTheWakerGoesOn) {
  run(waiters_wake_in_parking_order(), 1);
}

// Each link of the chain waits for a number and passes it on to the next.
asio::awaitable<void> relay(mpsc::Receiver<int> rx, std::optional<mpsc::Sender<int>> next, int index,
                            std::shared_ptr<std::vector<int>> order, std::shared_ptr<bool> first_send_done,
                            std::shared_ptr<int> ran_inline) {
  auto got = co_await rx.recv();
  EXPECT_EQ(got, std::optional<int>(1));
  order->push_back(index);
  if (!*first_send_done) ++*ran_inline;
  if (next) (void)co_await next->send(1);
}

asio::awaitable<void> chain_is_bounded() {
  constexpr int kLinks = 3 * detail::kInlineDepth;
  auto ex = co_await asio::this_coro::executor;
  auto order = std::make_shared<std::vector<int>>();
  auto first_send_done = std::make_shared<bool>(false);
  auto ran_inline = std::make_shared<int>(0);
  TaskSet tasks(ex);
  std::vector<mpsc::Sender<int>> senders;
  std::vector<mpsc::Receiver<int>> receivers;
  for (int i = 0; i < kLinks; ++i) {
    auto [tx, rx] = mpsc::channel<int>(1);
    senders.push_back(std::move(tx));
    receivers.push_back(std::move(rx));
  }
  for (int i = 0; i < kLinks; ++i) {
    std::optional<mpsc::Sender<int>> next;
    if (i + 1 < kLinks) next = senders[i + 1];
    tasks.spawn(relay(std::move(receivers[i]), std::move(next), i, order, first_send_done, ran_inline));
  }
  co_await sleep(5ms);
  (void)co_await senders[0].send(1);
  *first_send_done = true;
  // The links nested up to the bound ran inside the first send; the rest followed by posts.
  EXPECT_EQ(*ran_inline, detail::kInlineDepth);
  co_await tasks.wait_all();
  std::vector<int> expected;
  for (int i = 0; i < kLinks; ++i) expected.push_back(i);
  EXPECT_EQ(*order, expected);
}

TEST(AsyncInline, ALongChainOfWakesNestsOnlyUpToTheBound) { run(chain_is_bounded(), 1); }

asio::awaitable<void> wake_meets_cancellation(bool cancel_first) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = mpsc::channel<int>(4);
  asio::cancellation_signal signal;
  // 0: running, 1: cancelled, 2: received
  auto outcome = std::make_shared<std::atomic<int>>(0);
  auto receive = [&rx, outcome]() -> asio::awaitable<void> {
    try {
      auto got = co_await rx.recv();
      EXPECT_EQ(got, std::optional<int>(5));
      *outcome = 2;
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
      *outcome = 1;
    }
  };
  asio::co_spawn(ex, receive(), asio::bind_cancellation_slot(signal.slot(), asio::detached));
  co_await sleep(5ms);
  if (cancel_first) signal.emit(asio::cancellation_type::terminal);
  EXPECT_TRUE(co_await tx.send(5));
  if (!cancel_first) signal.emit(asio::cancellation_type::terminal);
  while (*outcome == 0) co_await sleep(1ms);
  if (cancel_first) {
    // The cancelled receive took nothing: the item waits for the next one.
    EXPECT_EQ(*outcome, 1);
    auto left = rx.try_recv();
    EXPECT_TRUE(left.has_value() && *left == 5);
  } else {
    EXPECT_EQ(*outcome, 2);
    EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
  }
}

TEST(AsyncInline, AWakeAndACancellationTogetherLoseNoItem) {
  for (bool cancel_first : {true, false}) {
    SCOPED_TRACE(cancel_first ? "cancelled, then sent" : "sent, then cancelled");
    run(wake_meets_cancellation(cancel_first), 1);
  }
}

asio::awaitable<void> send_from(mpsc::Sender<int> tx, std::shared_ptr<std::atomic<bool>> returned) {
  (void)co_await tx.send(3);
  *returned = true;
}

asio::awaitable<void> wake_from_another_thread_posts() {
  auto [tx, rx] = mpsc::channel<int>(4);
  const auto io_thread = std::this_thread::get_id();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  // A sender running on an io_context of another thread.
  asio::io_context other;
  asio::co_spawn(other, send_from(std::move(tx), returned), asio::detached);
  std::thread runner;
  asio::post(co_await asio::this_coro::executor, [&] { runner = std::thread([&other] { other.run(); }); });
  auto got = co_await rx.recv();
  EXPECT_EQ(got, std::optional<int>(3));
  // Resumed on its own thread, not on the sender's.
  EXPECT_EQ(std::this_thread::get_id(), io_thread);
  runner.join();
  EXPECT_TRUE(*returned);
}

TEST(AsyncInline, AWakeFromAnotherThreadIsPostedToTheWaitersOwnThread) {
  run(wake_from_another_thread_posts(), 1);
}

asio::awaitable<void> fire_under_a_lock_posts() {
  auto log = std::make_shared<std::vector<std::string>>();
  auto waiter = std::make_shared<Waiter>();
  TaskSet tasks(co_await asio::this_coro::executor);
  tasks.spawn(park(waiter, log, "woken"));
  co_await sleep(5ms);
  // A plain fire() (what a primitive does under its lock) never runs the coroutine there.
  EXPECT_TRUE(waiter->fire());
  EXPECT_TRUE(log->empty());
  EXPECT_FALSE(waiter->fire_at_once());  // at most once
  co_await tasks.wait_all();
  EXPECT_EQ(*log, (std::vector<std::string>{"woken"}));
}

TEST(AsyncInline, APlainFireIsPostedAndAWaiterWakesOnce) { run(fire_under_a_lock_posts(), 1); }

}  // namespace
}  // namespace base::async
