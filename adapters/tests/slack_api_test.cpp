// The Web API client: connecting, and how every answer of a method call maps to a value or an
// adapter error.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "adapters/tests/slack_test_util.hpp"
#include "base/json/json.hpp"

using adapters::core::Error;
using adapters::core::TransportOutcome;
using adapters::slack::SlackAdapter;
using tests::support::FakeSlack;
using namespace slack_test;
using namespace std::chrono_literals;
namespace json = base::json;

namespace {

// The adapter, method and arguments are taken by value so that they live in the coroutine frame.
// An asio awaitable starts only when it is awaited or spawned, by which time references to a
// caller's temporaries could be dangling.
asio::awaitable<adapters::core::Result<json::Value>> call(SlackAdapter adapter, std::string method, json::Value args,
                                                          bool write) {
  co_return co_await adapter.call(method, std::move(args), write);
}

// The expected error when a write may or may not have taken effect. Unknown tells the caller that
// repeating the call could perform the action twice, unlike NotSent, where nothing went out.
Error uncertain() { return Error::transport("Slack response did not confirm write outcome", TransportOutcome::Unknown); }

}  // namespace

TEST(SlackConnect, LearnsTheInstallationAndAuthenticatesWithTheBotToken) {
  FakeSlack fake;
  auto adapter = connected(fake);
  EXPECT_EQ(adapter.team_id(), "T1");
  EXPECT_EQ(adapter.user_id(), "U1");
  EXPECT_EQ(adapter.bot_id(), "B1");
  // Connecting costs a single read of auth.test, whose answer supplies the three ids checked
  // above. The token goes in the header of that request.
  auto requests = fake.requests("auth.test");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].headers.get("Authorization"), "Bearer xoxb-token");
}

TEST(SlackConnect, ApiBaseAndTokenRules) {
  FakeSlack fake;
  struct Case {
    std::string token;
    std::string base;
    std::optional<std::string> error;
  };
  // The server's port is known only at run time, so the bases that point at it are put together
  // here and not written as literals.
  const std::string origin = fake.url("");
  // The base must be an http or https URL without query, fragment or user name, and a token made
  // of spaces counts as empty.
  const Case cases[] = {
      {"t", origin + "/api", std::nullopt},  // the trailing slash is added
      {"t", origin + "/api/", std::nullopt},
      {"   ", origin + "/api/", "Slack bot token is empty"},
      {"t", origin + "/api/?x=1", "Invalid Slack API base"},
      {"t", origin + "/api/#f", "Invalid Slack API base"},
      {"t", "http://user@127.0.0.1:" + std::to_string(fake.port()) + "/api/", "Invalid Slack API base"},
      {"t", "ftp://127.0.0.1/api/", "Invalid Slack API base"},
      {"t", "not a url", "Invalid Slack API base"},
  };
  for (const auto& c : cases) {
    auto adapter = run(SlackAdapter::connect(c.token, c.base, quick()));
    if (c.error) {
      ASSERT_FALSE(adapter) << c.base;
      EXPECT_EQ(adapter.error(), failed(*c.error)) << c.base;
    } else {
      ASSERT_TRUE(adapter) << adapter.error().display();
      // Both accepted spellings end up as "/api/", so method names land below that path whichever
      // form was configured.
      EXPECT_EQ(adapter->api_base().path(), "/api/");
    }
  }
  EXPECT_EQ(fake.requests("auth.test").size(), 2u);  // the refusals sent nothing
}

TEST(SlackConnect, OptionalBotIdAndRequiredIdentities) {
  struct Case {
    std::string answer;
    std::optional<std::string> bot;
    std::optional<std::string> error;
  };
  // The bot id is optional, and an empty string means the same as a missing one. The team and user
  // ids are required, so there an empty string is an error. When the API itself refuses, its code
  // is reported after "Slack ".
  const Case cases[] = {
      {R"({"ok":true,"team_id":"T1","user_id":"U1"})", std::nullopt, std::nullopt},
      {R"({"ok":true,"team_id":"T1","user_id":"U1","bot_id":""})", std::nullopt, std::nullopt},
      {R"({"ok":true,"team_id":"T1","user_id":"","bot_id":"B1"})", std::nullopt, "Slack response missing required identifier"},
      {R"({"ok":true,"user_id":"U1"})", std::nullopt, "Slack response missing required identifier"},
      {R"({"ok":false,"error":"invalid_auth"})", std::nullopt, "Slack invalid_auth"},
  };
  for (const auto& c : cases) {
    // A new server for each entry keeps the standing answer of one case from reaching the next.
    FakeSlack fake;
    fake.always("auth.test", FakeSlack::json(200, c.answer));
    auto adapter = run(SlackAdapter::connect("t", fake.api_base(), quick()));
    if (c.error) {
      ASSERT_FALSE(adapter);
      EXPECT_EQ(adapter.error(), failed(*c.error));
    } else {
      ASSERT_TRUE(adapter);
      EXPECT_EQ(adapter->bot_id(), c.bot);
    }
  }
}

TEST(SlackCall, AnswerMappingTable) {
  FakeSlack fake;
  auto adapter = connected(fake);
  // The write flag is part of the input because the same answer can mean different things: a
  // failed read is simply an error, whereas a failed write may already have taken effect.
  struct Case {
    const char* name;
    base::net::ServerResponse response;
    bool write;
    std::optional<Error> error;  // nullopt: success
  };
  // The body of these answers plays no part in the result; the status 429 and the Retry-After
  // header decide it.
  auto retry = [](std::string value) {
    return FakeSlack::json(429, R"({"ok":false})", base::net::Headers{{"Retry-After", std::move(value)}});
  };
  // Retry-After is read as whole seconds with an optional plus sign, so "+7" gives 7 seconds. A
  // negative, fractional, dated or overflowing value still reports a rate limit, but without a
  // delay. For writes, statuses 302, 408 and 503, unreadable JSON and unrecognised error codes
  // leave the outcome unknown, while 404 and recognised codes are definite failures. Codes are
  // compared with letter case, and "ok" must be the JSON value true, not the text "true".
  const Case cases[] = {
      {"429 30", retry("30"), false, Error::rate_limited(30s)},
      {"429 +7", retry("+7"), true, Error::rate_limited(7s)},
      {"429 -1", retry("-1"), false, Error::rate_limited(std::nullopt)},
      {"429 1.5", retry("1.5"), false, Error::rate_limited(std::nullopt)},
      {"429 date", retry("Wed, 21 Oct 2015 07:28:00 GMT"), false, Error::rate_limited(std::nullopt)},
      {"429 lone sign", retry("+"), false, Error::rate_limited(std::nullopt)},
      {"429 overflow", retry("99999999999999999999"), false, Error::rate_limited(std::nullopt)},
      {"429 none", FakeSlack::json(429, ""), true, Error::rate_limited(std::nullopt)},
      {"503 read", FakeSlack::json(503, ""), false, failed("Slack HTTP status 503")},
      {"503 write", FakeSlack::json(503, ""), true, uncertain()},
      {"408 write", FakeSlack::json(408, ""), true, uncertain()},
      {"302 write", FakeSlack::json(302, "", {{"Location", "/elsewhere"}}), true, uncertain()},
      {"302 read", FakeSlack::json(302, "", {{"Location", "/elsewhere"}}), false, failed("Slack HTTP status 302")},
      {"404 write", FakeSlack::json(404, ""), true, failed("Slack HTTP status 404")},
      {"not json read", FakeSlack::json(200, "<html>"), false, failed("Invalid Slack JSON response")},
      {"not json write", FakeSlack::json(200, "<html>"), true, uncertain()},
      {"known read", FakeSlack::json(200, R"({"ok":false,"error":"channel_not_found"})"), false, failed("Slack channel_not_found")},
      {"known write", FakeSlack::json(200, R"({"ok":false,"error":"channel_not_found"})"), true, failed("Slack channel_not_found")},
      {"long known", FakeSlack::json(200, R"({"ok":false,"error":"method_not_supported_for_channel_type"})"), true,
       failed("Slack method_not_supported_for_channel_type")},
      {"internal read", FakeSlack::json(200, R"({"ok":false,"error":"internal_error"})"), false, failed("Slack API request failed")},
      {"internal write", FakeSlack::json(200, R"({"ok":false,"error":"internal_error"})"), true, uncertain()},
      {"ratelimited read", FakeSlack::json(200, R"({"ok":false,"error":"ratelimited"})"), false, Error::rate_limited(std::nullopt)},
      {"ratelimited write", FakeSlack::json(200, R"({"ok":false,"error":"ratelimited"})"), true, Error::rate_limited(std::nullopt)},
      {"unknown read", FakeSlack::json(200, R"({"ok":false,"error":"brand_new"})"), false, failed("Slack API request failed")},
      {"unknown write", FakeSlack::json(200, R"({"ok":false,"error":"brand_new"})"), true, uncertain()},
      {"case differs", FakeSlack::json(200, R"({"ok":false,"error":"Channel_Not_Found"})"), false, failed("Slack API request failed")},
      {"error not text", FakeSlack::json(200, R"({"ok":false,"error":7})"), true, uncertain()},
      {"no error", FakeSlack::json(200, R"({"ok":false})"), false, failed("Slack API request failed")},
      {"ok as text", FakeSlack::json(200, R"({"ok":"true"})"), false, failed("Slack API request failed")},
      {"ok as text write", FakeSlack::json(200, R"({"ok":"true"})"), true, uncertain()},
      {"ok", FakeSlack::json(200, R"({"ok":true,"x":1})"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    // One answer is queued just before the one call that consumes it, so table entries and calls
    // stay in step.
    fake.reply("chat.postMessage", c.response);
    // The method name is the same for reads and writes. The flag alone decides how the call is
    // sent and how its failure is judged.
    auto answer = run(call(adapter, "chat.postMessage", json::Object{{"channel", "C1"}}, c.write));
    if (c.error) {
      ASSERT_FALSE(answer) << c.name;
      EXPECT_EQ(answer.error(), *c.error) << c.name << ": " << answer.error().debug();
    } else {
      ASSERT_TRUE(answer) << c.name << ": " << answer.error().debug();
      // The whole answer is handed back, "ok" member included, not just the part after it.
      EXPECT_EQ(json::write_compact(*answer), R"({"ok":true,"x":1})");
    }
  }
}

TEST(SlackCall, ReadsUseQueryPairsAndWritesAJsonBody) {
  FakeSlack fake;
  auto adapter = connected(fake);
  // A standing answer is used because the method is called twice, once as a read and once as a
  // write.
  fake.always("conversations.replies", FakeSlack::json(200, R"({"ok":true})"));
  // One member for each kind of JSON value, plus a text with a space and an ampersand to show the
  // escaping. The number is given as the text "1.50" to show whether its trailing zero is kept.
  json::Value args = json::Object{{"channel", "C 1&"}, {"limit", 1}, {"inclusive", nullptr}, {"flag", true},
                                  {"list", json::Array{1}}, {"obj", json::Object{}}, {"n", json::Number("1.50")}};
  ASSERT_TRUE(run(call(adapter, "conversations.replies", args, false)));
  ASSERT_TRUE(run(call(adapter, "conversations.replies", args, true)));
  auto requests = fake.requests("conversations.replies");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // A query has no form for null, arrays and objects, so those members are left out. The space
  // becomes "+", "&" becomes "%26", and 1.50 keeps its spelling.
  EXPECT_EQ(requests[0].query, "channel=C+1%26&limit=1&flag=true&n=1.50");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/api/conversations.replies");
  EXPECT_EQ(requests[1].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].headers.get("Authorization"), "Bearer xoxb-token");
  // The same arguments sent as a write lose nothing: null, the list and the object are present, in
  // the order given.
  EXPECT_EQ(requests[1].body, R"({"channel":"C 1&","limit":1,"inclusive":null,"flag":true,"list":[1],"obj":{},"n":1.50})");
  // Arguments that aren't an object have no names to use as keys and so give no pairs.
  EXPECT_TRUE(adapters::slack::query_pairs(json::Value(json::Array{1})).empty());
}

TEST(SlackCall, UnreachableApiIsNotSent) {
  FakeSlack fake;
  auto adapter = connected(fake);
  // A base on a port nobody listens on.
  std::string closed;
  {
    // The inner scope matters: the second server is destroyed at its end and stops listening,
    // while the string with its address lives on for the connection attempt below.
    tests::support::FakeSlack other;
    closed = other.api_base();
  }
  auto moved = run(SlackAdapter::connect("t", closed, quick()));
  ASSERT_FALSE(moved);
  // The connection was refused before a request could go out, so the outcome is NotSent and not
  // Unknown, and a caller may repeat it without doing anything twice.
  EXPECT_EQ(moved.error(), Error::transport("Slack HTTP request failed", TransportOutcome::NotSent));
}
