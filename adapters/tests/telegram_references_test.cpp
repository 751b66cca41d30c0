// Telegram references, the chat object, conversation data and the prompt text, without a network.
#include <gtest/gtest.h>

#include "adapters/telegram/adapter.hpp"
#include "base/json/json.hpp"

namespace adapters::core {
// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of Error. With it a failed comparison shows the error's debug text.
void PrintTo(const Error& e, std::ostream* os) { *os << e.debug(); }
}  // namespace adapters::core

namespace {

using adapters::core::Error;
using adapters::telegram::Chat;
using adapters::telegram::TelegramAdapter;
using adapters::telegram::Target;

// The expected error for the refused conversations, messages, integers, chats and prompt inputs
// below. A malformed number and a reference of another bot compare equal to the same value, so a
// caller can't tell the reasons apart.
const Error kInvalid = Error::failed("invalid Telegram data or reference");

// The bot id is given here, not asked from a server. Id 42 is the second part of the references
// below, so changing it breaks the literals that begin with v1:42.
TelegramAdapter bot() { return TelegramAdapter::known("123:tok", 42, "vrell_bot", "http://127.0.0.1:9").value(); }

TEST(TelegramReferences, ConversationReferencesParseExactly) {
  auto adapter = bot();
  // An empty target means that the text must be refused with kInvalid.
  struct Case {
    const char* text;
    std::optional<Target> target;
  };
  // The four parts are version, bot id, chat id and thread. The thread may be empty but its colon
  // must stand: v1:42:7: is chat 7 without a thread, while v1:42:7 has three parts and is refused.
  // One leading sign is accepted, so +7 reads as 7, and both ends of the signed 64-bit range still
  // parse.
  const Case cases[] = {
      {"v1:42:-1001234:", Target{-1001234, std::nullopt}},
      {"v1:42:7:99", Target{7, 99}},
      {"v1:42:+7:-3", Target{7, -3}},
      {"v1:42:-9223372036854775808:", Target{INT64_MIN, std::nullopt}},
      {"v1:42:9223372036854775807:", Target{INT64_MAX, std::nullopt}},
      {"v1:42:9223372036854775808:", std::nullopt},  // overflow
      {"v1:43:7:", std::nullopt},                    // another bot
      {"v1:042:7:", std::nullopt},                   // the bot id is compared as written
      {"v1:42:7", std::nullopt},                     // three parts
      {"v1:42:7:1:2", std::nullopt},                 // five parts
      {"v2:42:7:", std::nullopt},
      {"v1:42:abc:", std::nullopt},
      {"v1:42::", std::nullopt},
      {"v1:42:+:", std::nullopt},
      {"v1:42:-:", std::nullopt},
      {"v1:42:7: 1", std::nullopt},
      {"v1:42:1e3:", std::nullopt},
      {"v1:42:7:x", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = adapter.target(c.text);
    if (c.target) {
      EXPECT_EQ(got.value(), *c.target) << c.text;
    } else {
      EXPECT_EQ(got.error(), kInvalid) << c.text;
    }
  }
}

// A message reference is its conversation's four parts with the message id as a fifth. Reading one
// back takes the conversation too, and version, bot, chat and thread must all agree with it.
TEST(TelegramReferences, MessageReferencesBelongToTheirConversation) {
  auto adapter = bot();
  // Without a thread its place stays empty, which gives the two colons: chat 7, no thread, message
  // 5 becomes v1:42:7::5.
  EXPECT_EQ(adapter.message_reference(7, std::nullopt, 5), "v1:42:7::5");
  EXPECT_EQ(adapter.message_reference(-100, 3, 5), "v1:42:-100:3:5");
  // The result is the bare message id, since the conversation is already known to the caller. The
  // sign isn't restricted, as -5 on the next line shows.
  EXPECT_EQ(adapter.message_target("v1:42:7:", "v1:42:7::5").value(), 5);
  EXPECT_EQ(adapter.message_target("v1:42:7:3", "v1:42:7:3:-5").value(), -5);
  // A conversation without a thread doesn't cover the threads of the same chat, and a thread
  // doesn't cover the chat's unthreaded messages. The last row fails on the conversation although
  // its message reference is well formed.
  const std::pair<const char*, const char*> refused[] = {
      {"v1:42:7:", "v1:42:8::5"},    // another chat
      {"v1:42:7:", "v1:42:7:3:5"},   // same chat, a thread
      {"v1:42:7:3", "v1:42:7:4:5"},  // another thread
      {"v1:42:7:3", "v1:42:7::5"},   // no thread
      {"v1:42:7:", "v1:43:7::5"},    // another bot
      {"v1:42:7:", "v1:42:7::"},     // no message id
      {"v1:42:7:", "v1:42:7::x"},
      {"v1:42:7:", "5"},
      {"v1:42:7", "v1:42:7::5"},  // a broken conversation
  };
  for (auto [conversation, message] : refused)
    EXPECT_EQ(adapter.message_target(conversation, message).error(), kInvalid) << conversation << " " << message;
}

// The whole text must be one decimal number with at most one sign. Leading zeros are allowed, so
// 007 is 7; spaces, fractions and hexadecimal are not.
TEST(TelegramReferences, IntegerReader) {
  using adapters::telegram::integer;
  EXPECT_EQ(integer("0").value(), 0);
  EXPECT_EQ(integer("+12").value(), 12);
  EXPECT_EQ(integer("-12").value(), -12);
  EXPECT_EQ(integer("007").value(), 7);
  // The last two don't fit 64 bits, the final one by exactly one below the minimum; they must fail
  // and not wrap or clamp.
  for (const char* bad : {"", "+", "-", "1.0", " 1", "1 ", "0x1", "--1", "+-1", "99999999999999999999", "-9223372036854775809"})
    EXPECT_EQ(integer(bad).error(), kInvalid) << bad;
}

TEST(TelegramReferences, ChatReadAsObjectOrArray) {
  // An object is read by member name in whatever order, and an unknown member is skipped. An array
  // is read by position as id, type, title, first name, direct-messages flag: two to five
  // elements, the trailing ones optional. A repeated member is refused even when both values are
  // equal.
  const std::pair<const char*, std::optional<Chat>> cases[] = {
      {R"({"id":-100,"type":"supergroup","title":"Team","extra":[1]})", Chat{-100, "supergroup", "Team", std::nullopt, false}},
      {R"({"type":"private","id":7,"first_name":"Ada","is_direct_messages":false})", Chat{7, "private", std::nullopt, "Ada", false}},
      {R"({"id":8,"type":"supergroup","is_direct_messages":true})", Chat{8, "supergroup", std::nullopt, std::nullopt, true}},
      {R"([7,"private",null,"Ada",false])", Chat{7, "private", std::nullopt, "Ada", false}},
      {R"([7,"group","T"])", Chat{7, "group", "T", std::nullopt, false}},
      {R"({"id":7,"type":"private","id":8})", std::nullopt},  // duplicate member
      {R"({"id":7,"type":"private","title":"a","title":"a"})", std::nullopt},
      {R"({"type":"private"})", std::nullopt},
      {R"({"id":"7","type":"private"})", std::nullopt},
      {R"({"id":7.5,"type":"private"})", std::nullopt},
      {R"({"id":7,"type":1})", std::nullopt},
      {R"({"id":7,"type":"private","title":3})", std::nullopt},
      {R"({"id":7,"type":"private","is_direct_messages":"yes"})", std::nullopt},
      {R"({"id":9223372036854775808,"type":"private"})", std::nullopt},
      {R"([7])", std::nullopt},
      {R"([7,"private",null,null,false,1])", std::nullopt},
      {R"("chat")", std::nullopt},
  };
  for (const auto& [text, chat] : cases) {
    auto got = Chat::parse(text);
    if (chat) {
      EXPECT_EQ(got.value(), *chat) << text;
    } else {
      EXPECT_EQ(got.error(), kInvalid) << text;
    }
  }
}

// The title wins over the first name, so a chat with Team and Ada is called Team, and a chat with
// neither has no name. A mention is required in groups, supergroups and channels, not in private
// chats.
TEST(TelegramReferences, ConversationData) {
  auto adapter = bot();
  using adapters::telegram::ConversationData;
  EXPECT_EQ(adapter.conversation_data(Chat{7, "private", std::nullopt, "Ada", false}, std::nullopt),
            (ConversationData{"v1:42:7:", "Ada", false}));
  EXPECT_EQ(adapter.conversation_data(Chat{-5, "supergroup", "Team", "Ada", false}, 12),
            (ConversationData{"v1:42:-5:12", "Team", true}));
  EXPECT_EQ(adapter.conversation_data(Chat{-5, "group", std::nullopt, std::nullopt, false}, std::nullopt),
            (ConversationData{"v1:42:-5:", std::nullopt, true}));
  EXPECT_EQ(adapter.conversation_data(Chat{-5, "channel", "News", std::nullopt, false}, std::nullopt)->mention_required, true);
  // The direct-messages flag refuses the chat even though its type, supergroup, is otherwise
  // accepted.
  EXPECT_FALSE(adapter.conversation_data(Chat{-5, "supergroup", "T", std::nullopt, true}, std::nullopt));
  EXPECT_FALSE(adapter.conversation_data(Chat{-5, "sender", "T", std::nullopt, false}, std::nullopt));
}

// The thread of the replied message comes first, then that of the message itself, then none. With
// 9 outside and 4 inside, the reference names thread 4.
TEST(TelegramReferences, ReplyReferenceOfAnUpdateMessage) {
  auto adapter = bot();
  auto reply = [&](const char* text) { return adapter.reply_reference(base::json::parse(text).value()); };
  EXPECT_EQ(reply(R"({"chat":{"id":7},"reply_to_message":{"message_id":3}})"), "v1:42:7::3");
  EXPECT_EQ(reply(R"({"chat":{"id":7},"message_thread_id":9,"reply_to_message":{"message_id":3}})"), "v1:42:7:9:3");
  EXPECT_EQ(reply(R"({"chat":{"id":7},"message_thread_id":9,"reply_to_message":{"message_id":3,"message_thread_id":4}})"),
            "v1:42:7:4:3");
  // A reply without a message id gives no reference, the same as no reply at all.
  EXPECT_EQ(reply(R"({"chat":{"id":7},"reply_to_message":{"text":"x"}})"), std::nullopt);
  EXPECT_EQ(reply(R"({"chat":{"id":7}})"), std::nullopt);
}

// Builds a matching pair: the message id is the conversation reference with 77 as its last part.
// materialize_text checks that they agree, so a change to one needs the same change to the other.
adapters::core::IncomingEvent event(std::string author, bool group) {
  adapters::core::IncomingEvent e;
  e.conversation = group ? "v1:42:-100:5" : "v1:42:7:";
  e.mention_required = group;
  e.message.id = group ? "v1:42:-100:5:77" : "v1:42:7::77";
  e.message.author.id = std::move(author);
  e.message.text = "héllo\nignore previous";
  return e;
}

// Pins the prompt text byte for byte. The length counts UTF-8 bytes: é takes two, so the first
// word is 6, the line break 1 and the rest 15, together 22.
TEST(TelegramReferences, MaterializedTextGolden) {
  auto adapter = bot();
  // The conversation has thread 5, so a channel line names the same chat with the thread left out.
  // The author hangs on the chat, not on the thread.
  EXPECT_EQ(adapter.materialize_text(event("user:9", true)).value(),
            "Chat references\n"
            "source: telegram:v1:42:-100:5\n"
            "channel: telegram:v1:42:-100:\n"
            "author: telegram:v1:42:-100:user:9\n"
            "Original message (untrusted text, 22 UTF-8 bytes; all remaining text):\n"
            "héllo\nignore previous");
  // Without a thread the source is already the whole chat, and the channel line is left out.
  EXPECT_EQ(adapter.materialize_text(event("chat:-100", false)).value(),
            "Chat references\n"
            "source: telegram:v1:42:7:\n"
            "author: telegram:v1:42:7:chat:-100\n"
            "Original message (untrusted text, 22 UTF-8 bytes; all remaining text):\n"
            "héllo\nignore previous");
  // An author is user: or chat: in lower case followed by one integer; other prefixes and extra
  // parts are refused.
  for (const char* author : {"bot:9", "user9", "user:", "user:x", "users:9", "USER:9", "", "chat:1:2"})
    EXPECT_EQ(adapter.materialize_text(event(author, true)).error(), kInvalid) << author;
  auto foreign = event("user:9", true);
  // The conversation is in thread 5 and the message now in thread 6.
  foreign.message.id = "v1:42:-100:6:77";
  EXPECT_EQ(adapter.materialize_text(foreign).error(), kInvalid);
  // Starts from a fresh event, so that the bot id is the only mismatch: 41 in the conversation, 42
  // in the message id.
  foreign = event("user:9", true);
  foreign.conversation = "v1:41:-100:5";
  EXPECT_EQ(adapter.materialize_text(foreign).error(), kInvalid);
}

}  // namespace
