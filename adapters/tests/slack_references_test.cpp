// Slack references and the conversion of message events into IncomingEvents.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapters/tests/slack_test_util.hpp"
#include "base/json/json.hpp"

using adapters::core::IncomingEvent;
using adapters::slack::SlackAdapter;
using tests::support::FakeSlack;
using namespace slack_test;
namespace json = base::json;

namespace {

// The result is dereferenced unchecked, so this helper is only for text that is known to be valid
// JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Expected references are compared byte for byte, so member order, the missing spaces and the
// written-out null all matter. T1 and U1 are the team and bot that the connected test adapter puts
// into its references.
const std::string kConvC1 = R"({"v":1,"team":"T1","bot":"U1","channel":"C1","root":null})";
const std::string kConvC1Root = R"({"v":1,"team":"T1","bot":"U1","channel":"C1","root":"1.5"})";

// The pieces are joined as raw text, so `event` must be a complete JSON value and `extra` must
// start with a comma. Passing `extra` replaces the default, so the payload then has no event_id
// unless the caller adds one.
std::string payload(std::string_view event, std::string_view extra = R"(,"event_id":"Ev1")") {
  return std::string(R"({"type":"event_callback","team_id":"T1","api_app_id":"A1","event":)") + std::string(event) +
         std::string(extra) + "}";
}

// The arguments are taken by value so that they live in the coroutine frame until the call ends,
// even when a test passes temporaries. resolve_reply changes `in` in place, and the changed copy
// is what the test gets back.
asio::awaitable<adapters::core::Result<IncomingEvent>> resolved(SlackAdapter adapter, json::Value event, IncomingEvent in) {
  auto r = co_await adapter.resolve_reply(event, in);
  if (!r) co_return std::unexpected(r.error());
  co_return in;
}

}  // namespace

// GoogleTest builds a new fixture for each test, so queued replies and request counts never carry
// over. The fake is declared first because the adapter is connected to it during construction and
// must be destroyed before it.
class SlackReferences : public ::testing::Test {
 protected:
  FakeSlack fake;
  SlackAdapter adapter = connected(fake);
};

TEST_F(SlackReferences, ConversationReferenceIsByteExactAndAlwaysWritesRoot) {
  EXPECT_EQ(adapter.reference("C1", std::nullopt), kConvC1);
  EXPECT_EQ(adapter.reference("C1", "1.5"), kConvC1Root);
  // A quote inside a channel id must come out escaped, or the reference would no longer be valid
  // JSON.
  EXPECT_EQ(adapter.reference("C\"1", std::nullopt), R"({"v":1,"team":"T1","bot":"U1","channel":"C\"1","root":null})");
  // An empty channel is refused, and so is an empty root below: "" is not treated as another way
  // to say that there is no root.
  EXPECT_EQ(adapter.reference("", std::nullopt).error(), failed("Invalid Slack conversation reference"));
  EXPECT_EQ(adapter.reference("C1", "").error(), failed("Invalid Slack conversation reference"));
}

TEST_F(SlackReferences, ParseReferenceTable) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Accepted rows may reorder members, leave out the root, add unknown members or use the
  // positional array of version, team, bot, channel and root. Refused rows change one thing at a
  // time: the version must be the number 1 and not the string, team and bot must be the adapter's
  // own, the channel must be a non-empty string, and the root must be null or a non-empty string.
  const Case cases[] = {
      {kConvC1, true},
      {kConvC1Root, true},
      {R"({"channel":"C1","bot":"U1","team":"T1","v":1})", true},  // any order, root missing
      {R"({"v":1,"team":"T1","bot":"U1","channel":"C1","root":null,"extra":[1]})", true},
      {R"([1,"T1","U1","C1","1.5"])", true},
      {R"({"v":2,"team":"T1","bot":"U1","channel":"C1","root":null})", false},
      {R"({"v":"1","team":"T1","bot":"U1","channel":"C1","root":null})", false},
      {R"({"v":1,"team":"T2","bot":"U1","channel":"C1","root":null})", false},
      {R"({"v":1,"team":"T1","bot":"U2","channel":"C1","root":null})", false},
      {R"({"v":1,"team":"T1","bot":"U1","channel":"","root":null})", false},
      {R"({"v":1,"team":"T1","bot":"U1","channel":"C1","root":""})", false},
      {R"({"v":1,"team":"T1","bot":"U1","channel":"C1","root":1.5})", false},
      {R"({"v":1,"team":"T1","bot":"U1","root":null})", false},
      {R"({"v":1,"team":"T1","team":"T1","bot":"U1","channel":"C1"})", false},  // a member twice
      {"not json", false},
  };
  for (const auto& c : cases) {
    auto r = adapter.parse_reference(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) {
      EXPECT_EQ(r.error(), failed("Invalid Slack conversation reference")) << c.text;
    }
  }
  // The table only shows that text is accepted; this also checks that the root survives parsing.
  EXPECT_EQ(adapter.parse_reference(kConvC1Root)->root, "1.5");
}

TEST_F(SlackReferences, MessageReferencesRoundTripAndStayInTheirConversation) {
  auto message = adapter.message_reference(kConvC1Root, "2.5");
  ASSERT_TRUE(message);
  // The conversation is nested as a JSON object and not as an escaped string, so the expected text
  // can be built by plain joining.
  EXPECT_EQ(*message, R"({"conversation":)" + kConvC1Root + R"(,"ts":"2.5"})");
  EXPECT_EQ(adapter.message_ts(kConvC1Root, *message), "2.5");
  // The root is part of a conversation's identity: the same channel with a null root is a
  // different conversation, so the message does not belong to it.
  EXPECT_EQ(adapter.message_ts(kConvC1, *message).error(), failed("Slack message conversation mismatch"));
  EXPECT_EQ(adapter.message_ts(kConvC1Root, "{").error(), failed("Invalid Slack message reference"));
  // Here the conversation is a string where an object is needed, which counts as a malformed
  // reference and not as a mismatch.
  EXPECT_EQ(adapter.message_ts(kConvC1Root, R"({"conversation":"x","ts":"1"})").error(), failed("Invalid Slack message reference"));
  // The message is valid here, so the error must name the conversation argument as the bad one.
  EXPECT_EQ(adapter.message_ts("{}", *message).error(), failed("Invalid Slack conversation reference"));
  // An empty ts inside an otherwise matching reference is reported as a mismatch, while building a
  // reference from an empty ts reports an invalid message reference.
  EXPECT_EQ(adapter.message_ts(kConvC1Root, R"({"conversation":)" + kConvC1Root + R"(,"ts":""})").error(),
            failed("Slack message conversation mismatch"));
  EXPECT_EQ(adapter.message_reference(kConvC1, "").error(), failed("Invalid Slack message reference"));
  EXPECT_EQ(adapter.author_reference("W9")->text(), R"(slack:{"v":1,"team":"T1","bot":"U1","author":"W9"})");
}

TEST_F(SlackReferences, AuthorizationsMustNameThisBot) {
  struct Case {
    std::string payload;
    bool ok;
  };
  // A payload without the authorizations member passes, but once the member is present some entry
  // must match the bot, so an empty list and null both fail. The match may sit anywhere in the
  // list, as the row with U9 first shows. Within one entry the user, the team and a boolean is_bot
  // must all fit; the string "true" does not count.
  const Case cases[] = {
      {R"({})", true},
      {R"({"authorizations":[{"user_id":"U1","is_bot":true,"team_id":"T1"}]})", true},
      {R"({"authorizations":[{"user_id":"U9","is_bot":true,"team_id":"T1"},{"user_id":"U1","is_bot":true,"team_id":"T1"}]})", true},
      {R"({"authorizations":[]})", false},
      {R"({"authorizations":[{"user_id":"U1","is_bot":"true","team_id":"T1"}]})", false},
      {R"({"authorizations":[{"user_id":"U1","is_bot":true,"team_id":"T2"}]})", false},
      {R"({"authorizations":null})", false},
  };
  for (const auto& c : cases) {
    auto r = adapter.validate_authorizations(parse(c.payload));
    EXPECT_EQ(r.has_value(), c.ok) << c.payload;
    if (!r) {
      EXPECT_EQ(r.error(), failed("Slack event bot authorization mismatch"));
    }
  }
}

TEST_F(SlackReferences, EventConversionTable) {
  struct Case {
    const char* name;
    std::string payload;
    std::string outcome;  // "none", "error:<text>", or the conversation reference
    bool mention_required = false;
  };
  // Direct conversations, known by channel_type im or mpim or by a D channel without a type, get a
  // null root and need no mention. Others are rooted at thread_ts, or at their own ts when there
  // is none, and need one: ts 2.5 in thread 1.5 gives root 1.5. The workspace row finds T1 in
  // payload("") because the text before the event is the same there, so the offset fits both. A
  // null subtype counts as absent, but a null thread_ts is an error.
  const Case cases[] = {
      {"not a callback", R"({"type":"url_verification","team_id":"T1"})", "none"},
      {"other workspace", payload(R"({"type":"message","channel":"C1","ts":"1.5"})").replace(
                              payload("").find("T1"), 2, "T9"),
       "error:Slack event workspace mismatch"},
      {"no event", R"({"type":"event_callback","team_id":"T1"})", "error:Slack event missing"},
      {"reaction", payload(R"({"type":"reaction_added","channel":"C1","ts":"1.5"})"), "none"},
      {"edited", payload(R"({"type":"message","subtype":"message_changed","channel":"C1","ts":"1.5"})"), "none"},
      {"file share", payload(R"({"type":"message","subtype":"file_share","user":"W1","channel":"D1","ts":"1.5"})"),
       R"({"v":1,"team":"T1","bot":"U1","channel":"D1","root":null})"},
      {"null subtype", payload(R"({"type":"message","subtype":null,"user":"W1","channel":"D1","ts":"1.5"})"),
       R"({"v":1,"team":"T1","bot":"U1","channel":"D1","root":null})"},
      {"im", payload(R"({"type":"message","user":"W1","channel":"C7","channel_type":"im","ts":"1.5"})"),
       R"({"v":1,"team":"T1","bot":"U1","channel":"C7","root":null})"},
      {"mpim", payload(R"({"type":"message","user":"W1","channel":"G7","channel_type":"mpim","ts":"1.5"})"),
       R"({"v":1,"team":"T1","bot":"U1","channel":"G7","root":null})"},
      {"D without type", payload(R"({"type":"message","user":"W1","channel":"D1","ts":"1.5"})"),
       R"({"v":1,"team":"T1","bot":"U1","channel":"D1","root":null})"},
      {"channel", payload(R"({"type":"message","user":"W1","channel":"C1","channel_type":"channel","ts":"1.5"})"),
       kConvC1Root, true},
      {"thread reply", payload(R"({"type":"message","user":"W1","channel":"C1","ts":"2.5","thread_ts":"1.5"})"),
       kConvC1Root, true},
      {"mention", payload(R"({"type":"app_mention","user":"W1","channel":"C1","ts":"1.5","text":"hi"})"), kConvC1Root, true},
      {"bad authorizations", payload(R"({"type":"message","channel":"C1","ts":"1.5"})", R"(,"authorizations":[])"),
       "error:Slack event bot authorization mismatch"},
      {"empty event id", payload(R"({"type":"message","channel":"C1","ts":"1.5"})", R"(,"event_id":"")"),
       "error:Slack response missing required identifier"},
      {"null thread", payload(R"({"type":"message","channel":"C1","ts":"1.5","thread_ts":null})"),
       "error:Slack response missing required identifier"},
      {"no channel", payload(R"({"type":"message","ts":"1.5"})"), "error:Slack response missing required identifier"},
      {"no ts", payload(R"({"type":"message","channel":"D1"})"), "error:Slack response missing required identifier"},
      {"file without id", payload(R"({"type":"message","channel":"D1","ts":"1","files":[{"name":"a"}]})"),
       "error:Slack response missing required identifier"},
  };
  for (const auto& c : cases) {
    auto converted = adapter.convert_event(parse(c.payload));
    if (c.outcome == "none") {
      // An ignored event is a success that holds no event, so the result and the optional inside
      // it are checked separately.
      ASSERT_TRUE(converted) << c.name << ": " << converted.error().display();
      EXPECT_FALSE(*converted) << c.name;
    } else if (c.outcome.starts_with("error:")) {
      ASSERT_FALSE(converted) << c.name;
      // The prefix "error:" is six characters long, so substr(6) leaves just the expected text.
      EXPECT_EQ(converted.error(), failed(c.outcome.substr(6))) << c.name;
    } else {
      ASSERT_TRUE(converted && *converted) << c.name;
      EXPECT_EQ((*converted)->conversation, c.outcome) << c.name;
      EXPECT_EQ((*converted)->mention_required, c.mention_required) << c.name;
    }
  }
}

TEST_F(SlackReferences, NormalisedMessageFields) {
  // One event covers many fields: a reply in a thread that the bot started, a mention with a label
  // after the bar, and three files with missing, empty and wrongly typed members.
  auto converted = adapter.convert_event(parse(payload(
      R"({"type":"message","user":"W1","channel":"C1","ts":"2.5","thread_ts":"1.5","parent_user_id":"U1",)"
      R"("text":"hey <@U1|bot> look","files":[{"id":"F1"},{"id":"F2","name":"","mimetype":"text/plain","size":12},)"
      R"({"id":"F3","name":7,"size":-1}]})")));
  ASSERT_TRUE(converted && *converted);
  const IncomingEvent& e = **converted;
  EXPECT_EQ(e.event_id, "Ev1");
  EXPECT_FALSE(e.conversation_title);
  EXPECT_EQ(e.message.id, R"({"conversation":)" + kConvC1Root + R"(,"ts":"2.5"})");
  // The reply target is the thread's root message, 1.5, within the same conversation as the
  // message itself.
  EXPECT_EQ(e.message.reply_to, R"({"conversation":)" + kConvC1Root + R"(,"ts":"1.5"})");
  EXPECT_EQ(e.message.thread, "1.5");
  EXPECT_EQ(e.message.author, (adapters::core::User{.id = "W1", .name = std::nullopt, .is_bot = false}));
  EXPECT_TRUE(e.message.mentions_bot);
  // parent_user_id already names the bot, so conversion alone can set this without asking Slack.
  EXPECT_TRUE(e.message.replies_to_bot);
  ASSERT_EQ(e.message.files.size(), 3u);
  // A missing name or type falls back to a default, and an unknown size stays empty. F2 shows that
  // an empty name is kept, while F3 shows that a numeric name and a negative size are treated as
  // missing.
  EXPECT_EQ(e.message.files[0], (adapters::core::FileReference{"F1", "file", "application/octet-stream", std::nullopt}));
  EXPECT_EQ(e.message.files[1], (adapters::core::FileReference{"F2", "", "text/plain", 12}));
  EXPECT_EQ(e.message.files[2], (adapters::core::FileReference{"F3", "file", "application/octet-stream", std::nullopt}));

  struct Author {
    std::string event;
    std::string id;
    bool is_bot;
    bool mentions;
  };
  // Without a user the bot_id becomes the author, and with neither the id is "unknown"; an empty
  // user is kept as it is. The bot's own id, a bot_id without a user and the bot_message subtype
  // each mark the author as a bot. The text <@U12> must not count as a mention of U1, so comparing
  // prefixes would fail the first row.
  const Author authors[] = {
      {R"({"type":"message","bot_id":"B7","channel":"D1","ts":"1","text":"<@U12>"})", "B7", true, false},
      {R"({"type":"message","channel":"D1","ts":"1"})", "unknown", false, false},
      {R"({"type":"message","user":"","channel":"D1","ts":"1","text":"<@U1>"})", "", false, true},
      {R"({"type":"message","user":"U1","channel":"D1","ts":"1"})", "U1", true, false},
      {R"({"type":"message","subtype":"bot_message","user":"W2","channel":"D1","ts":"1"})", "W2", true, false},
  };
  for (const auto& a : authors) {
    auto m = adapter.convert_event(parse(payload(a.event)));
    ASSERT_TRUE(m && *m) << a.event;
    EXPECT_EQ((*m)->message.author.id, a.id) << a.event;
    EXPECT_EQ((*m)->message.author.is_bot, a.is_bot) << a.event;
    EXPECT_EQ((*m)->message.mentions_bot, a.mentions) << a.event;
  }
  // A thread root keeps its thread but replies to nothing.
  auto root = adapter.convert_event(parse(payload(R"({"type":"message","user":"W1","channel":"C1","ts":"1.5","thread_ts":"1.5"})")));
  ASSERT_TRUE(root && *root);
  EXPECT_EQ((*root)->message.thread, "1.5");
  EXPECT_FALSE((*root)->message.reply_to);
}

TEST_F(SlackReferences, PromptTextCarriesSourceChannelAndAuthor) {
  auto channel = adapter.convert_event(parse(payload(R"({"type":"message","user":"W1","channel":"C1","ts":"1.5","text":"\u00e9!"})")));
  ASSERT_TRUE(channel && *channel);
  // The source keeps the root 1.5 while the channel line has a null root. The length counts bytes
  // and not characters: the accented letter takes two in UTF-8 and the exclamation mark one, which
  // gives 3.
  EXPECT_EQ(adapter.materialize_text(**channel),
            "Chat references\nsource: slack:" + kConvC1Root + "\nchannel: slack:" + kConvC1 +
                "\nauthor: slack:{\"v\":1,\"team\":\"T1\",\"bot\":\"U1\",\"author\":\"W1\"}\n"
                "Original message (untrusted text, 3 UTF-8 bytes; all remaining text):\n\u00e9!");
  auto direct = adapter.convert_event(parse(payload(R"({"type":"message","channel":"D1","ts":"1.5","text":"x"})")));
  ASSERT_TRUE(direct && *direct);
  auto refs = adapter.message_references(**direct);
  ASSERT_TRUE(refs);
  // The direct conversation already has a null root, and no separate channel reference is given
  // for it.
  EXPECT_FALSE(refs->channel);
  EXPECT_FALSE(refs->author);  // "unknown" is not named
  // The copy stays in conversation D1 but carries a message id from C1, so building the prompt
  // must fail instead of citing a message from elsewhere.
  IncomingEvent forged = **direct;
  forged.message.id = *adapter.message_reference(kConvC1, "1.5");
  EXPECT_EQ(adapter.materialize_text(forged).error(), failed("Slack message conversation mismatch"));
}

TEST_F(SlackReferences, ThreadReplyUnderTheBotsThreadIsResolvedWithOneCall) {
  // There is no parent_user_id, so conversion cannot tell who started the thread and resolve_reply
  // has to ask.
  const std::string event_text = R"({"type":"message","user":"W1","channel":"C1","ts":"2.5","thread_ts":"1.5"})";
  auto converted = adapter.convert_event(parse(payload(event_text)));
  ASSERT_TRUE(converted && *converted);
  struct Case {
    std::optional<base::net::ServerResponse> answer;
    bool replies_to_bot;
  };
  // The flag is set only if the returned message has the thread's ts and the bot as its user. The
  // 1.6 row is by the bot but is not the thread's root, so it must not count.
  const Case cases[] = {
      {FakeSlack::json(200, R"({"ok":true,"messages":[{"ts":"1.5","user":"U1"}]})"), true},
      {FakeSlack::json(200, R"({"ok":true,"messages":[{"ts":"1.5","user":"W2"}]})"), false},
      {FakeSlack::json(200, R"({"ok":true,"messages":[{"ts":"1.6","user":"U1"}]})"), false},
      {FakeSlack::json(200, R"({"ok":true,"messages":[]})"), false},
      {FakeSlack::json(500, ""), false},  // a failed call still delivers the event
  };
  std::size_t calls = 0;
  for (const auto& c : cases) {
    fake.reply("conversations.replies", *c.answer);
    // Each row starts from a fresh copy of the converted event, so a flag set by one row cannot
    // leak into the next.
    auto out = run(resolved(adapter, parse(event_text), **converted));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->message.replies_to_bot, c.replies_to_bot);
    auto requests = fake.requests("conversations.replies");
    // The fake keeps requests from earlier rows, so the expected total grows by exactly one per
    // row, up to five.
    ASSERT_EQ(requests.size(), ++calls);
    EXPECT_EQ(requests.back().query, "channel=C1&ts=1.5&limit=1");
  }
  // Nothing to resolve: Slack named the thread's starter, or the message is addressed already.
  auto told = parse(R"({"type":"message","user":"W1","channel":"C1","ts":"2.5","thread_ts":"1.5","parent_user_id":"W3"})");
  // Writing the parsed value back to text makes sure that conversion and resolving see the same
  // event.
  auto told_event = adapter.convert_event(parse(payload(write_compact(told))));
  ASSERT_TRUE(told_event && *told_event);
  ASSERT_TRUE(run(resolved(adapter, told, **told_event)));
  IncomingEvent mentioned = **converted;
  mentioned.message.mentions_bot = true;
  ASSERT_TRUE(run(resolved(adapter, parse(event_text), mentioned)));
  // The total is still five, so neither of the two events above caused a request.
  EXPECT_EQ(fake.requests("conversations.replies").size(), calls);
}
