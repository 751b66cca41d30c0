// InputSender::send: back-pressure through the platform's permits, Closed on stop, duplicates.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "tests/support/chat_harness.hpp"

namespace asio = boost::asio;
using adapters::core::IncomingEvent;
using Kind = tests::support::ChatHarness::Outcome::Kind;
using tests::support::ChatHarness;
using namespace std::chrono_literals;

namespace {

// Conversation and text are the same in each event, so the id alone tells two of them apart;
// building "m1" twice therefore gives a duplicate.
IncomingEvent event(std::string id) {
  IncomingEvent e;
  e.conversation = "conv";
  e.message.id = std::move(id);
  e.message.text = "hello";
  return e;
}

// Runs an io_context on its own thread for the test's lifetime.
struct Loop {
  asio::io_context io;
  // The guard keeps run() from returning while no coroutine has been spawned yet. The thread is
  // declared last because members are built in order and it uses io at once.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  // stop() makes run() return even when a failed assertion left a send suspended, and the join
  // must finish before io is destroyed. The tests declare Loop after the harness, so the thread
  // has ended before the harness goes away.
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

}  // namespace

TEST(InputSender, WaitsForAPermitAndThenQueuesTheSameItem) {
  ChatHarness chat(1);
  auto sender = chat.sender();
  Loop loop;
  auto first = asio::co_spawn(loop.io, sender.send(event("m1")), asio::use_future);
  EXPECT_EQ(first.get().kind, Kind::Queued);
  auto second = asio::co_spawn(loop.io, sender.send(event("m2")), asio::use_future);
  // The second call has to reach the harness before the timeout check means anything; otherwise a
  // coroutine that had not started would look like one waiting for a permit.
  ASSERT_TRUE(chat.wait_calls(2));
  EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);  // no permit: still waiting
  EXPECT_EQ(chat.queued().size(), 1u);
  chat.finish_one();
  auto outcome = second.get();
  EXPECT_EQ(outcome.kind, Kind::Queued);
  ASSERT_EQ(chat.queued().size(), 2u);
  EXPECT_EQ(chat.queued()[1].message.id, "m2");
  EXPECT_EQ(chat.permits().available(), 0u);  // the wake-up permit was given back, the job holds one
}

TEST(InputSender, StopWhileWaitingGivesTheItemBackClosed) {
  ChatHarness chat(0);
  auto sender = chat.sender();
  Loop loop;
  auto pending = asio::co_spawn(loop.io, sender.send(event("m1")), asio::use_future);
  // With no permits this first attempt cannot queue. Waiting for it keeps stop() from arriving
  // before send has tried at all.
  ASSERT_TRUE(chat.wait_calls(1));
  EXPECT_FALSE(sender.is_closed());
  chat.stop();
  auto outcome = pending.get();
  EXPECT_EQ(outcome.kind, Kind::Closed);
  ASSERT_TRUE(outcome.item);
  EXPECT_EQ(outcome.item->message.id, "m1");
  EXPECT_TRUE(sender.is_closed());
  auto closed = asio::co_spawn(loop.io, sender.closed(), asio::use_future);
  EXPECT_EQ(closed.wait_for(10s), std::future_status::ready);  // completes at once once stopped
}

TEST(InputSender, ClosedSemaphoreEndsTheWait) {
  ChatHarness chat(0);
  auto sender = chat.sender();
  Loop loop;
  auto pending = asio::co_spawn(loop.io, sender.send(event("m1")), asio::use_future);
  ASSERT_TRUE(chat.wait_calls(1));
  // Only the semaphore closes here, without chat.stop(), so the wait itself has to notice it and
  // answer Closed.
  chat.permits().close();
  EXPECT_EQ(pending.get().kind, Kind::Closed);
}

TEST(InputSender, DuplicateIsDroppedAtOnceAndClosedIsNotRetried) {
  ChatHarness chat(4);
  auto sender = chat.sender();
  Loop loop;
  EXPECT_EQ(asio::co_spawn(loop.io, sender.send(event("m1")), asio::use_future).get().kind, Kind::Queued);
  EXPECT_EQ(asio::co_spawn(loop.io, sender.send(event("m1")), asio::use_future).get().kind, Kind::Dropped);
  chat.force(Kind::Closed);
  auto closed = asio::co_spawn(loop.io, sender.send(event("m2")), asio::use_future).get();
  EXPECT_EQ(closed.kind, Kind::Closed);
  // One call each for m1, its duplicate and m2: a retry after Dropped or Closed would push this
  // past three.
  EXPECT_EQ(chat.calls(), 3u);
  EXPECT_EQ(chat.queued().size(), 1u);
  // A single attempt reports Full itself instead of waiting.
  chat.force(Kind::Full);
  EXPECT_EQ(sender.try_send(event("m3")).kind, Kind::Full);
}
