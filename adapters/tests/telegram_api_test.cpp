// The Telegram adapter against the fake Bot API (tests/support/fake_telegram.mjs): connect, the
// call mapping, one long poll and the poll table, replies, documents (read by Node's own multipart
// reader) and bounded downloads. No error text may carry the bot token.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/telegram/adapter.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "tests/support/fake_telegram.hpp"

namespace adapters::core {
// The suite shares one fake Bot API, and each test connects its own adapter to it, which costs a
// getMe request. A test scripts an answer under a method name, runs the call, and checks both the
// mapped result and the request the fake recorded. The record outlives the single test, so tests
// read the latest entry with back() or compare counts taken before and after, not totals.
// Downloads are recorded under a "file:" key instead of a method name. PrintTo is found by gtest
// through the namespace of Error.
void PrintTo(const Error& e, std::ostream* os) { *os << e.debug(); }
}  // namespace adapters::core

namespace {

namespace asio = boost::asio;
namespace json = base::json;
using adapters::core::Error;
using adapters::core::SendMessage;
using adapters::core::TransportOutcome;
using adapters::telegram::Durations;
using adapters::telegram::PollError;
using adapters::telegram::TelegramAdapter;
using tests::support::FakeTelegram;

// The same error covers unusable data from Telegram and references from the caller that do not
// fit.
const Error kInvalid = Error::failed("invalid Telegram data or reference");

template <class T>
T run(asio::awaitable<T> aw) {
  // Each call gets its own context, so an adapter must not depend on the one it was connected on.
  // An exception from the coroutine comes out of get() below.
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return future.get();
}

// Both limits are far longer than a local answer takes, so a timeout appears only where a test
// shortens one.
Durations quick() {
  Durations d;
  d.request_timeout = std::chrono::seconds(30);
  d.poll_timeout = std::chrono::seconds(30);
  return d;
}

// The fixture object is new for each test, but the fake is static and is owned from SetUpTestSuite
// to TearDownTestSuite. An answer should be scripted right before the call that uses it, so that
// it does not reach another test.
class TelegramApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new FakeTelegram(); }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  TelegramAdapter adapter(Durations d = quick()) const {
    auto made = run(TelegramAdapter::connect(fake_->token(), fake_->api_base(), d));
    // Throwing ends the test with the connect error as its message, since a helper that returns a
    // value cannot use ASSERT macros.
    if (!made) throw std::runtime_error(made.error().display());
    return std::move(*made);
  }
  // Every error must keep the token to itself.
  static void no_token(const Error& e) {
    // Both renderings are searched, because a failed expectation prints debug() while callers may
    // show display(). The substring also matches the other, wrong token used in the connect test.
    EXPECT_EQ(e.display().find("secret-token"), std::string::npos) << e.display();
    EXPECT_EQ(e.debug().find("secret-token"), std::string::npos) << e.debug();
  }
  static FakeTelegram* fake_;
};
FakeTelegram* TelegramApi::fake_ = nullptr;

TEST_F(TelegramApi, ConnectLearnsTheBotAndRefusesWhatItCannotUse) {
  auto bot = adapter();
  EXPECT_EQ(bot.bot_id(), 4242);
  EXPECT_EQ(bot.username(), "vrell_bot");
  // adapter() has just connected, so the latest getMe is the one from this test.
  auto me = fake_->requests("getMe").back();
  EXPECT_EQ(me.find("method")->as_string(), "POST");
  // A call without parameters still sends an empty JSON object as its body.
  EXPECT_EQ(me.find("body")->as_string(), "{}");

  EXPECT_EQ(run(TelegramAdapter::connect("", fake_->api_base())).error(), Error::failed("empty Telegram token"));
  // The id must be a JSON integer and the username must be present: "1" and 1.5 are both refused,
  // as is a result without a name.
  const std::pair<const char*, Error> cases[] = {
      {R"({"body":{"ok":true,"result":{"id":"1","username":"b"}}})", kInvalid},
      {R"({"body":{"ok":true,"result":{"id":1}}})", kInvalid},
      {R"({"body":{"ok":true,"result":{"id":1.5,"username":"b"}}})", kInvalid},
      {R"({"status":401,"body":{"ok":false,"error_code":401,"description":"Unauthorized"}})",
       Error::failed("Telegram API refused request (code 401)")},
  };
  for (const auto& [answer, error] : cases) {
    fake_->reply("getMe", answer);
    auto got = run(TelegramAdapter::connect(fake_->token(), fake_->api_base(), quick()));
    EXPECT_EQ(got.error(), error) << answer;
  }
  // A wrong token is refused by the API, and the refusal does not show it.
  auto wrong = run(TelegramAdapter::connect("999:other-secret-token", fake_->api_base(), quick()));
  EXPECT_EQ(wrong.error(), Error::failed("Telegram API refused request (code 401)"));
  no_token(wrong.error());
  // Nothing listens: the request certainly did not arrive.
  auto closed = run(TelegramAdapter::connect(fake_->token(), "http://127.0.0.1:1", quick()));
  // The connection fails before the request is written, so the outcome is NotSent rather than
  // Unknown.
  EXPECT_EQ(closed.error(), Error::transport("Telegram HTTP request failed", TransportOutcome::NotSent));
}

TEST_F(TelegramApi, CallMapsEveryAnswer) {
  auto bot = adapter();
  // An error_code in the body outranks the HTTP status, so status 200 with code 429 is a rate
  // limit. If the code is missing or not a number, the status is reported: 403 in one row, 200 in
  // another. Success needs a good status, ok as the boolean true and a result. Anything less, such
  // as "ok":"true", leaves the outcome unknown, because the call may have taken effect. A negative
  // retry_after counts as no delay.
  const std::pair<const char*, Error> cases[] = {
      {R"({"status":429,"body":{"ok":false,"error_code":429,"parameters":{"retry_after":5}}})",
       Error::rate_limited(std::chrono::seconds(5))},
      {R"({"status":429,"body":{"ok":false,"error_code":429}})", Error::rate_limited(std::nullopt)},
      {R"({"status":429,"body":{"ok":false,"parameters":{"retry_after":-1}}})", Error::rate_limited(std::nullopt)},
      {R"({"status":200,"body":{"ok":false,"error_code":429,"parameters":{"retry_after":2}}})",
       Error::rate_limited(std::chrono::seconds(2))},
      {R"({"status":400,"body":{"ok":false,"error_code":400,"description":"Bad Request"}})",
       Error::failed("Telegram API refused request (code 400)")},
      {R"({"status":403,"body":{"ok":false,"description":"Forbidden"}})", Error::failed("Telegram API refused request (code 403)")},
      {R"({"status":200,"body":{"ok":false,"error_code":"x"}})", Error::failed("Telegram API refused request (code 200)")},
      {R"({"status":200,"body":{"ok":true}})", Error::transport("unconfirmed Telegram response", TransportOutcome::Unknown)},
      {R"({"status":500,"body":{"ok":true,"result":1}})", Error::transport("unconfirmed Telegram response", TransportOutcome::Unknown)},
      {R"({"status":200,"body":{"ok":"true","result":1}})", Error::transport("unconfirmed Telegram response", TransportOutcome::Unknown)},
      {R"({"status":200,"body":"<html>"})", Error::transport("invalid Telegram HTTP response", TransportOutcome::Unknown)},
      {R"({"status":502,"body":""})", Error::transport("invalid Telegram HTTP response", TransportOutcome::Unknown)},
  };
  for (const auto& [answer, error] : cases) {
    fake_->reply("setMyName", answer);
    auto got = run(bot.call("setMyName", json::Value(json::Object{})));
    EXPECT_EQ(got.error(), error) << answer;
    no_token(got.error());
  }
  // The body as text, so the wide number reaches the adapter as written.
  fake_->reply("setMyName", R"({"body":"{\"ok\":true,\"result\":{\"b\":1,\"a\":12345678901234567890123}}"})");
  // The 23-digit number does not fit 64 bits and must come back digit for digit, and b must stay
  // ahead of a. Parsing into a double or a sorted map would fail here.
  EXPECT_EQ(json::write_compact(run(bot.call("setMyName", json::Value(json::Object{}))).value()),
            R"({"b":1,"a":12345678901234567890123})");
  auto request = fake_->requests("setMyName").back();
  // The token is part of the request path, so an error that quoted the URL would reveal it.
  EXPECT_EQ(request.find("path")->as_string(), "/bot123456:secret-token/setMyName");
  EXPECT_EQ(*request.find("headers")->find("content-type"), json::Value("application/json"));
}

TEST_F(TelegramApi, OneLongPoll) {
  auto bot = adapter();
  fake_->reply("getUpdates", R"({"body":{"ok":true,"result":[{"update_id":1},{"update_id":2,"message":{}}]}})");
  // The offset is passed through as given, negative values included.
  auto updates = run(bot.updates(-7));
  ASSERT_TRUE(updates);
  ASSERT_EQ(updates->size(), 2u);
  EXPECT_EQ(json::write_compact((*updates)[1]), R"({"update_id":2,"message":{}})");
  // The timeout of 20 is how many seconds the server may hold the poll open. The client's own
  // limit has to be longer, or a quiet chat would look like a failed poll.
  EXPECT_EQ(fake_->requests("getUpdates").back().find("body")->as_string(),
            R"({"offset":-7,"timeout":20,"limit":17,"allowed_updates":["message","channel_post"]})");

  // The poll's own limit (29 s, shrunk here): an answer that never comes is transient.
  Durations shrunk = quick();
  // Only the poll limit is shortened; request_timeout stays at 30 seconds.
  shrunk.poll_timeout = std::chrono::milliseconds(300);
  auto impatient = adapter(shrunk);
  fake_->reply("getUpdates", R"({"hang":true})");
  auto started = std::chrono::steady_clock::now();
  auto timed_out = run(impatient.updates(0));
  // The bound lies below the 30-second request_timeout, so the check fails if the poll falls back
  // to that limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().debug(), "Transient");
}

TEST_F(TelegramApi, PollTable) {
  auto bot = adapter();
  // For 401, 500 and 503 the status is enough, even with an empty or unreadable body. Otherwise a
  // usable error_code wins over the status: 400 with code 502 is Transient, while 70000 is not
  // accepted as a code and leaves 404. A retry delay is at least one second, so a missing or zero
  // retry_after gives Retry(1s), and 7 gives Retry(7s). A success whose result is absent or not an
  // array is InvalidResponse.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"status":401,"body":""})", "Stopped(401)"},
      {R"({"status":403,"body":{"ok":false,"error_code":403}})", "Stopped(403)"},
      {R"({"status":409,"body":{"ok":false,"error_code":409,"description":"Conflict"}})", "Stopped(409)"},
      {R"({"status":500,"body":"x"})", "Transient"},
      {R"({"status":503,"body":{"ok":false,"error_code":503}})", "Transient"},
      {R"({"status":200,"body":"not json"})", "InvalidResponse"},
      {R"({"status":429,"body":{"ok":false,"error_code":429,"parameters":{"retry_after":7}}})", "Retry(7s)"},
      {R"({"status":429,"body":{"ok":false,"error_code":429}})", "Retry(1s)"},
      {R"({"status":429,"body":{"ok":false,"parameters":{"retry_after":0}}})", "Retry(1s)"},
      {R"({"status":200,"body":{"ok":false,"error_code":429,"parameters":{"retry_after":3}}})", "Retry(3s)"},
      {R"({"status":400,"body":{"ok":false,"error_code":502}})", "Transient"},
      {R"({"status":400,"body":{"ok":false,"error_code":400}})", "Stopped(400)"},
      {R"({"status":404,"body":{"ok":false,"error_code":70000}})", "Stopped(404)"},
      {R"({"status":200,"body":{"ok":false,"error_code":420}})", "Stopped(420)"},
      {R"({"status":200,"body":{"ok":true,"result":{}}})", "InvalidResponse"},
      {R"({"status":200,"body":{"ok":true}})", "InvalidResponse"},
      {R"({"status":200,"body":{"result":[]}})", "InvalidResponse"},
      // The answer came but its body could not be read.
      {R"({"status":200,"cut":true,"body":{"ok":true,"result":[{"update_id":1}]}})", "InvalidResponse"},
      {R"({"status":429,"cut":true,"body":{"ok":false,"error_code":429}})", "InvalidResponse"},
  };
  for (const auto& [answer, expected] : cases) {
    fake_->reply("getUpdates", answer);
    auto got = run(bot.updates(1));
    ASSERT_FALSE(got) << answer;
    // The debug text includes the code or delay, so one string comparison checks both the kind and
    // its value.
    EXPECT_EQ(got.error().debug(), expected) << answer;
  }
  EXPECT_EQ(PollError(PollError::Stopped{409}).display(), "Telegram polling refused (code 409)");
  // The delay does not appear in the display text; only debug() shows it.
  EXPECT_EQ(PollError(PollError::Retry{std::chrono::seconds(1)}).display(), "Telegram polling rate limited");
  EXPECT_EQ(PollError(PollError::Transient{}).display(), "Telegram polling temporarily unavailable");
  EXPECT_EQ(PollError(PollError::InvalidResponse{}).display(), "Invalid Telegram polling response");
}

TEST_F(TelegramApi, SendChecksThreadAndReply) {
  auto bot = adapter();
  // A conversation reads as v1, bot id, chat and thread, and a message reference adds the message
  // id. Here "v1:4242:-100:5:77" means bot 4242, chat -100, thread 5, message 77. The bot id must
  // be the one learned by connect.
  auto sent = run(bot.send(SendMessage{"v1:4242:-100:5", "hi", "v1:4242:-100:5:77", "5"}));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_TRUE(sent->starts_with("v1:4242:-100:5:")) << *sent;
  // With allow_sending_without_reply set to false, Telegram refuses the message if the quoted one
  // is gone, instead of posting it without the quote.
  EXPECT_EQ(fake_->requests("sendMessage").back().find("body")->as_string(),
            R"({"chat_id":-100,"text":"hi","message_thread_id":5,"reply_parameters":{"message_id":77,"allow_sending_without_reply":false}})");
  auto plain = run(bot.send(SendMessage{"v1:4242:7:", "x", std::nullopt, std::nullopt}));
  ASSERT_TRUE(plain);
  // A missing thread leaves its field empty, which gives the two colons before the message id.
  EXPECT_TRUE(plain->starts_with("v1:4242:7::")) << *plain;
  EXPECT_EQ(fake_->requests("sendMessage").back().find("body")->as_string(), R"({"chat_id":7,"text":"x"})");

  const auto before = fake_->requests("sendMessage").size();
  // The thread argument and the reply reference must both agree with the conversation, and a
  // thread must be a number. The third row fails on that last point alone.
  const SendMessage refused[] = {
      {"v1:4242:7:", "x", std::nullopt, "5"},          // a thread the conversation lacks
      {"v1:4242:7:5", "x", std::nullopt, "6"},         // another thread
      {"v1:4242:7:5", "x", std::nullopt, "five"},
      {"v1:4242:7:", "x", "v1:4242:8::1", std::nullopt},   // a reply in another chat
      {"v1:4242:7:5", "x", "v1:4242:7:6:1", std::nullopt}, // a reply in another thread
      {"v1:1:7:", "x", std::nullopt, std::nullopt},        // another bot
  };
  for (const auto& m : refused) EXPECT_EQ(run(bot.send(m)).error(), kInvalid) << m.conversation;
  // The unchanged count shows that these messages were refused before any request was made.
  EXPECT_EQ(fake_->requests("sendMessage").size(), before);

  // The API reported success without a message_id, so the message probably exists but cannot be
  // referred to. That is why the outcome is Unknown and not a plain failure.
  fake_->reply("sendMessage", R"({"body":{"ok":true,"result":{"chat":{"id":7}}}})");
  EXPECT_EQ(run(bot.send(SendMessage{"v1:4242:7:", "x", std::nullopt, std::nullopt})).error(),
            Error::transport("Telegram sent message identity missing", TransportOutcome::Unknown));
  fake_->reply("sendMessage", R"({"status":429,"body":{"ok":false,"error_code":429,"parameters":{"retry_after":30}}})");
  EXPECT_EQ(run(bot.send(SendMessage{"v1:4242:7:", "x", std::nullopt, std::nullopt})).error().display(),
            "rate limited (retry after Some(30s))");
}

TEST_F(TelegramApi, SendFileIsReadBackByNodesMultipartReader) {
  auto bot = adapter();
  std::string bytes;
  // Because 7 and 256 share no factor, the values run through all 256 bytes before repeating, so
  // 3000 of them include NUL, CR, LF and bytes above 0x7F.
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>(i * 7));
  bytes += "\r\n--";  // a boundary-like tail must not end the part
  // Accented letters, quotes and a tab all have to survive the quoting of the filename in the
  // part's header.
  const std::string name = "r\xC3\xA9sum\xC3\xA9 \"final\"\t.bin";
  auto sent = run(bot.send_file(SendMessage{"v1:4242:-100:5", "the caption", "v1:4242:-100:5:77", "5"}, name, bytes));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_TRUE(sent->starts_with("v1:4242:-100:5:")) << *sent;

  auto request = fake_->requests("sendDocument").back();
  // The reference points into request, a local copy, so it stays valid to the end of the test.
  const auto& parts = request.find("form")->as_array();
  // The size is asserted first because the checks below index the parts directly.
  ASSERT_EQ(parts.size(), 5u) << json::write_compact(request);
  auto text_part = [&](std::size_t i, const char* field, const std::string& value) {
    EXPECT_EQ(*parts[i].find("name"), json::Value(field));
    EXPECT_EQ(*parts[i].find("value"), json::Value(value)) << field;
  };
  // Form fields are text: the chat id travels as the string "-100", and reply_parameters below as
  // JSON text.
  text_part(0, "chat_id", "-100");
  text_part(1, "caption", "the caption");
  EXPECT_EQ(*parts[2].find("name"), json::Value("document"));
  EXPECT_EQ(*parts[2].find("filename"), json::Value(name));
  EXPECT_EQ(*parts[2].find("type"), json::Value("application/octet-stream"));
  EXPECT_EQ(parts[2].find("size")->as_number().as_uint(), bytes.size());
  auto digest = base::encode::sha256(std::string_view(bytes));
  // The fake reports a size and a digest instead of the content, and together they stand in for a
  // byte-by-byte comparison.
  EXPECT_EQ(parts[2].find("sha256")->as_string(), base::encode::hex_encode(digest));
  text_part(3, "message_thread_id", "5");
  text_part(4, "reply_parameters", R"({"message_id":77,"allow_sending_without_reply":false})");

  // Without thread and reply only the three parts go.
  ASSERT_TRUE(run(bot.send_file(SendMessage{"v1:4242:7:", "", std::nullopt, std::nullopt}, "a.txt", "abc")));
  // The three parts are the chat id, the caption and the document, so an empty caption is still
  // sent.
  EXPECT_EQ(fake_->requests("sendDocument").back().find("form")->as_array().size(), 3u);
}

TEST_F(TelegramApi, SendFileIsConfirmedOnlyForTheSameChatAndThread) {
  auto bot = adapter();
  const Error unconfirmed = Error::transport("unconfirmed Telegram operation result", TransportOutcome::Unknown);
  // The result must name the chat and thread that were asked for, here -100 and 5, and carry a
  // message_id. A missing thread or a chat id given as a string does not confirm the post. The
  // outcome is then Unknown, because the file may have been posted; only the explicit refusal with
  // code 400 is definite.
  const std::pair<const char*, std::optional<Error>> answers[] = {
      {R"({"body":{"ok":true,"result":{"message_id":9,"chat":{"id":-100},"message_thread_id":5}}})", std::nullopt},
      {R"({"body":{"ok":true,"result":{"message_id":9,"chat":{"id":-101},"message_thread_id":5}}})", unconfirmed},
      {R"({"body":{"ok":true,"result":{"message_id":9,"chat":{"id":-100},"message_thread_id":6}}})", unconfirmed},
      {R"({"body":{"ok":true,"result":{"message_id":9,"chat":{"id":-100}}}})", unconfirmed},
      {R"({"body":{"ok":true,"result":{"chat":{"id":-100},"message_thread_id":5}}})", unconfirmed},
      {R"({"body":{"ok":true,"result":{"message_id":9,"chat":{"id":"-100"},"message_thread_id":5}}})", unconfirmed},
      {R"({"body":{"ok":true}})", Error::transport("unconfirmed Telegram response", TransportOutcome::Unknown)},
      {R"({"status":400,"body":{"ok":false,"error_code":400}})", Error::failed("Telegram API refused request (code 400)")},
  };
  for (const auto& [answer, error] : answers) {
    fake_->reply("sendDocument", answer);
    auto got = run(bot.send_file(SendMessage{"v1:4242:-100:5", "", std::nullopt, std::nullopt}, "a.bin", "x"));
    if (error) {
      EXPECT_EQ(got.error(), *error) << answer;
    } else {
      // The returned reference is the conversation with the message_id 9 added.
      EXPECT_EQ(got.value(), "v1:4242:-100:5:9");
    }
  }
  // Without a thread, a result that names one is not this post.
  fake_->reply("sendDocument", R"({"body":{"ok":true,"result":{"message_id":9,"chat":{"id":7},"message_thread_id":1}}})");
  EXPECT_EQ(run(bot.send_file(SendMessage{"v1:4242:7:", "", std::nullopt, std::nullopt}, "a.bin", "x")).error(), unconfirmed);
  // A thread given as a string is not read as a thread, so this result matches a conversation
  // without one and the reference keeps its empty field.
  fake_->reply("sendDocument", R"({"body":{"ok":true,"result":{"message_id":9,"chat":{"id":7},"message_thread_id":"1"}}})");
  EXPECT_EQ(run(bot.send_file(SendMessage{"v1:4242:7:", "", std::nullopt, std::nullopt}, "a.bin", "x")).value(), "v1:4242:7::9");

  const auto before = fake_->requests("sendDocument").size();
  // An empty name, path separators, line breaks and NUL are refused. The last string needs its
  // explicit length of 3, since the constructor would otherwise stop at the NUL and produce the
  // valid name "a".
  for (const std::string& name : {std::string(), std::string("a/b"), std::string("a\\b"), std::string("a\nb"),
                                  std::string("a\rb"), std::string("a\0b", 3)})
    EXPECT_EQ(run(bot.send_file(SendMessage{"v1:4242:7:", "", std::nullopt, std::nullopt}, name, "x")).error(), kInvalid);
  // The reply and thread checks of send() apply to files too: first a reply in another chat, then
  // a thread the conversation lacks.
  EXPECT_EQ(run(bot.send_file(SendMessage{"v1:4242:7:", "", "v1:4242:8::1", std::nullopt}, "a", "x")).error(), kInvalid);
  EXPECT_EQ(run(bot.send_file(SendMessage{"v1:4242:7:", "", std::nullopt, "3"}, "a", "x")).error(), kInvalid);
  EXPECT_EQ(fake_->requests("sendDocument").size(), before);
}

TEST_F(TelegramApi, DownloadThroughGetFileUnderTheCallersLimit) {
  auto bot = adapter();
  adapters::core::FileReference file{"F1", "a.txt", "text/plain", std::nullopt};
  // The limit is inclusive: the five bytes of "hello" pass a limit of 5, and a limit of 4 refuses
  // them below.
  EXPECT_EQ(run(bot.download_file(file, 5)).value(), "hello");
  EXPECT_EQ(fake_->requests("getFile").back().find("body")->as_string(), R"({"file_id":"F1"})");
  // A download takes two requests. getFile turns the file id into a file_path, and a GET under
  // /file/ with the token in the path fetches the content.
  auto fetched = fake_->requests("file:documents/file_1.txt").back();
  EXPECT_EQ(fetched.find("path")->as_string(), "/file/bot123456:secret-token/documents/file_1.txt");
  EXPECT_EQ(fetched.find("method")->as_string(), "GET");

  // Over the limit: stated by the platform, announced by the answer, or only seen while reading.
  const auto gets = fake_->requests("getFile").size();
  file.size = 6;
  EXPECT_EQ(run(bot.download_file(file, 5)).error(), kInvalid);
  // A stated size of 6 against a limit of 5 is enough to refuse, so not even getFile is called.
  EXPECT_EQ(fake_->requests("getFile").size(), gets);
  // Without a stated size the adapter has to ask, and the limit is then applied to the answer
  // itself.
  file.size.reset();
  EXPECT_EQ(run(bot.download_file(file, 4)).error(), kInvalid);
  // A chunked answer announces no length, so the excess of ten bytes over nine shows only while
  // the body is read.
  fake_->reply("file:documents/file_1.txt", R"({"body":"0123456789","headers":{"transfer-encoding":"chunked"}})");
  EXPECT_EQ(run(bot.download_file(file, 9)).error(), kInvalid);
  fake_->reply("file:documents/file_1.txt", R"({"status":404,"body":""})");
  EXPECT_EQ(run(bot.download_file(file, 9)).error(), kInvalid);

  // A file_path must consist of plain segments joined by single slashes. Empty and dot segments,
  // as well as characters such as ?, # and %, could make the finished URL point somewhere other
  // than the named file.
  for (const char* path : {"", "/a", "a/", "a//b", "a/../b", "./a", "..", "a?b", "a%2e", "a#b", "c:a", "a\\b"}) {
    // quote() escapes the backslash, so the last path arrives as valid JSON and is refused for its
    // content.
    fake_->reply("getFile", R"({"body":{"ok":true,"result":{"file_path":)" + json::quote(path) + "}}}");
    EXPECT_EQ(run(bot.download_file(file, 100)).error(), kInvalid) << path;
  }
  fake_->reply("getFile", R"({"body":{"ok":true,"result":{"file_id":"F1"}}})");
  EXPECT_EQ(run(bot.download_file(file, 100)).error(), kInvalid);
  fake_->reply("getFile", R"({"status":400,"body":{"ok":false,"error_code":400}})");
  // A refusal by getFile keeps its API code, while the 404 on the file itself, tested above,
  // becomes the general invalid error.
  EXPECT_EQ(run(bot.download_file(file, 100)).error(), Error::failed("Telegram API refused request (code 400)"));
}

}  // namespace
