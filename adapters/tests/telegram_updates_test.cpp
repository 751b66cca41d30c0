// An update of getUpdates as an IncomingEvent: the conversion table, and the mention test against
// entity offsets that JavaScript string indices give (the UTF-16 oracle).

#include <gtest/gtest.h>

#include <cstdio>

#include "adapters/telegram/updates.hpp"
#include "base/json/json.hpp"

namespace {

using adapters::telegram::TelegramAdapter;
using base::json::Value;

// Id 4242 is what the event ids begin with and what a replied message's author is compared with to
// set replies_to_bot.
TelegramAdapter bot() { return *TelegramAdapter::known("123:secret", 4242, "vrell_bot", "http://127.0.0.1:9"); }

// Throws on broken JSON, so a typing error in a table row can't pass as a row that expects no
// event.
Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad JSON in test: " + std::string(text));
  return *v;
}

// Runs the command through the shell and collects its standard output until end of file. Error
// output isn't captured and goes where the test's own goes.
std::string read_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen");
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Telegram counts entity offsets in UTF-16 units, while the text here is UTF-8. An emoji outside
// the basic plane is 2 units but 4 bytes, so a mention after one emoji and a space starts at
// offset 3, byte 5. The expected answers come from a Node script whose strings count the same
// units.
TEST(TelegramUpdates, MentionsCountUtf16UnitsAsJavaScriptDoes) {
  // VRELL_SOURCE_DIR and VRELL_NODE are macros that the build must define.
  const std::string script = std::string(VRELL_SOURCE_DIR) + "/adapters/tests/fixtures/telegram_mentions.mjs";
  const Value cases = parse(read_command(std::string(VRELL_NODE) + " " + script));
  // Stops when the script yields too few cases; over an empty list the loop would check nothing
  // and still pass.
  ASSERT_GT(cases.as_array().size(), 10u);
  const TelegramAdapter adapter = bot();
  for (const Value& c : cases.as_array()) {
    SCOPED_TRACE(c.find("name")->as_string());
    // The mention test is checked alone first and then through the full conversion, which tells a
    // wrong offset count from a flag lost on the way.
    EXPECT_EQ(adapters::telegram::mentions_bot(adapter, *c.find("message")), c.find("mentioned")->as_bool());
    base::json::Object update{{"update_id", 5}, {"message", *c.find("message")}};
    auto event = adapters::telegram::incoming_event(adapter, Value(std::move(update)));
    // Every message from the script must therefore also convert to an event, with a usable chat,
    // author and content.
    ASSERT_TRUE(event);
    EXPECT_EQ(event->message.mentions_bot, c.find("mentioned")->as_bool());
  }
}

// Each row is a raw update and the event it must give, flattened to one string so that a row stays
// readable and a mismatch shows all fields together.
TEST(TelegramUpdates, ConversionTable) {
  const TelegramAdapter adapter = bot();
  const std::string from = R"("from":{"id":77,"is_bot":false,"first_name":"Ann"})";
  const std::string private_chat = R"("chat":{"id":555,"type":"private","first_name":"Ann"})";
  // Wraps the members of a message in an update with id 31. The second argument names the member
  // that holds the message, which lets a row use channel_post.
  auto update = [](std::string message, std::string member = "message") {
    return "{\"update_id\":31," + ("\"" + member + "\":{") + message + "}}";
  };
  // An empty expectation means that the conversion gives no event.
  struct Case {
    std::string name;
    std::string update;
    // Nothing: no event.
    std::optional<std::string> expected;  // "author|name|bot|text|files|reply_to|thread|mention_required|replies_to_bot"
  };
  // Expected reply references come from the adapter itself; their exact format isn't what this
  // table checks.
  auto ref = [&](long long chat, std::optional<long long> thread, long long id) {
    return adapter.message_reference(chat, thread, id);
  };
  // In the expected strings a dash is an absent value, and an empty field is an empty string. The
  // thread is the bare number, whereas reply_to is a full message reference. A file size of -1 is
  // dropped and the file kept. A text that isn't a string counts as empty, and the caption doesn't
  // step in for it.
  const std::vector<Case> cases = {
      {"text", update(R"("message_id":9,)" + private_chat + "," + from + R"(,"text":"hi")"),
       "user:77|Ann|0|hi||-|-|0|0"},
      {"photo sizes: the last, named file, image/jpeg",
       update(R"("message_id":9,)" + private_chat + "," + from +
              R"(,"photo":[{"file_id":"s"},{"file_id":"m"},{"file_id":"l","file_size":300}])"),
       "user:77|Ann|0||l,file,image/jpeg,300|-|-|0|0"},
      {"sticker without a MIME type", update(R"("message_id":9,)" + private_chat + "," + from + R"(,"sticker":{"file_id":"st"})"),
       "user:77|Ann|0||st,file,application/octet-stream,-|-|-|0|0"},
      {"document with caption", update(R"("message_id":9,)" + private_chat + "," + from +
                                       R"(,"caption":"see","document":{"file_id":"d","file_name":"a.pdf","mime_type":"application/pdf","file_size":-1})"),
       "user:77|Ann|0|see|d,a.pdf,application/pdf,-|-|-|0|0"},
      {"text not a string gives empty text, and with no media nothing",
       update(R"("message_id":9,)" + private_chat + "," + from + R"(,"text":5,"caption":"c")"), std::nullopt},
      {"file_id not a string", update(R"("message_id":9,)" + private_chat + "," + from + R"(,"document":{"file_id":1})"),
       std::nullopt},
      {"service message", update(R"("message_id":9,)" + private_chat + "," + from + R"(,"new_chat_title":"x")"), std::nullopt},
      {"thread 0", update(R"("message_id":9,"message_thread_id":0,"chat":{"id":-100,"type":"supergroup","title":"T"},)" + from +
                          R"(,"text":"hi")"),
       std::nullopt},
      {"thread 12 and a reply in it to the bot",
       update(R"("message_id":9,"message_thread_id":12,"chat":{"id":-100,"type":"supergroup","title":"T"},)" + from +
              R"(,"text":"hi","reply_to_message":{"message_id":4,"from":{"id":4242,"is_bot":true}})"),
       "user:77|Ann|0|hi||" + ref(-100, 12, 4) + "|12|1|1"},
      {"reply keeps the replied message's own thread",
       update(R"("message_id":9,"message_thread_id":12,"chat":{"id":-100,"type":"supergroup","title":"T"},)" + from +
              R"(,"text":"hi","reply_to_message":{"message_id":4,"message_thread_id":3,"from":{"id":5}})"),
       "user:77|Ann|0|hi||" + ref(-100, 3, 4) + "|12|1|0"},
      {"sender_chat is the author, never a bot",
       update(R"("message_id":9,"chat":{"id":-100,"type":"channel","title":"News"},"sender_chat":{"id":-100,"title":"News"},"from":{"id":1,"is_bot":true},"text":"post")",
              "channel_post"),
       "chat:-100|News|0|post||-|-|1|0"},
      {"a bot author", update(R"("message_id":9,)" + private_chat + R"(,"from":{"id":8,"is_bot":true},"text":"hi")"),
       "user:8|-|1|hi||-|-|0|0"},
      {"no author", update(R"("message_id":9,)" + private_chat + R"(,"text":"hi")"), std::nullopt},
      {"sender_chat without an integer id", update(R"("message_id":9,)" + private_chat + R"(,"sender_chat":{"id":"x"},"text":"hi")"),
       std::nullopt},
      {"business message", update(R"("message_id":9,"business_connection_id":"b",)" + private_chat + "," + from + R"(,"text":"hi")"),
       std::nullopt},
      {"direct-messages chat",
       update(R"("message_id":9,"chat":{"id":5,"type":"supergroup","is_direct_messages":true},)" + from + R"(,"text":"hi")"),
       std::nullopt},
      {"unknown chat type", update(R"("message_id":9,"chat":{"id":5,"type":"secret"},)" + from + R"(,"text":"hi")"), std::nullopt},
      {"message_id not an integer", update(R"("message_id":"9",)" + private_chat + "," + from + R"(,"text":"hi")"), std::nullopt},
      {"neither message nor channel_post", R"({"update_id":31,"edited_message":{}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto event = adapters::telegram::incoming_event(adapter, parse(c.update));
    // No further checks apply to a refused update, and the event must not be dereferenced.
    if (!c.expected) {
      EXPECT_FALSE(event);
      continue;
    }
    ASSERT_TRUE(event);
    const auto& m = event->message;
    // Files are joined without a separator, which stays unambiguous because no row expects more
    // than one; a photo with three sizes gives just its last.
    std::string files;
    for (const auto& f : m.files)
      files += f.id + "," + f.name + "," + f.mime_type + "," + (f.size ? std::to_string(*f.size) : "-");
    const std::string got = m.author.id + "|" + m.author.name.value_or("-") + "|" + (m.author.is_bot ? "1" : "0") + "|" +
                            m.text + "|" + files + "|" + m.reply_to.value_or("-") + "|" + m.thread.value_or("-") + "|" +
                            (event->mention_required ? "1" : "0") + "|" + (m.replies_to_bot ? "1" : "0");
    EXPECT_EQ(got, *c.expected);
    // The event id joins the bot id and the update id, 4242 and 31, and so doesn't depend on the
    // message.
    EXPECT_EQ(event->event_id, "4242:31");
  }
  // The references: conversation, message and name of a private chat.
  auto event = adapters::telegram::incoming_event(adapter, parse(cases[0].update));
  // The first row is converted again for the fields that the flattened string leaves out.
  ASSERT_TRUE(event);
  EXPECT_EQ(event->conversation, adapter.conversation_reference(555, std::nullopt));
  EXPECT_EQ(event->message.id, ref(555, std::nullopt, 9));
  // A private chat has no title here, so the first name stands in.
  EXPECT_EQ(event->conversation_title, "Ann");
}

}  // namespace
