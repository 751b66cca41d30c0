// The backend client against a fake backend on 127.0.0.1: request shape, status and decoding
// texts, redirects, the whole-request limit, and the HTTP trace file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json/json.hpp"
#include "tests/support/server.hpp"
#include "sdk/client/client.hpp"
#include "sdk/tests/support/temp_dir.hpp"

namespace sdk::client {
namespace {

namespace asio = boost::asio;
using base::net::ServerRequest;
using base::net::ServerResponse;
using sdk::testing::mode_of;
using sdk::testing::read_file;
using sdk::testing::TempDir;

// What the fake backend saw, and what it answers next.
struct Backend {
  // Guards both fields below: the test changes and reads them through set() and seen() while the
  // server runs answer().
  std::mutex mutex;
  // Requests in arrival order. Nothing clears the list, so counts grow over a whole test, as in
  // CreateApiKey, where three calls reach 3.
  std::vector<ServerRequest> requests;
  // Tests that call no set() rely on this default: a 200 with an empty JSON object, which
  // list_deployments accepts.
  ServerResponse answer{.status = 200, .reason = {}, .headers = {{"Content-Type", "application/json"}}, .body = "{}"};

  // Replaces the whole answer, so headers from an earlier set() do not carry over to the next
  // response.
  void set(unsigned status, std::string body, base::net::Headers headers = {{"Content-Type", "application/json"}}) {
    std::lock_guard lock(mutex);
    answer = ServerResponse{status, {}, std::move(headers), std::move(body)};
  }
  // Returns a copy made under the lock, so a test can index into it while the server may still be
  // appending.
  std::vector<ServerRequest> seen() {
    std::lock_guard lock(mutex);
    return requests;
  }
};

// Both parameters are taken by value, so the coroutine frame owns them for as long as it runs. The
// lock is held to the end, which works because nothing here suspends; a co_await added below it
// would keep the mutex locked across the suspension.
asio::awaitable<ServerResponse> answer(std::shared_ptr<Backend> backend, ServerRequest request) {
  std::lock_guard lock(backend->mutex);
  backend->requests.push_back(request);
  co_return backend->answer;
}

// Stands for a backend that accepts a request and gives no answer within a test's lifetime. If the
// wait is cancelled, use_awaitable throws, so the empty response is not sent in that case either.
asio::awaitable<ServerResponse> never(ServerRequest) {
  // The timer runs on the coroutine's own executor, so waiting suspends this handler without
  // blocking a server thread.
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  co_await timer.async_wait(asio::use_awaitable);
  co_return ServerResponse{};
}

// googletest builds a new fixture for each test, so request and connection counts start at zero
// and no answer leaks from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : backend_(std::make_shared<Backend>()) {
    // The lambda holds its own reference to the backend. It is not a coroutine itself: it hands
    // copies to answer(), whose frame keeps them, so nothing depends on the lambda outliving the
    // call.
    auto handler = [backend = backend_](ServerRequest r) { return answer(backend, std::move(r)); };
    server_.route("*", "/agents/deployments", handler);
    server_.route("*", "/api/keys", handler);
    // The target of the redirect test. It records like the other routes, so a client that followed
    // the redirect would show up as a second request.
    server_.route("*", "/elsewhere", handler);
    // Sits under its own base path, so a client gets here when its agents base is /slow/agents, as
    // in WholeRequestLimit.
    server_.route("GET", "/slow/agents/deployments", [](ServerRequest r) { return never(std::move(r)); });
  }

  // The base must be a URL that parses, because the result is dereferenced at once. The timeout
  // stays unset; a test that needs one sets it on the returned value.
  config::ClientConfig config(std::string base, std::optional<std::string> trace = std::nullopt) {
    return config::ClientConfig{*base::url::Url::parse(base), std::move(trace), std::nullopt,
                                config::SecretString("sk-secret")};
  }

  // The agents base is the server root plus base_path, while the product base is the bare root.
  // Both lead to the same fake server, so one backend sees the calls made through either.
  QuellanClient client(std::optional<std::string> trace = std::nullopt, std::string base_path = "/agents") {
    auto c = QuellanClient::new_with_product_api_base(config(server_.url() + base_path, std::move(trace)),
                                                      *base::url::Url::parse(server_.url()));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  std::shared_ptr<Backend> backend_;
  // Declared after backend_, so it is destroyed first, while the fixture still holds the backend
  // its handlers use.
  base::net::Server server_;
};

// Splits the file at newlines and parses each piece by itself, so a record torn by another writer
// appears as a parse failure with its text. A failed piece is also left out of the result, which
// makes the count checked by the caller fall short. An empty file gives an empty list.
std::vector<base::json::Value> trace_records(const std::filesystem::path& path) {
  std::vector<base::json::Value> out;
  std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    auto v = base::json::parse(std::string_view(text).substr(start, nl - start));
    EXPECT_TRUE(v.has_value()) << text.substr(start, nl - start);
    if (v) out.push_back(std::move(*v));
    start = nl + 1;
  }
  return out;
}

TEST(ClientEndpoint, JoinsWithOneSlash) {
  // Both sides bring a slash and one remains; in the next case just the base has one.
  EXPECT_EQ(endpoint("https://h/agents/", "/deployments"), "https://h/agents/deployments");
  EXPECT_EQ(endpoint("https://h/", "api/keys"), "https://h/api/keys");
  EXPECT_EQ(endpoint("https://h//", "//x?y=1"), "https://h/x?y=1");
}

TEST_F(ClientTest, ListsDeploymentsWithBearerAndNoQuery) {
  // The item carries just an id and a runtime, so this also shows that such a short item decodes.
  backend_->set(200, R"({"items":[{"id":"d1","runtime":"codex"}],"running_agents":1})");
  auto capacity = client().list_deployments({});
  ASSERT_TRUE(capacity.has_value()) << capacity.error().display();
  EXPECT_EQ(capacity->items.at(0).id, "d1");
  EXPECT_EQ(capacity->running_agents, 1u);
  auto seen = backend_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The whole target is compared, so even a bare "?" added for the empty argument would fail here.
  EXPECT_EQ(seen[0].target, "/agents/deployments");
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer sk-secret");
}

TEST_F(ClientTest, AgentsBaseIsNormalisedAgain) {
  // A base that is not yet normalised gains /agents, and a trailing slash does not double up.
  auto c = QuellanClient::new_with_product_api_base(config(server_.url() + "/"), *base::url::Url::parse(server_.url()));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->agents_api_base().href(), server_.url() + "/agents");
  ASSERT_TRUE(c->list_deployments({}).has_value());
  EXPECT_EQ(backend_->seen().at(0).target, "/agents/deployments");
}

TEST_F(ClientTest, StatusAndDecodeTexts) {
  const std::string html = "<!DOCTYPE html><html><head><title>" + std::string(200, 'x') + "</title></head></html>";
  struct Case {
    unsigned status;
    std::string body;
    std::string display;
  };
  // The status is judged before the body: the 401 carries a body that would decode, yet the status
  // text wins. For "[1,2]" the complaint is about the integer 1, because an array is read by
  // position and its first element is taken for the items list. Object fields are listed in the
  // order they arrived, "b, items, a", not sorted.
  const Case cases[] = {
      {401, R"({"items":[]})", "Quellan returned HTTP 401 Unauthorized"},
      {599, "", "Quellan returned HTTP 599 <unknown status code>"},
      {302, "", "Quellan returned HTTP 302 Found"},
      {200, "[1,2]",
       "Quellan returned an invalid response: invalid type: integer `1`, expected a sequence; response was array of 2 "
       "items"},
      {200, R"({"b":1,"items":5,"a":2})",
       "Quellan returned an invalid response: invalid type: integer `5`, expected a sequence; response was object with "
       "fields [b, items, a]"},
      {200, "null", "Quellan returned an invalid response: invalid type: null, expected struct AgentCapacity; response was JSON null"},
      {200, "\"x\"", "Quellan returned an invalid response: invalid type: string \"x\", expected struct AgentCapacity; response was JSON string"},
      {200, "4", "Quellan returned an invalid response: invalid type: integer `4`, expected struct AgentCapacity; response was JSON number"},
      {200, "true", "Quellan returned an invalid response: invalid type: boolean `true`, expected struct AgentCapacity; response was JSON boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // No headers are passed, so each case is served as application/json, and what differs is the
    // status and the body.
    backend_->set(c.status, c.body);
    auto r = client().list_deployments({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.display);
  }
}

TEST_F(ClientTest, BodyThatIsNotJsonShowsItsFirst160Characters) {
  // Multi-byte characters count as one each.
  const std::string html = "<!DOCTYPE html><p>\xc3\xa9t\xc3\xa9</p>" + std::string(300, 'x');
  // Status 200 gets the response past the status check, so the failure comes from decoding the
  // body.
  backend_->set(200, html, {{"Content-Type", "text/html"}});
  auto r = client().list_deployments({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, QuellanError::Kind::InvalidResponse);
  const std::string display = r.error().display();
  // The start and the end of the text are pinned, while the parser's own wording between them is
  // left open.
  EXPECT_TRUE(display.starts_with("Quellan returned an invalid response: ")) << display;
  // The markup before the run of x is 25 characters in 27 bytes, so 135 more x reach 160
  // characters: 27 + 135 = 162 bytes.
  const std::string prefix = html.substr(0, 162);  // 160 characters, two of them two bytes long
  EXPECT_TRUE(display.ends_with("; body starts with " + prefix)) << display;
}

TEST_F(ClientTest, RedirectsAreNotFollowed) {
  // The Location names a route that really exists on this server, so an unfollowed redirect is
  // told apart from one that was followed and failed.
  backend_->set(302, "", {{"Location", server_.url() + "/elsewhere"}});
  auto r = client().list_deployments({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), QuellanError::http_status(302));
  ASSERT_EQ(backend_->seen().size(), 1u);
  EXPECT_EQ(backend_->seen()[0].target, "/agents/deployments");
}

TEST_F(ClientTest, WholeRequestLimit) {
  // The base already ends in /agents and keeps its leading path, so the request goes to
  // /slow/agents/deployments, where never() holds it.
  auto cfg = config(server_.url() + "/slow/agents");
  // Far below the one hour that never() waits, so the limit must be what ends the call.
  cfg.timeout = std::chrono::milliseconds(300);
  auto c = QuellanClient::new_with_product_api_base(std::move(cfg), *base::url::Url::parse(server_.url()));
  ASSERT_TRUE(c.has_value());
  // A steady clock keeps the measurement right if the system time is changed during the test.
  auto start = std::chrono::steady_clock::now();
  auto r = c->list_deployments({});
  ASSERT_FALSE(r.has_value());
  // An expired limit has no kind of its own: it is a Transport error, and the words "timed out"
  // tell it from other send failures.
  EXPECT_EQ(r.error().kind, QuellanError::Kind::Transport);
  EXPECT_NE(r.error().display().find("timed out"), std::string::npos) << r.error().display();
  // Bounded by the limit, with generous room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(ClientTest, TraceRecordsOutcomeWithoutSecretsOrBody) {
  TempDir dir;
  // Neither parent directory exists yet, so the client has to create both, and the modes of both
  // are checked below.
  auto trace = dir / "traces" / "deep" / "http.jsonl";
  auto c = client(trace.string());
  // The token in the body and the Set-Cookie header must not reach the trace, while the request id
  // and traceparent must. The body is 23 bytes long, which is the content-length expected in the
  // record.
  backend_->set(401, R"({"token":"body-secret"})",
                {{"Content-Type", "application/json"}, {"X-Request-Id", "req-1"}, {"traceparent", "00-ab"},
                 {"Set-Cookie", "s=1"}});
  ASSERT_FALSE(c.list_deployments({}).has_value());
  backend_->set(200, R"({"items":[]})");
  ASSERT_TRUE(c.list_deployments({}).has_value());

  EXPECT_EQ(mode_of(dir / "traces"), 0700u);
  EXPECT_EQ(mode_of(dir / "traces" / "deep"), 0700u);
  EXPECT_EQ(mode_of(trace), 0600u);
  // Searching the raw text covers the whole file, including fields that the checks on single
  // members would not look at.
  std::string text = read_file(trace);
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_EQ(text.find("body-secret"), std::string::npos);

  auto records = trace_records(trace);
  ASSERT_EQ(records.size(), 2u);
  const auto& failed = records[0].as_object();
  std::vector<std::string> names;
  for (const auto& [k, v] : failed) names.push_back(k);
  // Comparing a vector pins the order of the members as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp_unix_ms", "pid", "operation", "method", "url", "request",
                                             "response", "duration_ms", "outcome", "error"}));
  EXPECT_EQ(*failed.find("pid"), base::json::Value(static_cast<std::int64_t>(::getpid())));
  EXPECT_EQ(*failed.find("operation"), base::json::Value("list_deployments"));
  EXPECT_EQ(*failed.find("method"), base::json::Value("GET"));
  EXPECT_EQ(*failed.find("url"), base::json::Value(server_.url() + "/agents/deployments"));
  EXPECT_EQ(base::json::write_compact(*failed.find("request")), "{}");
  // Header names are written in lower case and sorted, whatever order the backend used. Set-Cookie
  // is dropped without a mark, while the body is replaced by a fixed text that shows something was
  // left out.
  EXPECT_EQ(base::json::write_compact(*failed.find("response")),
            R"({"status":401,"headers":{"content-length":"23","content-type":"application/json",)"
            R"("traceparent":"00-ab","x-request-id":"req-1"},"body":"<omitted: may contain secrets>"})");
  EXPECT_EQ(*failed.find("outcome"), base::json::Value("http_error"));
  EXPECT_EQ(*failed.find("error"), base::json::Value("Quellan returned HTTP 401 Unauthorized"));

  const auto& ok = records[1].as_object();
  EXPECT_EQ(*ok.find("outcome"), base::json::Value("success"));
  // A success still carries the error member, with null, so both kinds of record have it.
  EXPECT_TRUE(ok.find("error")->is_null());
  EXPECT_TRUE(ok.find("duration_ms")->is_number());
}

TEST_F(ClientTest, TraceOfTransportFailure) {
  TempDir dir;
  auto trace = dir / "t.jsonl";
  std::string dead_url;
  {
    // This server exists just to obtain a local URL. It is gone at the end of the block, before
    // the client is used, so the connection attempt should find nobody listening.
    base::net::Server dead;
    dead_url = dead.url();
  }
  auto c = QuellanClient::new_with_product_api_base(config(dead_url + "/agents", trace.string()),
                                                    *base::url::Url::parse(dead_url));
  ASSERT_TRUE(c.has_value());
  auto r = c->list_deployments({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, QuellanError::Kind::Transport);
  EXPECT_TRUE(r.error().display().starts_with("Quellan request could not be sent: ")) << r.error().display();
  auto records = trace_records(trace);
  // A request that got no response still leaves a record.
  ASSERT_EQ(records.size(), 1u);
  // Without a response the object keeps its three members, with a null status and no headers, so a
  // reader of the trace needs no special shape for failures.
  EXPECT_EQ(base::json::write_compact(*records[0].find("response")),
            R"({"status":null,"headers":{},"body":"<omitted: may contain secrets>"})");
  EXPECT_EQ(*records[0].find("outcome"), base::json::Value("transport_error"));
}

TEST_F(ClientTest, TraceThatCannotBeWrittenIsSilent) {
  TempDir dir;
  sdk::testing::write_file(dir / "file", "x");
  // The trace path runs through a regular file, so its parent directories cannot be created.
  auto c = client((dir / "file" / "sub" / "trace.jsonl").string());
  backend_->set(200, "{}");
  // Tracing is a side channel: failing to write it must not turn a good response into an error.
  EXPECT_TRUE(c.list_deployments({}).has_value());
  EXPECT_EQ(read_file(dir / "file"), "x");
}

TEST_F(ClientTest, ExistingTraceDirectoryKeepsItsModeAndFileBecomesPrivate) {
  // The modes are set with chmod after creation, so the umask of the test run has no influence on
  // the starting point.
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  sdk::testing::write_file(dir / "t.jsonl", "");
  ::chmod((dir / "t.jsonl").c_str(), 0644);
  auto c = client((dir / "t.jsonl").string());
  EXPECT_TRUE(c.list_deployments({}).has_value());
  // A directory that was already there is left as it was; the 0700 seen in the earlier trace test
  // applies to directories the client creates.
  EXPECT_EQ(mode_of(dir.path()), 0755u);
  // The file is treated differently from its directory: although it existed with 0644, it is
  // narrowed to 0600.
  EXPECT_EQ(mode_of(dir / "t.jsonl"), 0600u);
  EXPECT_EQ(trace_records(dir / "t.jsonl").size(), 1u);
}

TEST_F(ClientTest, ConcurrentRequestsNeverInterleaveTraceRecords) {
  TempDir dir;
  auto trace = dir / "t.jsonl";
  auto c = client(trace.string());
  // A large request value makes each record long enough that piecewise writes would interleave.
  backend_->set(200, "{}");
  base::json::Object big;
  // 64 * 1024 gives a name of 65536 bytes, which dominates the length of a record.
  big.set("name", std::string(64 * 1024, 'n'));
  constexpr int kThreads = 6;
  constexpr int kEach = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share one client and read the same big object by reference; the joins below end
    // them before either goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        // Calls request_json directly because list_deployments offers no way to pass in the large
        // request value.
        auto r = c.request_json<types::AgentCapacity>(
            "list_deployments", "GET", endpoint(c.agents_api_base().href(), "deployments"), std::nullopt,
            base::json::Value(big), [](const base::json::Value& v) { return types::read_agent_capacity(v); });
        EXPECT_TRUE(r.has_value());
      }
    });
  }
  for (auto& t : threads) t.join();
  // Expects 6 * 8 = 48 records. A lost record lowers the count, and a torn one fails to parse
  // inside trace_records.
  EXPECT_EQ(trace_records(trace).size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(ClientTrace, RedactsCredentialMembersAtAnyDepth) {
  // Matching ignores case and accepts part of a name, so "PASSWORD2" and even "monkey", which
  // contains "key", are redacted. The value's type does not matter: an object, a boolean, a number
  // and null are each replaced whole. The search goes through objects and arrays alike.
  auto value = base::json::parse(
      R"({"name":"n","tags":["a"],"api_key":{"nested":1},"meta":{"Auth-Token":"x","list":[{"PASSWORD2":true,"ok":"y"}]},)"
      R"("nsec1":"z","monkey":1,"Credentials":null})");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(base::json::write_compact(redact_request_value(*value)),
            R"({"name":"n","tags":["a"],"api_key":"<redacted>","meta":{"Auth-Token":"<redacted>",)"
            R"("list":[{"PASSWORD2":"<redacted>","ok":"y"}]},"nsec1":"<redacted>","monkey":"<redacted>",)"
            R"("Credentials":"<redacted>"})");
}

TEST_F(ClientTest, CreateApiKey) {
  KeyRequestOptions options;
  options.name = "laptop";
  options.tags = {"t1"};
  // The trailing slash must not show up in the target, which is still expected to be /api/keys.
  options.product_api_base = server_.url() + "/";
  options.timeout = std::chrono::seconds(30);

  // A 201 counts as success, and created_at arrives as the string "12" but is expected as the
  // number 12.0.
  backend_->set(201, R"({"key_id":"k1","api_key":"sk-new","created_at":"12"})");
  // The blanks around the token are trimmed before it goes into the header, as the Authorization
  // check below shows.
  auto key = create_api_key("  jwt  ", options);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->api_key, "sk-new");
  EXPECT_EQ(key->created_at, 12.0);
  auto seen = backend_->seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/keys");
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer jwt");
  EXPECT_EQ(seen[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"name":"laptop","tags":["t1"]})");

  // A 200 whose api_key is blank after trimming is an error, so a caller is not handed an unusable
  // key.
  backend_->set(200, R"({"key_id":"k1","api_key":"  "})");
  auto blank = create_api_key("jwt", options);
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().kind, CreateApiKeyError::Kind::MissingSecret);

  backend_->set(403, "{}");
  // Uses the overload that takes ready-made HTTP clients. The refusal arrives wrapped: the outer
  // kind is Client, and the status error itself sits in the client member.
  auto refused = create_api_key("jwt", options, make_http_clients(std::chrono::seconds(30)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, CreateApiKeyError::Kind::Client);
  EXPECT_EQ(refused.error().client, QuellanError::http_status(403));

  auto no_token = create_api_key(" \t ", options);
  ASSERT_FALSE(no_token.has_value());
  EXPECT_EQ(no_token.error().kind, CreateApiKeyError::Kind::MissingToken);
  // Still three requests, from the created, blank and refused keys: a token of mere whitespace is
  // rejected before anything is sent.
  EXPECT_EQ(backend_->seen().size(), 3u);

  options.product_api_base = "not a url";
  auto bad = create_api_key("jwt", options);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, CreateApiKeyError::Kind::Config);
  EXPECT_EQ(bad.error().config, config::ConfigError::InvalidApiBase);
}

TEST_F(ClientTest, CreateApiKeyFindsProductBaseInEnvironmentThenConfigFile) {
  TempDir home;
  std::filesystem::create_directory(home / ".quellan");
  sdk::testing::write_file(home / ".quellan" / "config", "VRELL_API_BASE=" + server_.url() + "\n");
  const char* old_home = std::getenv("HOME");
  // Copied into a string before HOME changes, because the pointer from getenv may not survive the
  // setenv below.
  const std::optional<std::string> saved_home = old_home ? std::optional<std::string>(old_home) : std::nullopt;
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("VRELL_HOME");
  ::unsetenv("VRELL_API_BASE");
  // The reply holds just api_key, which is enough; key_id and created_at may be absent.
  backend_->set(200, R"({"api_key":"sk"})");
  KeyRequestOptions options;
  options.name = "n";
  // The options name no base and the variable is unset, so the request reaches the fake backend
  // through the config file under HOME.
  EXPECT_TRUE(create_api_key("jwt", options).has_value());
  EXPECT_EQ(backend_->seen().size(), 1u);

  ::setenv("VRELL_API_BASE", "::not a url::", 1);
  // The environment value wins even though it is unusable: there is no fallback to the good URL in
  // the file. The variable is removed before the assertions, so a failing one cannot leave it set.
  auto bad = create_api_key("jwt", options);
  ::unsetenv("VRELL_API_BASE");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, CreateApiKeyError::Kind::Config);
  EXPECT_EQ(bad.error().config, config::ConfigError::InvalidApiBase);
  EXPECT_EQ(backend_->seen().size(), 1u);
  // Restoring distinguishes a HOME that was unset from one that was set, even to an empty string.
  if (saved_home) {
    ::setenv("HOME", saved_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
}

TEST_F(ClientTest, RequestsFromManyThreadsShareKeptConnections) {
  backend_->set(200, R"({"items":[],"running_agents":0})");
  auto c = client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.list_deployments({}).has_value());
  // Five requests in a row share one connection, so each finds the connection the previous one
  // gave back.
  EXPECT_EQ(server_.connections(), 1u);
  // Four threads at once need at most four connections, however many requests they send.
  auto round = [&c] {
    // New threads are started in each round, so connections must outlive the threads that used
    // them to be found again in the second round.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&c] {
        for (int i = 0; i < 5; ++i) EXPECT_TRUE(c.list_deployments({}).has_value());
      });
    for (auto& t : threads) t.join();
  };
  round();
  round();
  EXPECT_LE(server_.connections(), 4u);
  // Five requests up front plus two rounds of 4 * 5 make 45.
  EXPECT_EQ(backend_->seen().size(), 45u);
  // The client's own count must agree with what the server accepted.
  EXPECT_EQ(c.http_clients().blocking->connections_opened(), server_.connections());
}

TEST_F(ClientTest, ARefusalLeavesTheConnectionForTheNextRequest) {
  auto c = client();
  // The error path must leave the connection in a reusable state too. If it were dropped after the
  // 500, the next request would open a second one and the count below would be 2.
  backend_->set(500, "{}");
  EXPECT_FALSE(c.list_deployments({}).has_value());
  backend_->set(200, R"({"items":[],"running_agents":0})");
  EXPECT_TRUE(c.list_deployments({}).has_value());
  EXPECT_TRUE(c.list_deployments({}).has_value());
  EXPECT_EQ(server_.connections(), 1u);
}

}  // namespace
}  // namespace sdk::client
