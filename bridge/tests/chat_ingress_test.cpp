// Admission of chat messages by the chat core's ingress, without running the core: who is
// answered, duplicates, the platform's 17 permits, and the per-platform conversation cap (the
// 257th conversation's message is dropped, never refused as closed).

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include "adapters/core/records.hpp"
#include "adapters/telegram/adapter.hpp"
#include "base/log/log.hpp"
#include "bridge/chat/core.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/time.hpp"
#include "tests/support/coro.hpp"

namespace {

using adapters::core::IncomingEvent;
using Kind = bridge::chat::EventOutcome::Kind;
namespace chat = bridge::chat;

// Feeds hand-made events into the sender that ingress().telegram returns and judges each by its
// outcome kind: Queued, Dropped, Full or Closed. The tests take admitted jobs out of core.jobs()
// themselves, and destroying a job gives its permit back, which is how they steer between a full
// and a free platform. Destroying the whole core gives the closed case.
adapters::telegram::TelegramAdapter adapter() {
  return *adapters::telegram::TelegramAdapter::known("1:token", 42, "bot", "http://127.0.0.1:9");
}

// By default this is a direct message from a person; group only turns on mention_required, and the
// tests set the bot, mention and reply flags themselves. Conversation and message id together
// decide what counts as a repeat, so "m1" may be used again in another conversation.
IncomingEvent event(std::string conversation, std::string message, bool group = false) {
  IncomingEvent e;
  e.conversation = std::move(conversation);
  e.mention_required = group;
  e.message.id = std::move(message);
  e.message.author.id = "7";
  return e;
}

// Admission keys are process-wide; each test uses conversations of its own.
std::string unique(const std::string& name) {
  // The counter separates the names within one process, the process id those of different
  // processes.
  static int counter = 0;
  return name + "-" + std::to_string(++counter) + "-" + std::to_string(::getpid());
}

TEST(ChatIngress, OnlyMessagesAddressedToTheAgentBecomeJobsAndOnlyOnce) {
  chat::Chat core;
  auto inbox = core.ingress().telegram(adapter());
  const std::string c = unique("c");
  struct Case {
    std::string name;
    IncomingEvent event;
    Kind expected;
  };
  IncomingEvent bot_mention = event(c + "a", "m1");
  bot_mention.message.author.is_bot = true;
  bot_mention.message.mentions_bot = true;
  IncomingEvent mention = event(c + "b", "m1", true);
  mention.message.mentions_bot = true;
  IncomingEvent reply = event(c + "c", "m1", true);
  reply.message.replies_to_bot = true;
  // The order of the rows matters: "direct, repeated" is a duplicate only because "direct" was
  // admitted just before it. Four rows are queued, well below the 17 permits, so no row can come
  // back as Full.
  const Case cases[] = {
      {"bot author, mentioning", bot_mention, Kind::Dropped},
      {"group, not addressed", event(c + "d", "m1", true), Kind::Dropped},
      {"group, mentioned", mention, Kind::Queued},
      {"group, reply to the bot", reply, Kind::Queued},
      {"direct", event(c + "e", "m1"), Kind::Queued},
      {"direct, repeated", event(c + "e", "m1"), Kind::Dropped},
      {"direct, next message", event(c + "e", "m2"), Kind::Queued},
  };
  for (const Case& k : cases) EXPECT_EQ(inbox.try_send(k.event).kind, k.expected) << k.name;
  std::vector<std::string> queued;
  // try_recv returns empty once the queue is drained, which ends the loop without waiting.
  while (auto job = core.jobs().try_recv()) {
    EXPECT_EQ(job->key.platform, "telegram");
    queued.push_back(job->key.conversation + "/" + chat::event_of(job->input).message.id);
  }
  // The jobs come out in the order they were sent. Conversations a and d are missing because their
  // events were dropped, and e/m1 appears once although it was sent twice.
  EXPECT_EQ(queued, (std::vector<std::string>{c + "b/m1", c + "c/m1", c + "e/m1", c + "e/m2"}));
}

// Wraps the waiting send so that it can run detached and report its outcome through done. All
// parameters are taken by value because the coroutine outlives the expression that starts it.
boost::asio::awaitable<void> send_into(chat::EventSender inbox, IncomingEvent e,
                                       base::async::oneshot::Sender<Kind> done) {
  auto outcome = co_await inbox.send(std::move(e));
  (void)done.send(outcome.kind);
}

// The 18th message's send waits; it is queued once a job of the platform ends.
boost::asio::awaitable<std::pair<bool, Kind>> eighteenth(chat::EventSender inbox, chat::Chat* core, IncomingEvent e) {
  auto [tx, rx] = base::async::oneshot::make<Kind>();
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor, send_into(inbox, std::move(e), std::move(tx)),
                        boost::asio::detached);
  // The pause gives the spawned send time to reach its wait. A value already present afterwards
  // means that it did not wait at all, which the test rejects.
  co_await base::async::sleep(std::chrono::milliseconds(100));
  const bool early = rx.try_recv().has_value();
  {
    // The braces are needed: if finished lived on to the end of the coroutine, its permit would
    // stay taken while rx.recv() waits for the send that needs it.
    auto finished = core->jobs().try_recv();  // dropped here: its permit comes free
  }
  auto kind = co_await rx.recv();
  // If the sender goes away without a value, the result reads as Closed and the check for Queued
  // fails.
  co_return std::pair{early, kind.value_or(Kind::Closed)};
}

TEST(ChatIngress, SeventeenJobsPerPlatformThenTheSenderWaitsForOneToEnd) {
  chat::Chat core;
  auto inbox = core.ingress().telegram(adapter());
  const std::string c = unique("permits");
  // Nobody receives here, so all 17 jobs stay in the queue and keep their permits.
  for (int i = 0; i < 17; ++i) ASSERT_EQ(inbox.try_send(event(c + std::to_string(i), "m")).kind, Kind::Queued) << i;
  auto refused = inbox.try_send(event(c + "17", "m"));
  ASSERT_EQ(refused.kind, Kind::Full);
  // A refusal for lack of permits hands the event back, so the caller can send it again.
  ASSERT_TRUE(refused.item);
  EXPECT_EQ(refused.item->conversation, c + "17");
  // This is the same conversation and message that was just refused as Full. That it is queued now
  // shows that a refused attempt is not remembered as a duplicate.
  auto [early, kind] = base::async::testing::run(eighteenth(inbox, &core, event(c + "17", "m")), 1);
  EXPECT_FALSE(early);
  EXPECT_EQ(kind, Kind::Queued);
}

TEST(ChatIngress, TheConversationBeyond256IsDroppedWithAWarningAndTheOthersGoOn) {
  base::log::Capture capture;
  chat::Chat core;
  auto inbox = core.ingress().telegram(adapter());
  const std::string c = unique("cap");
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(inbox.try_send(event(c + std::to_string(i), "m")).kind, Kind::Queued) << i;
    // The received job is a temporary and dies within this statement, freeing its permit. Without
    // that the loop would stop at 17 jobs and never reach the conversation cap.
    ASSERT_TRUE(core.jobs().try_recv());  // ends at once
  }
  auto outcome = inbox.try_send(event(c + "256", "m"));
  EXPECT_EQ(outcome.kind, Kind::Dropped);
  EXPECT_FALSE(inbox.is_closed());
  auto warned = capture.find("Chat conversation capacity exhausted; new identity not allocated");
  ASSERT_EQ(warned.size(), 1u);
  ASSERT_TRUE(warned[0].field("provider"));
  EXPECT_EQ(warned[0].field("provider")->render(), "\"telegram\"");
  // A conversation already known is still admitted, and the other platform has its own count.
  EXPECT_EQ(inbox.try_send(event(c + "0", "m2")).kind, Kind::Queued);
  // The conversation over the cap gets no entry by being tried, so it is dropped again and warned
  // about a second time.
  EXPECT_EQ(inbox.try_send(event(c + "256", "m3")).kind, Kind::Dropped);
  EXPECT_EQ(capture.find("Chat conversation capacity exhausted; new identity not allocated").size(), 2u);
}

TEST(ChatIngress, AClosedJobChannelRefusesAsClosed) {
  // The optional lets the core be destroyed while the sender taken from it lives on.
  std::optional<chat::Chat> core(std::in_place);
  auto inbox = core->ingress().telegram(adapter());
  core.reset();
  auto outcome = inbox.try_send(event(unique("closed"), "m"));
  EXPECT_EQ(outcome.kind, Kind::Closed);
  ASSERT_TRUE(outcome.item);
  // The core's stop signal went with it.
  EXPECT_TRUE(inbox.is_closed());
}

}  // namespace
