// Posting replies and files, and downloading files of incoming messages.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapters/tests/slack_test_util.hpp"
#include "base/json/json.hpp"

using adapters::core::Error;
using adapters::core::FileReference;
using adapters::core::SendMessage;
using adapters::core::TransportOutcome;
using adapters::slack::SlackAdapter;
using tests::support::FakeSlack;
using namespace slack_test;

namespace {

// A conversation reference is JSON text that names the team, the bot user, the channel and an
// optional thread root. Team T1 and user U1 have to match the identity of the connected adapter,
// or the reference is refused.
const std::string kDirect = R"({"v":1,"team":"T1","bot":"U1","channel":"D1","root":null})";
// With a root set, the conversation is itself a thread, so posts go to "1.5" even when the message
// names no thread.
const std::string kRooted = R"({"v":1,"team":"T1","bot":"U1","channel":"C1","root":"1.5"})";

// For posts whose answer doesn't prove what happened: the message may be in the channel already,
// so the outcome is Unknown.
Error uncertain() { return Error::transport("Slack response did not confirm write outcome", TransportOutcome::Unknown); }

// This wrapper and the two below take their arguments by value, which keeps them alive in the
// coroutine frame until the awaited call is done.
asio::awaitable<adapters::core::Result<std::string>> post(SlackAdapter adapter, SendMessage m) {
  co_return co_await adapter.send(std::move(m));
}
asio::awaitable<adapters::core::Result<std::string>> upload(SlackAdapter adapter, SendMessage m, std::string name,
                                                            std::string bytes) {
  co_return co_await adapter.send_file(std::move(m), std::move(name), std::move(bytes));
}
asio::awaitable<adapters::core::Result<std::string>> download(SlackAdapter adapter, FileReference f, std::uint64_t limit) {
  co_return co_await adapter.download_file(std::move(f), limit);
}

// The order of parameters differs from that of the struct: the text comes last here because most
// cases leave it at "hi", while in SendMessage it is the second member.
SendMessage message(std::string conversation, std::optional<std::string> reply_to = std::nullopt,
                    std::optional<std::string> thread = std::nullopt, std::string text = "hi") {
  return SendMessage{std::move(conversation), std::move(text), std::move(reply_to), std::move(thread)};
}

}  // namespace

// Members are initialised in the order they are declared, and each needs the one before it: the
// adapter connects to the server, and the reference is made by the adapter. Reordering them would
// use an object before it exists. The fixture is rebuilt for each test, so request counts start
// afresh.
class SlackPosting : public ::testing::Test {
 protected:
  FakeSlack fake;
  SlackAdapter adapter = connected(fake);
  // Refers to the message with timestamp 7.5 in the direct conversation. Used as a reply target,
  // it puts 7.5 into "thread_ts".
  std::string reply_to_direct = *adapter.message_reference(kDirect, "7.5");
};

TEST_F(SlackPosting, PostBodiesAndThreadChoice) {
  struct Case {
    SendMessage m;
    std::string body;
  };
  // An explicit thread wins over the replied-to message, so 3.5 is used and not 7.5. Without one,
  // the replied-to message gives the thread, and failing that the root of the conversation. If
  // none of these is present, "thread_ts" is left out altogether.
  const Case cases[] = {
      {message(kDirect), R"({"channel":"D1","text":"hi"})"},
      {message(kDirect, reply_to_direct), R"({"channel":"D1","text":"hi","thread_ts":"7.5"})"},
      {message(kDirect, reply_to_direct, "3.5"), R"({"channel":"D1","text":"hi","thread_ts":"3.5"})"},
      {message(kRooted, std::nullopt, "1.5"), R"({"channel":"C1","text":"hi","thread_ts":"1.5"})"},
      {message(kRooted), R"({"channel":"C1","text":"hi","thread_ts":"1.5"})"},
  };
  fake.always("chat.postMessage", FakeSlack::json(200, R"({"ok":true,"channel":"C1","ts":"9.5"})"));
  for (const auto& c : cases) {
    // The answer has to name the channel that was posted to, D1 or C1 depending on the case,
    // because an answer with another channel counts as unconfirmed. The channel is therefore read
    // from the reference of the current case.
    fake.reply("chat.postMessage", FakeSlack::json(200, R"({"ok":true,"channel":")" +
                                                            adapter.parse_reference(c.m.conversation)->channel +
                                                            R"(","ts":"9.5"})"));
    auto posted = run(post(adapter, c.m));
    ASSERT_TRUE(posted) << posted.error().display();
    // The result is a full message reference, made of the conversation and the timestamp from the
    // answer, not the bare timestamp.
    EXPECT_EQ(*posted, *adapter.message_reference(c.m.conversation, "9.5"));
    EXPECT_EQ(fake.requests("chat.postMessage").back().body, c.body);
  }
}

TEST_F(SlackPosting, RefusalsBeforeSendingAndUncertainAnswers) {
  struct Case {
    SendMessage m;
    std::optional<std::string> answer;  // nullopt: nothing may be posted
    Error error;
  };
  // The first three are turned down locally: a thread other than the root, a conversation of
  // another team, and a reply target from another conversation. The last three are posted, but the
  // answer names another channel or has a missing or empty timestamp, so success can't be
  // confirmed in spite of "ok".
  const Case cases[] = {
      {message(kRooted, std::nullopt, "2.5"), std::nullopt, failed("Slack thread target mismatch")},
      {message(R"({"v":1,"team":"T9","bot":"U1","channel":"C1","root":null})"), std::nullopt,
       failed("Invalid Slack conversation reference")},
      {message(kRooted, reply_to_direct), std::nullopt, failed("Slack message conversation mismatch")},
      {message(kDirect), R"({"ok":true,"channel":"C2","ts":"9.5"})", uncertain()},
      {message(kDirect), R"({"ok":true,"channel":"D1"})", uncertain()},
      {message(kDirect), R"({"ok":true,"channel":"D1","ts":""})", uncertain()},
  };
  // The server keeps its requests for the whole test, so the expected number is a running total
  // that grows only with cases that reach it.
  std::size_t posts = 0;
  for (const auto& c : cases) {
    if (c.answer) {
      fake.reply("chat.postMessage", FakeSlack::json(200, *c.answer));
      ++posts;
    }
    auto posted = run(post(adapter, c.m));
    ASSERT_FALSE(posted);
    EXPECT_EQ(posted.error(), c.error);
    // An unchanged total proves that a local refusal sent nothing, and a rise of one that an
    // uncertain post was not repeated.
    EXPECT_EQ(fake.requests("chat.postMessage").size(), posts);
  }
}

TEST_F(SlackPosting, FileUploadRunsTheThreeStepsWithTheirBodies) {
  // The upload address given out in the first step points back at the same server, so the second
  // step can be observed as well.
  fake.reply("files.getUploadURLExternal",
             FakeSlack::json(200, R"({"ok":true,"file_id":"F9","upload_url":")" + fake.url("/upload/F9") + R"("})"));
  fake.reply("/upload/F9", FakeSlack::json(200, "OK - 5"));
  // The adapter's file is deliberately second in the list: it must be searched for by id, since
  // taking the first entry would give F8.
  fake.reply("files.completeUploadExternal", FakeSlack::json(200, R"({"ok":true,"files":[{"id":"F8"},{"id":"F9"}]})"));
  // The name has accented letters and a space, to exercise the escaping in the query and in the
  // JSON body. The message text is empty, and the reply target supplies the thread.
  auto id = run(upload(adapter, message(kDirect, reply_to_direct, std::nullopt, ""), "r\u00e9sum\u00e9 v1.txt", "bytes"));
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(*id, "F9");
  auto ask = fake.requests("files.getUploadURLExternal");
  ASSERT_EQ(ask.size(), 1u);
  EXPECT_EQ(ask[0].method, "GET");
  // The length is that of the content, 5 for "bytes". In the name, each accented letter is two
  // bytes in UTF-8, C3 A9, and is escaped byte by byte, while the space becomes "+".
  EXPECT_EQ(ask[0].query, "filename=r%C3%A9sum%C3%A9+v1.txt&length=5");
  auto sent = fake.requests("/upload/F9");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].body, "bytes");
  EXPECT_EQ(sent[0].headers.get("Content-Type"), "application/octet-stream");
  // The upload goes to an address taken from an answer, so the bot token must not be sent along
  // with it.
  EXPECT_FALSE(sent[0].headers.contains("Authorization"));
  auto done = fake.requests("files.completeUploadExternal");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].body,
            R"({"files":[{"id":"F9","title":"r)" "\u00e9" R"(sum)" "\u00e9"
            R"( v1.txt"}],"channel_id":"D1","initial_comment":"","thread_ts":"7.5"})");
}

TEST_F(SlackPosting, FileUploadRefusalsAndUncertainOutcomes) {
  // The optional members follow the order of the three steps. The first empty one marks where the
  // upload must stop, so a case also states which requests may not be made.
  struct Case {
    const char* name;
    std::string file_name;
    std::optional<std::string> upload_url;  // nullopt: files.getUploadURLExternal must not be asked
    std::optional<unsigned> upload_status;  // nullopt: nothing may be uploaded
    std::optional<std::string> completion;  // nullopt: no completion call
    Error error;
  };
  // Plain http is accepted for this address, which has the same origin as the configured API base.
  // The other http host in the table is refused.
  const std::string local = fake.url("/upload/x");
  // Names may not be empty or contain a slash, backslash or line feed, but a tab passes: "a\tb"
  // gets as far as the upload. Once the upload has been attempted, a 500 or a completion list
  // without F9 leaves the outcome unknown, whereas the recognised code "not_in_channel" is a
  // definite refusal.
  const Case cases[] = {
      {"empty name", "", std::nullopt, std::nullopt, std::nullopt, failed("Invalid file name")},
      {"slash", "a/b", std::nullopt, std::nullopt, std::nullopt, failed("Invalid file name")},
      {"backslash", "a\\b", std::nullopt, std::nullopt, std::nullopt, failed("Invalid file name")},
      {"line feed", "a\nb", std::nullopt, std::nullopt, std::nullopt, failed("Invalid file name")},
      {"other https host", "a", "https://evil.example:443/u", std::nullopt, std::nullopt, failed("Untrusted Slack upload URL")},
      {"file host on 8443", "a", "https://files.slack.com:8443/u", std::nullopt, std::nullopt, failed("Untrusted Slack upload URL")},
      {"file host over http", "a", "http://files.slack.com/u", std::nullopt, std::nullopt, failed("Untrusted Slack upload URL")},
      {"credentials", "a", "http://u:p@127.0.0.1:" + std::to_string(fake.port()) + "/upload/x", std::nullopt, std::nullopt,
       failed("Untrusted Slack upload URL")},
      {"fragment", "a", local + "#f", std::nullopt, std::nullopt, failed("Untrusted Slack upload URL")},
      {"unparsable", "a", "::", std::nullopt, std::nullopt, failed("Invalid Slack upload URL")},
      {"upload 500", "a\tb", local, 500u, std::nullopt, uncertain()},
      {"completion without the file", "a", local, 200u, R"({"ok":true,"files":[{"id":"F8"}]})", uncertain()},
      {"completion refused", "a", local, 200u, R"({"ok":false,"error":"not_in_channel"})", failed("Slack not_in_channel")},
  };
  // Running totals over the whole table, one for each step, because the server's record isn't
  // cleared between cases.
  std::size_t asks = 0, uploads = 0, completions = 0;
  for (const auto& c : cases) {
    // Answers are queued only for steps the case should reach. An answer that was queued but not
    // consumed would be left for a later case, so the queues have to match the expected calls.
    if (c.upload_url) {
      ++asks;
      fake.reply("files.getUploadURLExternal",
                 FakeSlack::json(200, R"({"ok":true,"file_id":"F9","upload_url":")" + *c.upload_url + R"("})"));
    }
    if (c.upload_status) {
      ++uploads;
      fake.reply("/upload/x", FakeSlack::json(*c.upload_status, ""));
    }
    if (c.completion) {
      ++completions;
      fake.reply("files.completeUploadExternal", FakeSlack::json(200, *c.completion));
    }
    auto id = run(upload(adapter, message(kDirect), c.file_name, "bytes"));
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error(), c.error) << c.name << ": " << id.error().debug();
    // The three counts are checked after each case, which catches both a step that ran after a
    // refusal and one that was skipped or repeated.
    EXPECT_EQ(fake.requests("files.getUploadURLExternal").size(), asks) << c.name;
    EXPECT_EQ(fake.requests("/upload/x").size(), uploads) << c.name;
    EXPECT_EQ(fake.requests("files.completeUploadExternal").size(), completions) << c.name;
  }
}

TEST_F(SlackPosting, DownloadLimitsAndUrls) {
  // The stated size is the one that came with the incoming message and may be absent. The limit is
  // the caller's, so the download has to hold to it whether or not a size was stated.
  struct Case {
    const char* name;
    std::optional<std::uint64_t> stated;
    std::uint64_t limit;
    std::optional<std::string> info;  // files.info answer; nullopt: not asked
    std::optional<base::net::ServerResponse> file;
    std::optional<std::string> bytes;  // success
    std::optional<Error> error;
  };
  const std::string url = fake.url("/files/F1");
  // Wraps the given members in an accepted answer for file F1. The case about another file writes
  // its answer out in full because it needs a different id.
  auto info = [&](std::string members) { return R"({"ok":true,"file":{"id":"F1",)" + members + "}}"; };
  auto body = [](std::string text, bool with_length) {
    base::net::Headers h;
    // Chunked transfer carries no total length, so an oversized body can be noticed only by
    // counting the bytes as they arrive.
    if (!with_length) h.add("Transfer-Encoding", "chunked");
    return base::net::ServerResponse{.status = 200, .reason = {}, .headers = h, .body = std::move(text)};
  };
  // The limit is enforced at three points: on the stated size before any request, on the length in
  // the response header, and on the bytes received. Ten bytes pass a limit of 10 and fail one of
  // 9. An empty "url_private_download" counts as absent and "url_private" is used. The stated size
  // needn't match the body: 10 was stated and "abc" is accepted. A redirect is refused, even to
  // the https file host.
  const Case cases[] = {
      {"stated too large", 10, 9, std::nullopt, std::nullopt, std::nullopt, failed("Slack file exceeds prompt limit")},
      {"length too large", std::nullopt, 9, info(R"("url_private_download":")" + url + "\""), body("0123456789", true),
       std::nullopt, failed("Slack file download refused or oversized")},
      {"counted too large", std::nullopt, 9, info(R"("url_private_download":")" + url + "\""), body("0123456789", false),
       std::nullopt, failed("Slack file exceeds prompt limit")},
      {"exactly the limit", std::nullopt, 10, info(R"("url_private_download":")" + url + "\""), body("0123456789", false),
       "0123456789", std::nullopt},
      {"url_private fallback", 10, 10, info(R"("url_private_download":"","url_private":")" + url + "\""), body("abc", true),
       "abc", std::nullopt},
      {"no url", std::nullopt, 10, info(R"("name":"x")"), std::nullopt, std::nullopt,
       failed("Slack response missing required identifier")},
      {"other file", std::nullopt, 10, R"({"ok":true,"file":{"id":"F2","url_private":")" + url + "\"}}", std::nullopt,
       std::nullopt, failed("Slack file identity mismatch")},
      {"untrusted host", std::nullopt, 10, info(R"("url_private":"https://evil.example/f")"), std::nullopt, std::nullopt,
       failed("Untrusted Slack file URL")},
      {"file host over http", std::nullopt, 10, info(R"("url_private":"http://files.slack.com/f")"), std::nullopt,
       std::nullopt, failed("Untrusted Slack file URL")},
      {"unparsable", std::nullopt, 10, info(R"("url_private":"nope")"), std::nullopt, std::nullopt,
       failed("Invalid Slack file URL")},
      {"redirect", std::nullopt, 10, info(R"("url_private":")" + url + "\""),
       FakeSlack::json(302, "", {{"Location", "https://files.slack.com/f"}}), std::nullopt,
       failed("Slack file download refused or oversized")},
      {"info refused", std::nullopt, 10, R"({"ok":false,"error":"file_not_found"})", std::nullopt, std::nullopt,
       failed("Slack API request failed")},
  };
  // Running totals again: a case that is refused on its stated size must raise neither, and one
  // refused on the file's id or address must raise only the first.
  std::size_t infos = 0, gets = 0;
  for (const auto& c : cases) {
    if (c.info) {
      ++infos;
      fake.reply("files.info", FakeSlack::json(200, *c.info));
    }
    if (c.file) {
      ++gets;
      fake.reply("/files/F1", *c.file);
    }
    // The id is what the lookup uses. It must match the id in the answer, so the entry that
    // returns F2 fails before a download starts.
    FileReference file{.id = "F1", .name = "a", .mime_type = "text/plain", .size = c.stated};
    auto got = run(download(adapter, file, c.limit));
    if (c.bytes) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name << ": " << got.error().debug();
    }
    // Checked after successes and failures alike, so a refused download that was tried a second
    // time would show up here.
    EXPECT_EQ(fake.requests("files.info").size(), infos) << c.name;
    EXPECT_EQ(fake.requests("/files/F1").size(), gets) << c.name;
  }
  auto fetched = fake.requests("/files/F1");
  ASSERT_FALSE(fetched.empty());
  // Unlike the upload, the download needs the bot token, as private file addresses require
  // authorisation.
  EXPECT_EQ(fetched.back().headers.get("Authorization"), "Bearer xoxb-token");
  // The lookup is a read with the file id as its one argument, so it appears in the query and not
  // in a body.
  EXPECT_EQ(fake.requests("files.info").back().query, "file=F1");
}
