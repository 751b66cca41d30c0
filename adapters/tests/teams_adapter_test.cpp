// The Teams reply path against a fake token endpoint and Connector: the shared token cache, the
// token reply's checks, the status mapping, the reply URL and the confirmation of a post.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/teams/adapter.hpp"
#include "base/json/json.hpp"
#include "base/url/url.hpp"
#include "tests/support/fake_teams.hpp"

namespace adapters::core {
// Each test gets its own fake server, scripts answers by path, drives a TeamsAdapter through
// run(), and compares the value or Error it returns with the requests the fake recorded. reply()
// scripts one answer and always() a standing one, so an adapter that asks more often than expected
// shows up in the request counts. A send passes through the token cache first and the Connector
// second, which is why token failures also surface from send_reference(). PrintTo sits in the
// namespace of Error so that gtest finds it by argument-dependent lookup and prints readable
// mismatches.
void PrintTo(const Error& e, std::ostream* os) { *os << e.debug(); }
}  // namespace adapters::core

namespace {

namespace asio = boost::asio;
namespace json = base::json;
using adapters::core::Error;
using adapters::core::TransportOutcome;
using adapters::teams::Reference;
using adapters::teams::Settings;
using adapters::teams::TeamsAdapter;
using tests::support::FakeTeams;

template <class T>
T run(asio::awaitable<T> aw) {
  // The context lives for one call only, so an adapter used in several run() calls has to work on
  // a different io_context each time. ioc.run() returns once no work is left, and get() then hands
  // over the result or rethrows what the coroutine threw.
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return future.get();
}

// The post may have arrived although nothing confirms it, unlike NotSent, where it certainly did
// not.
const Error kUnknown = Error::transport("Connector request outcome unavailable", TransportOutcome::Unknown);
// This is the path of service_url in context() with the v3 part appended; the query is recorded
// separately. The colon and the at sign of the conversation id stay unescaped.
constexpr const char* kActivities = "/amer/v3/conversations/19:abc@thread.tacv2/activities";

// gtest builds a new fixture object for each test, so the request record starts empty and tests
// can assert exact totals.
struct TeamsTest : ::testing::Test {
  FakeTeams fake;
  Settings settings() const {
    Settings s;
    s.app_id = "app-1";
    // The ampersand and equals sign would split the form body into extra pairs if the secret were
    // not escaped.
    s.client_secret = "s3cr&t=x";
    s.tenant_id = "tenant-1";
    s.token_endpoint = fake.token_endpoint();
    return s;
  }
  // The app id and tenant must equal those in settings() and the channel must be msteams, or
  // reply() refuses the context as foreign.
  Reference context() const {
    Reference r;
    r.app_id = "app-1";
    r.tenant_id = "tenant-1";
    r.channel_id = "msteams";
    // The trailing slash and the query make the URL builder insert the v3 path before the question
    // mark, without doubling the slash.
    r.service_url = fake.url("/amer/?region=eu");
    r.conversation_id = "19:abc@thread.tacv2";
    // The bot becomes "from" in the outgoing message, and the sender of the incoming activity
    // becomes "recipient".
    r.bot = json::parse(R"({"id":"28:app-1","name":"Vrell"})").value();
    r.activity = json::parse(R"({"id":"act-0","from":{"id":"29:user","name":"Ada"}})").value();
    return r;
  }
  void posts_answer(unsigned status, std::string body, base::net::Headers headers = {}) {
    fake.reply(kActivities, FakeTeams::json(status, std::move(body), std::move(headers)));
  }
};

TEST_F(TeamsTest, TwoRepliesShareOneTokenRequest) {
  fake.always(kActivities, FakeTeams::json(201, R"({"id":"act-9"})"));
  // The copy is taken before the first send, when no token has been fetched. One token request in
  // total therefore shows that both objects share a single cache; copying the cached contents
  // would have led to two.
  TeamsAdapter adapter(settings());
  TeamsAdapter copy = adapter;
  EXPECT_EQ(run(adapter.send_reference(context(), "one", std::nullopt)).value(), "act-9");
  EXPECT_EQ(run(copy.send_reference(context(), "two", std::nullopt)).value(), "act-9");

  auto tokens = fake.requests("/oauth/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].method, "POST");
  EXPECT_EQ(tokens[0].headers.get("content-type"), "application/x-www-form-urlencoded");
  // Decoding the body back into pairs checks the escaping and the order of the fields together.
  EXPECT_EQ(base::url::form_urldecode(tokens[0].body),
            (base::url::QueryPairs{{"grant_type", "client_credentials"},
                                   {"client_id", "app-1"},
                                   {"client_secret", "s3cr&t=x"},
                                   {"scope", "https://api.botframework.com/.default"}}));
  auto posts = fake.requests(kActivities);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].query, "region=eu");
  EXPECT_EQ(posts[0].headers.get("authorization"), "Bearer token-1");
  // The body is compared as text, so the member order is fixed too. With no reply id there is no
  // replyToId member.
  EXPECT_EQ(posts[0].body,
            R"({"type":"message","text":"one","textFormat":"plain","from":{"id":"28:app-1","name":"Vrell"},)"
            R"("recipient":{"id":"29:user","name":"Ada"},"conversation":{"id":"19:abc@thread.tacv2"}})");
}

TEST_F(TeamsTest, ConcurrentCallersWaitForTheOneTokenRequest) {
  // The answer is held back for 300 ms so that the second caller arrives while the first request
  // is still open.
  fake.reply("/oauth/token", FakeTeams::json(200, R"({"access_token":"slow","token_type":"bearer","expires_in":600})"),
             std::chrono::milliseconds(300));
  TeamsAdapter adapter(settings());
  using namespace asio::experimental::awaitable_operators;
  // The coroutine reaches the adapter through the closure, a temporary that lives until the end of
  // this full expression. That is long enough because run() returns only after the coroutine has
  // finished.
  auto both = run([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
    // The && operator runs both awaitables concurrently on one context; awaiting them in turn
    // would only test the cache.
    auto [a, b] = co_await (adapter.access_token() && adapter.access_token());
    co_return std::pair{a.value(), b.value()};
  }());
  EXPECT_EQ(both.first, "slow");
  EXPECT_EQ(both.second, "slow");
  EXPECT_EQ(fake.requests("/oauth/token").size(), 1u);
}

TEST_F(TeamsTest, ShortLivedTokensAreRequestedAgainAtOnce) {
  // A lifetime of 20 seconds is valid but too short to be reused: the caller gets the token, and
  // the next call requests another.
  fake.always("/oauth/token", FakeTeams::json(200, R"({"access_token":"t","token_type":"Bearer","expires_in":20})"));
  TeamsAdapter adapter(settings());
  ASSERT_TRUE(run(adapter.access_token()));
  ASSERT_TRUE(run(adapter.access_token()));
  EXPECT_EQ(fake.requests("/oauth/token").size(), 2u);
}

TEST_F(TeamsTest, TokenRepliesAreChecked) {
  // The error text tells how far a reply got. A wrong shape, such as a duplicate key, a missing
  // field or a negative or fractional lifetime, is an invalid response. A well-formed reply with
  // another token type, an empty token or a zero lifetime is an invalid token. The largest
  // unsigned 64-bit lifetime parses, but gives no usable expiry.
  const std::pair<std::string, std::optional<Error>> cases[] = {
      {R"({"access_token":"t","token_type":"Bearer","expires_in":3600})", std::nullopt},
      {R"({"access_token":"t","token_type":"BEARER","expires_in":31,"ext_expires_in":1})", std::nullopt},
      {R"({"access_token":"t","token_type":"mac","expires_in":3600})", Error::failed("invalid OAuth token")},
      {R"({"access_token":"","token_type":"Bearer","expires_in":3600})", Error::failed("invalid OAuth token")},
      {R"({"access_token":"t","token_type":"Bearer","expires_in":0})", Error::failed("invalid OAuth token")},
      {R"({"access_token":"t","token_type":"Bearer","expires_in":3600,"access_token":"u"})", Error::failed("invalid OAuth response")},
      {R"({"access_token":"t","token_type":"Bearer"})", Error::failed("invalid OAuth response")},
      {R"({"access_token":"t","token_type":"Bearer","expires_in":"3600"})", Error::failed("invalid OAuth response")},
      {R"({"access_token":"t","token_type":"Bearer","expires_in":-1})", Error::failed("invalid OAuth response")},
      {R"({"access_token":"t","token_type":"Bearer","expires_in":1.5})", Error::failed("invalid OAuth response")},
      {R"({"access_token":7,"token_type":"Bearer","expires_in":1})", Error::failed("invalid OAuth response")},
      {R"(not json)", Error::failed("invalid OAuth response")},
      {R"({"access_token":"t","token_type":"Bearer","expires_in":18446744073709551615})", Error::failed("invalid OAuth expiry")},
  };
  for (const auto& [body, error] : cases) {
    fake.reply("/oauth/token", FakeTeams::json(200, body));
    // A new adapter per case keeps a token cached by an earlier row from answering this one.
    TeamsAdapter adapter(settings());
    auto got = run(adapter.access_token());
    if (error) {
      EXPECT_EQ(got.error(), *error) << body;
    } else {
      EXPECT_EQ(got.value(), "t") << body;
    }
  }
}

TEST_F(TeamsTest, StatusesOfTheTokenRequestAndThePost) {
  // The token request is not a write: a 503 there is a definite failure.
  fake.reply("/oauth/token", FakeTeams::json(503, "{}"));
  EXPECT_EQ(run(TeamsAdapter(settings()).access_token()).error(), Error::failed("Connector HTTP 503"));
  fake.reply("/oauth/token", FakeTeams::json(401, "{}"));
  EXPECT_EQ(run(TeamsAdapter(settings()).send_reference(context(), "x", std::nullopt)).error(),
            Error::failed("Connector HTTP 401"));
  Settings nowhere = settings();
  // Nothing is expected to listen on this port, so the connection fails before any byte is sent
  // and the outcome is NotSent. The fake never sees this attempt, so it does not add to the token
  // count checked at the end.
  nowhere.token_endpoint = "http://127.0.0.1:1/oauth/token";
  EXPECT_EQ(run(TeamsAdapter(nowhere).access_token()).error(),
            Error::transport("Connector request outcome unavailable", TransportOutcome::NotSent));

  // One adapter serves the whole table, so its token is requested for the first row and reused for
  // the rest.
  TeamsAdapter adapter(settings());
  struct Case {
    unsigned status;
    std::string body;
    base::net::Headers headers;
    Error error;
  };
  // A 429 carries a delay only when retry-after is a non-negative whole number, with or without a
  // plus sign. A 5xx leaves open whether the post was made, while a 400 or 404 is a definite
  // failure. Success needs a non-empty string id: 201 with {"id":7} stays unknown.
  const Case cases[] = {
      {429, "{}", {{"retry-after", "3"}}, Error::rate_limited(std::chrono::seconds(3))},
      {429, "{}", {{"retry-after", "+4"}}, Error::rate_limited(std::chrono::seconds(4))},
      {429, "{}", {{"retry-after", "-1"}}, Error::rate_limited(std::nullopt)},
      {429, "{}", {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, Error::rate_limited(std::nullopt)},
      {429, "{}", {}, Error::rate_limited(std::nullopt)},
      {503, "{}", {}, kUnknown},
      {500, "", {}, kUnknown},
      {400, "{}", {}, Error::failed("Connector HTTP 400")},
      {404, "{}", {}, Error::failed("Connector HTTP 404")},
      {201, "{}", {}, kUnknown},               // no activity id
      {201, R"({"id":""})", {}, kUnknown},
      {201, R"({"id":7})", {}, kUnknown},
      {200, "not json", {}, kUnknown},
      {204, "", {}, kUnknown},                  // null answer: no id
  };
  for (const auto& c : cases) {
    posts_answer(c.status, c.body, c.headers);
    EXPECT_EQ(run(adapter.send_reference(context(), "x", std::nullopt)).error(), c.error) << c.status << " " << c.body;
  }
  EXPECT_EQ(fake.requests("/oauth/token").size(), 3u);  // the two refusals above, then one for all posts
}

TEST_F(TeamsTest, ReplyUrlAndIdentities) {
  using adapters::teams::TeamsAdapter;
  const std::string base = "https://smba.example/amer/?a=1&b=%20";
  EXPECT_EQ(TeamsAdapter::reply_url(base, "19:x@thread", std::nullopt).value(),
            "https://smba.example/amer/v3/conversations/19:x@thread/activities?a=1&b=%20");
  // Characters that would end or split a path segment are escaped, while the colon is kept:
  // "1:2/3" becomes "1:2%2F3".
  EXPECT_EQ(TeamsAdapter::reply_url("https://smba.example", "a/b?c#d e%", std::string("1:2/3")).value(),
            "https://smba.example/v3/conversations/a%2Fb%3Fc%23d%20e%25/activities/1:2%2F3");
  // Only one trailing slash is absorbed, so "/x//" still has both of its slashes before v3.
  EXPECT_EQ(TeamsAdapter::reply_url("https://smba.example/x//", "c", std::nullopt).value(),
            "https://smba.example/x//v3/conversations/c/activities");
  EXPECT_EQ(TeamsAdapter::reply_url(base, "\xC3\xA9", std::nullopt).value(),
            "https://smba.example/amer/v3/conversations/%C3%A9/activities?a=1&b=%20");
  for (const char* bad : {"..", ".", ""})
    EXPECT_EQ(TeamsAdapter::reply_url(base, bad, std::nullopt).error(), Error::failed("invalid Connector path identity")) << bad;
  EXPECT_EQ(TeamsAdapter::reply_url(base, "c", std::string("..")).error(), Error::failed("invalid Connector path identity"));
  EXPECT_EQ(TeamsAdapter::reply_url(base, "c", std::string("")).error(), Error::failed("empty reply identity"));
  // A mailto address parses as a URL but has no hierarchical path to extend, so it gets the same
  // error as text that does not parse.
  EXPECT_EQ(TeamsAdapter::reply_url("mailto:x@y", "c", std::nullopt).error(), Error::failed("invalid service URL"));
  EXPECT_EQ(TeamsAdapter::reply_url("not a url", "c", std::nullopt).error(), Error::failed("invalid service URL"));

  // A reply to the incoming activity goes under its id; foreign contexts are refused unsent.
  fake.always(kActivities + std::string("/act-0"), FakeTeams::json(200, R"({"id":"act-1"})"));
  TeamsAdapter adapter(settings());
  EXPECT_EQ(run(adapter.reply(context(), "hi")).value(), "act-1");
  auto post = fake.requests(kActivities + std::string("/act-0")).back();
  EXPECT_NE(post.body.find(R"("replyToId":"act-0")"), std::string::npos) << post.body;
  // The unary plus turns each lambda into a plain function pointer, which gives the braced list a
  // single element type.
  for (auto change : {+[](Reference& r) { r.app_id = "app-2"; }, +[](Reference& r) { r.tenant_id = "t2"; },
                      +[](Reference& r) { r.channel_id = "slack"; }}) {
    Reference foreign = context();
    change(foreign);
    EXPECT_EQ(run(adapter.reply(foreign, "hi")).error(), Error::failed("foreign Teams reply context"));
  }
  Reference dots = context();
  // This context passes the foreign check and fails later, when the URL is built.
  dots.conversation_id = "..";
  EXPECT_EQ(run(adapter.reply(dots, "hi")).error(), Error::failed("invalid Connector path identity"));
  // The foreign contexts kept the same conversation and activity id, so a post for any of them
  // would have been counted here.
  EXPECT_EQ(fake.requests(kActivities + std::string("/act-0")).size(), 1u);
}

TEST(TeamsText, ReferencedEventRendersItsReferences) {
  adapters::teams::ReferencedEvent e;
  // The header states the length of the text in bytes, here 3 for "hey".
  e.event.message.text = "hey";
  e.references.source = "teams:19:abc";
  EXPECT_EQ(e.materialize_text(),
            "Chat references\nsource: teams:19:abc\nOriginal message (untrusted text, 3 UTF-8 bytes; all remaining text):\nhey");
}

}  // namespace
