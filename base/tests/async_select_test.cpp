/*
 * Exercises select by running coroutines that wait on several receivers at once. The result is a
 * variant whose index names the winning branch; for an mpsc receiver it holds an optional that is
 * empty once the channel has closed. The short tests make branches ready before they select, so
 * their results do not hang on timing. The long one lets two feeder tasks race against timeouts
 * and uses the item values as sequence numbers to spot a loss.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <vector>

#include "base/async/select.hpp"
#include "base/async/task_set.hpp"
#include "tests/support/coro.hpp"

namespace base::async {
namespace {

namespace asio = boost::asio;
using namespace testing;

// With both branches always ready, the plain select keeps to the order given and the fair one
// passes the turn round: neither depends on luck.
TEST(AsyncSelect, PlainSelectTakesByPriorityAndAFairOnePassesTheTurnRound) {
  run([]() -> asio::awaitable<void> {
    auto [tx_a, a] = mpsc::unbounded_channel<int>();
    auto [tx_b, b] = mpsc::unbounded_channel<int>();
    auto [tx_c, c] = mpsc::unbounded_channel<int>();
    for (int i = 0; i < 30; ++i) {
      EXPECT_TRUE(tx_a.try_send(i));
      EXPECT_TRUE(tx_b.try_send(i));
      EXPECT_TRUE(tx_c.try_send(i));
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ((co_await select(a, b, c)).index(), 0u);
    // The turn lives outside the calls because each select must start from where the last one left
    // off.
    Rotation turn;
    std::vector<std::size_t> order;
    for (int i = 0; i < 9; ++i) order.push_back((co_await select(turn, a, b, c)).index());
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 0, 1, 2, 0, 1, 2}));
    // A branch with nothing ready gives up its turn, not its place.
    while (b.try_recv()) {
    }
    order.clear();
    // After nine rounds the turn is back at 0. Branch 0 wins, b is empty so 2 wins in its stead,
    // and the turn then wraps to 0 again. The sender tx_b is still alive, so b is merely empty,
    // not closed.
    for (int i = 0; i < 4; ++i) order.push_back((co_await select(turn, a, b, c)).index());
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 2, 0, 2}));
  }());
}

TEST(AsyncSelect, DisabledBranchIsSkippedAndClosedBranchReportsTheEnd) {
  run([]() -> asio::awaitable<void> {
    auto [tx_a, a] = mpsc::channel<int>(4);
    auto [tx_b, b] = mpsc::channel<std::string>(4);
    EXPECT_TRUE(tx_a.try_send(1));
    EXPECT_TRUE(tx_b.try_send("x"));
    auto got = co_await select(when(false, a), b);
    EXPECT_EQ(got.index(), 1u);
    EXPECT_EQ(std::get<1>(got), std::optional<std::string>("x"));
    { auto gone = std::move(tx_b); }
    // With its sender destroyed and its item taken, b counts as ready and yields nullopt instead
    // of waiting.
    auto closed = co_await select(when(false, a), b);
    EXPECT_EQ(std::get<1>(closed), std::nullopt);
    EXPECT_EQ(a.try_recv(), 1);  // the disabled branch kept its item
  }());
}

TEST(AsyncSelect, WaitsAcrossKindsOfReceivers) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    auto [once_tx, once_rx] = oneshot::make<int>();
    auto [watch_tx, watch_rx] = watch::make<int>(0);
    auto [cast_tx, cast_rx] = broadcast::channel<int>(2);
    watch_tx.send(3);
    auto got = co_await select(rx, once_rx, watch_rx, cast_rx);
    EXPECT_EQ(got.index(), 2u);
    EXPECT_EQ(std::get<2>(got), true);
    EXPECT_TRUE(once_tx.send(9));
    got = co_await select(rx, once_rx, watch_rx, cast_rx);
    EXPECT_EQ(got.index(), 1u);
    cast_tx.send(5);
    // The oneshot has already delivered its value, so it is switched off. The watch branch stands
    // before the broadcast one, so index 3 also shows that the first select used up the watch
    // change.
    got = co_await select(rx, when(false, once_rx), watch_rx, cast_rx);
    EXPECT_EQ(got.index(), 3u);
    EXPECT_EQ(std::get<3>(got), 5);
  }());
}

// Owns its sender, so finishing closes the channel. The pauses before every fifth item run 0, 30,
// 60, 90 microseconds and repeat, which shifts arrivals against the deadlines.
asio::awaitable<void> feed(mpsc::Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    if (i % 5 == 0) co_await sleep(std::chrono::microseconds(30 * (i % 4)));
    auto r = co_await tx.send(i);
    EXPECT_TRUE(r);
  }
}

// A lost item shows up as a value above next[branch], a repeated one as a value below it.
void expect_in_order(std::vector<int>& next, std::size_t branch, std::optional<int> item, int& open) {
  if (!item) {
    --open;
    return;
  }
  EXPECT_EQ(*item, next[branch]) << "branch " << branch;
  next[branch] = *item + 1;
}

// Many selects are cancelled, by a timer race or by a cancellation slot, some of them just as an
// item arrives; every item must still arrive exactly once and in order.
asio::awaitable<void> cancelled_selects_lose_nothing() {
  using namespace asio::experimental::awaitable_operators;
  constexpr int kCount = 2000;
  auto [tx_a, a] = mpsc::channel<int>(2);
  auto [tx_b, b] = mpsc::channel<int>(2);
  TaskSet tasks(co_await asio::this_coro::executor);
  tasks.spawn(feed(std::move(tx_a), kCount));
  tasks.spawn(feed(std::move(tx_b), kCount));
  std::vector<int> next{0, 0};
  int open = 2, cancelled = 0;
  for (int round = 0; open > 0; ++round) {
    auto deadline = std::chrono::microseconds(round % 4 == 0 ? 0 : 60);
    // An entry of -1 in next switches off a branch that has ended. Left enabled, the closed
    // channel would win again and open would be decremented twice for it.
    auto op = timeout(deadline, select(when(next[0] >= 0, a), when(next[1] >= 0, b)));
    auto got = co_await std::move(op);
    if (!got) {
      ++cancelled;
      continue;
    }
    expect_in_order(next, got->index(), got->index() == 0 ? std::get<0>(*got) : std::get<1>(*got), open);
    if (got->index() == 0 && !std::get<0>(*got)) next[0] = -1;
    if (got->index() == 1 && !std::get<1>(*got)) next[1] = -1;
  }
  EXPECT_GT(cancelled, 0);
  EXPECT_EQ(a.try_recv().error(), mpsc::TryRecvError::Disconnected);
  EXPECT_EQ(b.try_recv().error(), mpsc::TryRecvError::Disconnected);
  co_await tasks.wait_all();
}

TEST(AsyncSelect, CancelledSelectsNeverLoseAnItem) { run(cancelled_selects_lose_nothing()); }

TEST(AsyncSelect, EveryBranchDisabledIsAnError) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(1);
    bool threw = false;
    try {
      // With no branch left to wake it, a wait here could not end, so select has to throw.
      co_await select(when(false, rx));
    } catch (const std::logic_error&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
  }());
}

}  // namespace
}  // namespace base::async
