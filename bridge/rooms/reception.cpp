// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The reception of room messages and the one task per room session that plays them in order.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log/log.hpp"
#include "bridge/rooms/rooms.hpp"

namespace bridge::rooms {

namespace {

using base::json::Value;

// Takes in room envelopes, records them in the pool's room tables and queues the ones that need a
// turn. Each session has a channel and a task that reads it, both created on the first message
// that needs them, so turns of one room run one after another while receive_room_message returns
// at once. Live messages and catch-up pages share this path, and the seen set keeps a message that
// arrives by both from being handled twice.
constexpr std::string_view kWorkersTarget = "vrell_acp::transport::workers";

const Value* member(const Value* v, std::string_view key) { return v && v->is_object() ? v->find(key) : nullptr; }

const std::string* text(const Value& v, std::string_view key) {
  const Value* m = member(&v, key);
  return m ? m->if_string() : nullptr;
}

// Holds the pool weakly, so an idle task does not keep it alive. The lock is taken per item and
// lasts for that item's turn.
boost::asio::awaitable<void> reception_task(std::weak_ptr<pool::Workers> weak, std::string session,
                                            base::async::mpsc::Receiver<pool::RoomItem> items) {
  for (;;) {
    auto item = co_await items.recv();
    // The channel is closed and drained, which ends the task.
    if (!item) co_return;
    auto pool = weak.lock();
    if (!pool) co_return;
    auto turn = drive_room_message(pool, std::move(item->message), std::move(item->earlier));
    auto done = co_await std::move(turn);
    // A failed turn is logged and the loop goes on, so later messages of the room still get
    // theirs.
    if (!done) {
      base::log::warn(kWorkersTarget, "room turn ended without publication", {{"error", done.error()}, {"session", session}});
    }
  }
}

}  // namespace

void receive_room_message(const std::shared_ptr<pool::Workers>& pool, Value envelope) {
  const std::string* session_text = text(envelope, "sessionId");
  const std::string* message_id = text(envelope, "messageId");
  const std::string* recipient = text(envelope, "recipientAgentId");
  if (!session_text || !message_id || !recipient) {
    base::log::warn(kWorkersTarget, "invalid Backend room message rejected");
    return;
  }
  // Copied because the envelope is moved into the queue item below, which would leave the pointer
  // dangling.
  const std::string session = *session_text;
  const bool gated = pool->gate() != nullptr;
  // The agent's own contribution coming back only enters the classifier's history.
  {
    const Value* sender = member(&envelope, "sender");
    const Value* kind = member(sender, "kind");
    const Value* id = member(sender, "id");
    // Returns before the tables below are touched, so an agent's own message neither moves the
    // high-water mark nor starts a turn.
    if (kind && *kind == Value("agent") && id && id->is_string() && id->as_string() == *recipient) {
      if (gated) pool->with_rooms([&](pool::RoomTables& t) { t.histories[session].observe(envelope); });
      return;
    }
  }
  const Value* replay_member = member(&envelope, "replay");
  const bool replay = replay_member && *replay_member == Value(true);
  // A message without a sequence number counts as 0 and so cannot move the mark.
  const std::int64_t seq = room_gate::seq_of(envelope).value_or(0);
  const Value* kickoff_member = member(&envelope, "kickoff");
  const bool kickoff = kickoff_member && *kickoff_member == Value(true);

  std::optional<base::async::mpsc::Receiver<pool::RoomItem>> started;
  pool->with_rooms([&](pool::RoomTables& t) {
    auto [mark, fresh] = t.high_water.try_emplace(session, 0);
    // The mark never goes back: at 12, a late message with 9 leaves it at 12. Catch-up resumes
    // from this value.
    mark->second = std::max(mark->second, seq);
    t.agent_ids[session] = *recipient;
    // A repeated message stops here, before it could enter the history or the queue a second time.
    if (!t.seen.emplace(session, *message_id).second) return;
    room_gate::Lines earlier;
    if (gated && !kickoff) {
      room_gate::History& history = t.histories[session];
      // Read before observe() adds this message to the history. A replay needs no earlier lines,
      // since it gets no turn.
      if (!replay) earlier = history.before(seq);
      history.observe(envelope);
    }
    // Replays update the mark, the seen set and the history, but are not played.
    if (replay) return;
    pool::RoomItem item{std::move(envelope), std::move(earlier)};
    if (auto it = t.reception.find(session); it != t.reception.end()) {
      auto sent = it->second.try_send(std::move(item));
      if (sent) return;
      // A failed send means the reading task is gone. The error hands the item back, so it can go
      // into a fresh channel instead of being lost.
      item = std::move(sent.error().value);
      t.reception.erase(it);
    }
    auto [tx, rx] = base::async::mpsc::unbounded_channel<pool::RoomItem>();
    (void)tx.try_send(std::move(item));
    t.reception.emplace(session, std::move(tx));
    started.emplace(std::move(rx));
  });
  // Set only when a new channel was made, which keeps it to one reader per channel. The task is
  // started after with_rooms has returned because its turns use the tables themselves.
  if (started) {
    boost::asio::co_spawn(pool->executor(), reception_task(pool, session, std::move(*started)), boost::asio::detached);
  }
}

}  // namespace bridge::rooms
