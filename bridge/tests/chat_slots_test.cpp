// Which conversation gives way when a platform's slot table is full: only an idle one, the one
// idle longest, a stranger's only to a message idle past the limit unless the owner's message asks,
// and what the one that gave way keeps for its return.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "bridge/chat/core.hpp"

namespace {

namespace chat = bridge::chat;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Position of the relay platform in chat::kPlatforms. The same number indexes SlotTable::counts
// and is the platform argument of make_room, so it has to follow any reordering of that table.
constexpr std::size_t kMirel = 3;

// Member order matters: the slots hold streams built on io, so io is declared first and destroyed
// last.
struct Table {
  boost::asio::io_context io;
  chat::SlotTable table;

  // The ages in the tests are chosen around this limit: 400s and 900s lie past it, 10s, 100s and
  // 200s within it.
  Table() { table.idle_limit = 300s; }

  // A conversation of the relay platform, idle since `ago` (with a job when `busy`).
  chat::Key add(const std::string& name, std::chrono::seconds ago, bool owner, bool busy = false) {
    // The client needs a real descriptor for its stream. The read end goes to it, and the write
    // end is closed at once because nothing is ever sent.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[1]);
    auto control = std::make_shared<chat::ConversationControl>();
    control->set_native("native-" + name);
    chat::Slot slot;
    // The initialize reply and both flags are filled in so that the session test can see them come
    // back from take_retired.
    slot.conversation.emplace(chat::Conversation{base::json::Value(base::json::Object{{"protocolVersion", 1}}),
                                                 chat::Client(chat::Client::Stream(io, fds[0])), control, true, true});
    slot.control = control;
    // The last use is set back in time instead of waiting, so a slot can be 900 seconds idle at
    // once.
    slot.last_used = Clock::now() - ago;
    slot.owner = owner;
    // A second owner of the slot's use marker is what makes the conversation count as busy. The
    // copy must be taken before the slot is moved into the table.
    if (busy) jobs.push_back(slot.use);
    chat::Key key{chat::kPlatforms[kMirel], name};
    table.slots.emplace(key, std::move(slot));
    // Inserting straight into the map bypasses the table's own bookkeeping, so the count is raised
    // by hand; the tests later compare it with the number of slots left.
    ++table.counts[kMirel];
    return key;
  }
  bool has(const std::string& name) const { return table.slots.contains(chat::Key{chat::kPlatforms[kMirel], name}); }

  // Held for the life of the table: releasing an entry would make its conversation idle again.
  std::vector<std::shared_ptr<chat::SlotUse>> jobs;
};

TEST(ChatSlots, OnlyAnIdleConversationGivesWayAndTheOneIdleLongest) {
  struct Case {
    std::string name;
    // True when the message that needs the room comes from the owner, which lets a stranger's
    // conversation go before the idle limit.
    bool owner_asks;
    std::vector<std::tuple<std::string, std::chrono::seconds, bool, bool>> slots;  // name, idle, owner, busy
    std::string gives_way;  // empty: none
  };
  const Case cases[] = {
      {"strangers idle, none past the limit", false, {{"a", 100s, false, false}, {"b", 200s, false, false}}, ""},
      {"the stranger idle longest past the limit", false,
       {{"a", 400s, false, false}, {"b", 900s, false, false}, {"c", 10s, false, false}}, "b"},
      {"a conversation with a job waiting never", false, {{"a", 900s, false, true}, {"b", 400s, false, false}}, "b"},
      {"an owner's conversation never to a stranger", false, {{"o", 900s, true, false}, {"a", 10s, false, false}}, ""},
      {"the owner pushes out a stranger idle a moment", true, {{"o", 900s, true, false}, {"a", 10s, false, false}}, "a"},
      {"the owner's own conversation past the limit", true, {{"o", 900s, true, false}, {"p", 100s, true, false}}, "o"},
      {"the owner's own conversation within the limit", true, {{"o", 100s, true, false}}, ""},
      {"busy conversations only", true, {{"a", 900s, false, true}, {"o", 900s, true, true}}, ""},
  };
  for (const Case& c : cases) {
    // A fresh table for each case, since names such as "a" and "o" recur and a leftover slot would
    // change who is idle longest.
    Table t;
    for (const auto& [name, idle, owner, busy] : c.slots) t.add(name, idle, owner, busy);
    const bool made = t.table.make_room(kMirel, c.owner_asks);
    EXPECT_EQ(made, !c.gives_way.empty()) << c.name;
    // The count falls by one exactly when a slot gave way: three strangers of 400, 900 and 10
    // seconds leave two, and a refusal leaves the count as it was.
    EXPECT_EQ(t.table.counts[kMirel], c.slots.size() - (made ? 1 : 0)) << c.name;
    // With an empty gives_way no name matches it, so the same check then demands that every
    // conversation is still there.
    for (const auto& [name, idle, owner, busy] : c.slots) EXPECT_EQ(t.has(name), name != c.gives_way) << c.name << " " << name;
  }
}

TEST(ChatSlots, AConversationThatGaveWayKeepsItsSessionForItsReturn) {
  Table t;
  auto key = t.add("a", 900s, false);
  t.add("b", 10s, false);
  ASSERT_TRUE(t.table.make_room(kMirel, false));
  ASSERT_FALSE(t.has("a"));
  auto kept = t.table.take_retired(key);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->native, std::optional<std::string>("native-a"));
  EXPECT_TRUE(kept->bound);
  EXPECT_TRUE(kept->setup_started);
  ASSERT_TRUE(kept->init);
  // The kept session is handed out once; a second request for the same key finds nothing.
  EXPECT_FALSE(t.table.take_retired(key));
}

TEST(ChatSlots, RetiredConversationsAreKeptUpToTheirBoundOldestGivenUpFirst) {
  Table t;
  // With no idle limit, a stranger one second idle may be pushed out at once, so each round of the
  // loop retires the conversation it has just added.
  t.table.idle_limit = 0s;
  std::vector<chat::Key> keys;
  // The loop runs one round more than the bound, so exactly one retired conversation, the first,
  // has to be given up.
  for (std::size_t i = 0; i <= chat::kRetiredConversations; ++i) {
    keys.push_back(t.add("c" + std::to_string(i), 1s, false));
    ASSERT_TRUE(t.table.make_room(kMirel, false)) << i;
  }
  EXPECT_EQ(t.table.retired.size(), chat::kRetiredConversations);
  EXPECT_FALSE(t.table.take_retired(keys.front()));
  EXPECT_TRUE(t.table.take_retired(keys[1]));
  EXPECT_TRUE(t.table.take_retired(keys.back()));
}

}  // namespace
