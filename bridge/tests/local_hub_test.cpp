// The in-process ACP hub: a caller on a real pipe, the host end's request channel, and the routing
// of agent output back to callers.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "bridge/tests/test_support.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "bridge/local/hub.hpp"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using namespace bridge::local;

using bridge::test::parse;

// A caller on its end of the pipe.
struct Caller {
  explicit Caller(LocalConnection c) : conn(std::move(c)) {}
  LocalConnection conn;
  // Bytes received but not yet returned. One read may bring several lines or part of one, so the
  // rest has to survive between calls of line().
  std::string buffer;

  // Takes a view: GCC 12 mishandles non-trivial temporaries in a co_await expression.
  boost::asio::awaitable<void> send(std::string_view text) {
    // The copy lives in the coroutine frame until the write ends, because the asio buffer below
    // only points at its bytes. The viewed text must itself stay alive until the coroutine starts,
    // which happens when it is awaited.
    std::string line(text);
    line.push_back('\n');
    co_await boost::asio::async_write(conn.stream, boost::asio::buffer(line), boost::asio::use_awaitable);
  }
  // The next line, or nothing at end of input.
  boost::asio::awaitable<std::optional<std::string>> line() {
    for (;;) {
      // Looks in the buffer before reading, so a line that came with an earlier one is returned
      // without waiting for more input.
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string l = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        co_return l;
      }
      char chunk[4096];
      boost::system::error_code ec;
      // redirect_error turns a failed read into ec instead of an exception, which lets a closed
      // pipe be an ordinary result. The time limit makes a frame that never comes fail the test
      // instead of hanging it.
      auto read = co_await base::async::timeout(
          60s, conn.stream.async_read_some(boost::asio::buffer(chunk), boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
      // The timeout is tested first: in that case there is no byte count to use. Throwing also
      // keeps silence apart from a closed connection, which tests expect as nullopt.
      if (!read) throw std::runtime_error("caller read timed out");
      // Any read error counts as the end of input, and an unfinished line left in the buffer is
      // not returned.
      if (ec) co_return std::nullopt;
      buffer.append(chunk, *read);
    }
  }
};

// Takes the next frame the hub passes to the host, in channel order. Tests rely on that order to
// show that a dropped frame sent nothing.
boost::asio::awaitable<LocalRequest> next_request(LocalHost& host) {
  auto r = co_await base::async::timeout(60s, host.requests.recv());
  // Two levels can be empty: the outer one when the time runs out, the inner one when recv() gave
  // no request.
  if (!r || !*r) throw std::runtime_error("no local request");
  LocalRequest out = std::move(**r);
  co_return out;
}

// Runs a coroutine test body to its end on a fresh runtime and hub pair. The body gets references
// to the pair, which stay valid because block_on holds this function, and with it the body's
// closure, until the coroutine is done.
template <class F>
void run(F body) {
  // Declared before the pair so that it is destroyed after it.
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto [connector, host] = LocalConnector::pair();
  runtime.block_on(body(runtime.executor(), connector, host));
}

TEST(LocalHub, RequestIdsAreRewrittenAndRestored) {
  run([](boost::asio::any_io_executor ex, LocalConnector& connector, LocalHost& host) -> boost::asio::awaitable<void> {
    Caller caller{connector.connect_with_control(ex)};
    co_await caller.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/"}})");
    LocalRequest r = co_await next_request(host);
    EXPECT_EQ(r.connection, caller.conn.owner);
    const std::string local = r.frame.find("id")->as_string();
    EXPECT_TRUE(local.starts_with("mirel-local:"));
    EXPECT_EQ(local.size(), std::string("mirel-local:").size() + 36);
    // The text handed to the host must be the rewritten frame, not the line the caller sent.
    EXPECT_EQ(r.text, base::json::write_compact(r.frame));
    // Ownership is looked up by the hub's id. The caller's own id 1 would not do, as another
    // connection may use the same one.
    EXPECT_EQ(host.routing->request_owner(Value(local)), caller.conn.owner);
    // The agent's answer reaches the caller under its own id and is not forwarded.
    Value answer = parse(R"({"jsonrpc":"2.0","id":")" + local + R"(","result":{"sessionId":"n1"}})");
    auto forward = host.routing->child_value(answer);
    // child_value has two answers in one: the outer level says whether the frame was handled
    // without error, the inner bool whether it should go on to the remote side. Here false means
    // the hub delivered it itself.
    CO_ASSERT(forward);
    EXPECT_FALSE(*forward);
    auto line = co_await caller.line();
    // The id comes back as the number 1, not as a string, so the caller's value is restored with
    // its type.
    EXPECT_EQ(line, R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"n1"}})");
    // A batch of a request and a notification keeps its shape; only the request id changes.
    co_await caller.send(R"([{"jsonrpc":"2.0","id":"a","method":"session/prompt","params":{"sessionId":"n1"}},{"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"n1"}}])");
    LocalRequest batch = co_await next_request(host);
    CO_ASSERT(batch.frame.is_array() && batch.frame.as_array().size() == 2);
    EXPECT_TRUE(batch.frame.as_array()[0].find("id")->as_string().starts_with("mirel-local:"));
    // A notification must not gain an id, or the agent would take it for a request and answer it.
    EXPECT_FALSE(batch.frame.as_array()[1].find("id"));
    // Entries that are all dropped send nothing: the next frame is the next thing the host sees.
    co_await caller.send(R"([{"jsonrpc":"2.0","id":"unknown","result":{}},{"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"never"}}])");
    // Names the prompt by "a", the id the caller gave it in the batch above, which is still
    // unanswered.
    co_await caller.send(R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"a"}})");
    LocalRequest cancel = co_await next_request(host);
    // The id inside the params is translated too. The agent knows the prompt only by the hub's id,
    // so a cancel that named "a" would match nothing there.
    EXPECT_EQ(cancel.frame.find("params")->find("requestId")->as_string(), batch.frame.as_array()[0].find("id")->as_string());
  });
}

TEST(LocalHub, AllocationBecomesSessionNewWithIdentity) {
  run([](boost::asio::any_io_executor ex, LocalConnector& connector, LocalHost& host) -> boost::asio::awaitable<void> {
    Caller caller{connector.connect_with_control(ex)};
    // With no external url the member is left out of the envelope, while the second call below
    // shows it written last and an empty Value written as null params.
    Value envelope = session_allocation(Value("x"), "slack", std::nullopt, parse(R"({"cwd":"/w"})"));
    EXPECT_EQ(base::json::write_compact(envelope), R"({"type":"sessionAllocate","id":"x","source":"slack","params":{"cwd":"/w"}})");
    EXPECT_EQ(base::json::write_compact(session_allocation(Value(1), "s", std::string("u"), Value())),
              R"({"type":"sessionAllocate","id":1,"source":"s","params":null,"external_url":"u"})");
    const std::string text = base::json::write_compact(envelope);
    co_await caller.send(text);
    LocalRequest r = co_await next_request(host);
    // The envelope is not JSON-RPC; the hub turns it into a session/new request with the params
    // unchanged. The source does not travel in those params and is kept in the routing, under the
    // new request id.
    EXPECT_EQ(r.frame.find("method")->as_string(), "session/new");
    EXPECT_EQ(base::json::write_compact(*r.frame.find("params")), R"({"cwd":"/w"})");
    auto identity = host.routing->session_identity(*r.frame.find("id"));
    CO_ASSERT(identity);
    EXPECT_EQ(identity->source, "slack");
    // A url that was not given reads back as an empty string, not as an absent value.
    EXPECT_EQ(identity->external_url, "");
  });
}

TEST(LocalHub, CallbacksGoToTheCallerDrivingTheSession) {
  run([](boost::asio::any_io_executor ex, LocalConnector& connector, LocalHost& host) -> boost::asio::awaitable<void> {
    Caller caller{connector.connect_with_control(ex)};
    Caller other{connector.connect_with_control(ex)};
    // Sending a prompt is what makes this connection the driver of s1; the other caller stays
    // connected but drives nothing.
    co_await caller.send(R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"s1"}})");
    LocalRequest prompt = co_await next_request(host);
    EXPECT_EQ(host.routing->permission_owner(prompt.frame), caller.conn.owner);
    // An agent request on s1 reaches that caller under a callback id.
    Value ask = parse(R"({"jsonrpc":"2.0","id":42,"method":"fs/read_text_file","params":{"sessionId":"s1","path":"/x"}})");
    auto forward = host.routing->child_value(ask);
    CO_ASSERT(forward);
    // The request is consumed here, so the remote side does not see a question that a local caller
    // will answer.
    EXPECT_FALSE(*forward);
    auto line = co_await caller.line();
    CO_ASSERT(line);
    Value seen = parse(*line);
    const std::string callback = seen.find("id")->as_string();
    EXPECT_TRUE(callback.starts_with("mirel-callback:"));
    // Another connection cannot answer it; the owner's answer carries the agent's id again.
    const std::string wrong = R"({"jsonrpc":"2.0","id":")" + callback + R"(","result":{"content":"no"}})";
    const std::string right = R"({"jsonrpc":"2.0","id":")" + callback + R"(","result":{"content":"hi"}})";
    // The two answers travel on different pipes, so the hub may handle them in either order. The
    // contents "no" and "hi" tell which one arrived, and the test holds both ways.
    co_await other.send(wrong);
    co_await caller.send(right);
    LocalRequest answer = co_await next_request(host);
    EXPECT_EQ(answer.connection, caller.conn.owner);
    // The agent asked under the number 42, so the callback id must be gone from the answer and the
    // number back in its place.
    EXPECT_EQ(answer.text, R"({"jsonrpc":"2.0","id":42,"result":{"content":"hi"}})");
    // A notification of a locally driven session is delivered and still goes on.
    Value update = parse(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk"}}})");
    auto update_forward = host.routing->child_value(update);
    EXPECT_TRUE(update_forward && *update_forward);
    EXPECT_TRUE((co_await caller.line()).has_value());
    // A batch of a local and a remote response keeps only the remote one.
    Value mixed = parse(R"([{"jsonrpc":"2.0","id":")" + prompt.frame.find("id")->as_string() + R"(","result":{}},{"jsonrpc":"2.0","id":9,"result":{}}])");
    // The batch is edited in place: the entry answering the local prompt is taken out, and true
    // says that something is left to forward.
    auto mixed_forward = host.routing->child_value(mixed);
    EXPECT_TRUE(mixed_forward && *mixed_forward);
    EXPECT_EQ(base::json::write_compact(mixed), R"([{"jsonrpc":"2.0","id":9,"result":{}}])");
    // The entry removed from the batch reaches the caller as a plain object, under the id 5 it had
    // used.
    EXPECT_EQ(co_await caller.line(), R"({"jsonrpc":"2.0","id":5,"result":{}})");
  });
}

TEST(LocalHub, RemoteTurnSupersedesALocalPrompt) {
  run([](boost::asio::any_io_executor ex, LocalConnector& connector, LocalHost& host) -> boost::asio::awaitable<void> {
    Caller caller{connector.connect_with_control(ex)};
    auto turn = std::make_shared<AttachmentTurn>();
    // Registers the turn for session s1 under the key "chat-1". The guard has to stay in scope,
    // since the registration ends with it.
    auto guard = LocalRouting::begin_attachment(host.routing, "chat-1", "s1", turn);
    CO_ASSERT(guard);
    co_await caller.send(R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"s1"}})");
    LocalRequest prompt = co_await next_request(host);
    EXPECT_TRUE(host.routing->attachment_is_active(turn, "s1"));
    // A new turn object for the same session does not count, so the match is on the very object
    // that was registered and not on the session alone.
    EXPECT_FALSE(host.routing->attachment_is_active(std::make_shared<AttachmentTurn>(), "s1"));
    Value remote = parse(R"({"jsonrpc":"2.0","id":3,"method":"session/prompt","params":{"sessionId":"s1"}})");
    // True lets the remote prompt go on to the agent. From here the session belongs to the remote
    // side, so the local caller loses both its ownership and its active attachment, though its
    // prompt is still unanswered.
    EXPECT_TRUE(host.routing->remote_frame(remote));
    EXPECT_FALSE(host.routing->permission_owner(prompt.frame));
    EXPECT_FALSE(host.routing->attachment_is_active(turn, "s1"));
    // The agent's answer to the overtaken prompt closes the caller's connection instead.
    Value answer = parse(R"({"jsonrpc":"2.0","id":")" + prompt.frame.find("id")->as_string() + R"(","result":{}})");
    auto forward = host.routing->child_value(answer);
    // The late answer is still recognised as local and kept from the remote side, even though the
    // caller does not get it.
    EXPECT_TRUE(forward && !*forward);
    EXPECT_EQ(co_await caller.line(), std::nullopt);
    auto departed = co_await base::async::timeout(60s, host.departed.recv());
    // As in next_request, the outer level is the time limit and the inner one what the channel
    // gave.
    CO_ASSERT(departed && *departed);
    EXPECT_EQ(**departed, caller.conn.owner);
  });
}

TEST(LocalHub, OneWorkersAnswerLeavesAnotherWorkersRemoteTurn) {
  // Two workers serve remote prompts that share the id text 5. The answer of the first must not
  // hand the second worker's session over to local callers.
  run([](boost::asio::any_io_executor ex, LocalConnector& connector, LocalHost& host) -> boost::asio::awaitable<void> {
    auto& routing = host.routing;
    Value prompt_a = parse(R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"a"}})");
    Value prompt_b = parse(R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"b"}})");
    // Both prompts are recorded as remote turns under the same id 5, for sessions a and b.
    routing->remote_frame(prompt_a);
    routing->remote_frame(prompt_b);
    Value answer = parse(R"({"jsonrpc":"2.0","id":5,"result":{}})");
    // An answer carries no session id, so the origin is what tells which of the two prompts with
    // id 5 it ends.
    Origin worker_a{1, std::string("a")};
    auto forward = routing->child_value(answer, &worker_a);
    EXPECT_TRUE(forward && *forward);
    Caller caller{connector.connect_with_control(ex)};
    // The turn on a has ended, so this prompt takes the session over. The prompt on b below is
    // passed to the host as well, but gives its sender no ownership while the remote turn lasts.
    co_await caller.send(R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"a"}})");
    LocalRequest on_a = co_await next_request(host);
    co_await caller.send(R"({"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"b"}})");
    LocalRequest on_b = co_await next_request(host);
    EXPECT_EQ(routing->permission_owner(on_a.frame), caller.conn.owner);
    EXPECT_EQ(routing->permission_owner(on_b.frame), std::nullopt);  // b is still the backend's
    // b's worker asks the backend something, then fails: its remote turn and callback are purged.
    Value ask = parse(R"({"jsonrpc":"2.0","id":"q","method":"x/ask","params":{}})");
    Origin worker_b{2, std::string("b")};
    // The request names no session and b is driven remotely, so it is forwarded, and counted until
    // somebody answers it.
    EXPECT_TRUE(routing->child_value(ask, &worker_b).value_or(false));
    EXPECT_EQ(routing->outstanding_callbacks(), 1u);
    routing->forget_worker(worker_b);
    EXPECT_EQ(routing->outstanding_callbacks(), 0u);
    // The caller's earlier prompt on b takes effect once the remote turn is gone, with no need to
    // send it again.
    EXPECT_EQ(routing->permission_owner(on_b.frame), caller.conn.owner);
  });
}

TEST(LocalHub, CallbackLimitAndEraPurge) {
  // No connection is needed here: the callbacks are all forwarded to the remote side and answered
  // from there.
  auto routing = std::make_shared<LocalRouting>();
  Origin worker{1, std::string("s")};
  // Ids 0 to 1023 fill the table to exactly 1024 entries, the last of which must still be
  // accepted.
  for (int i = 0; i < 1024; ++i) {
    Value ask = parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"x/ask","params":{}})");
    ASSERT_TRUE(routing->child_value(ask, &worker).value_or(false)) << i;
  }
  Value one_more = parse(R"({"jsonrpc":"2.0","id":"more","method":"x/ask","params":{}})");
  auto refused = routing->child_value(one_more, &worker);
  // Going over the limit is an error, not a false, which would mean that the frame had been dealt
  // with.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ACP callback limit exceeded");
  Value notice = parse(R"({"jsonrpc":"2.0","method":"x/note","params":{}})");
  // A notification expects no answer and takes no entry, so it passes even with the table full.
  EXPECT_TRUE(routing->child_value(notice, &worker).value_or(false));
  // The remote caller's answer frees its entry and goes on; a second answer to the same id, and
  // an answer to a callback never forwarded, are dropped. In a batch only the claimed one stays.
  Value answer = parse(R"({"jsonrpc":"2.0","id":0,"result":{}})");
  EXPECT_TRUE(routing->remote_frame(answer));
  // 1024 less the one just answered; the refused request left no entry behind.
  EXPECT_EQ(routing->outstanding_callbacks(), 1023u);
  Value again = parse(R"({"jsonrpc":"2.0","id":0,"result":{}})");
  EXPECT_FALSE(routing->remote_frame(again));
  Value batch = parse(R"([{"jsonrpc":"2.0","id":"never","result":{}},{"jsonrpc":"2.0","id":1,"result":{}}])");
  EXPECT_TRUE(routing->remote_frame(batch));
  // remote_frame edits the batch in place, as child_value does. The unknown answer is cut out and
  // the claimed one, id 1, brings the count down to 1022.
  EXPECT_EQ(base::json::write_compact(batch), R"([{"jsonrpc":"2.0","id":1,"result":{}}])");
  EXPECT_EQ(routing->outstanding_callbacks(), 1022u);
  Value none = parse(R"([{"jsonrpc":"2.0","id":"never","result":{}}])");
  // A batch with no entry left is not forwarded at all, rather than sent on as an empty array.
  EXPECT_FALSE(routing->remote_frame(none));
  // The era that was shown these callbacks ended: none of them will be answered.
  routing->end_remote_era();
  EXPECT_EQ(routing->outstanding_callbacks(), 0u);
  // The request refused before is accepted now, so ending the era frees the whole table for new
  // callbacks.
  EXPECT_TRUE(routing->child_value(one_more, &worker).value_or(false));
}

TEST(LocalHub, LocalRequestLimitClosesTheSender) {
  run([](boost::asio::any_io_executor ex, LocalConnector& connector, LocalHost& host) -> boost::asio::awaitable<void> {
    Caller a{connector.connect_with_control(ex)};
    Caller b{connector.connect_with_control(ex)};
    for (int i = 0; i < 1024; ++i) {
      // Odd numbers go to a and even ones to b, 512 each, so the limit that is reached belongs to
      // the hub as a whole and not to one connection.
      Caller& c = i % 2 ? a : b;
      const std::string request = R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"x/y"})";
      // The host takes each request before the next is sent, so the channel does not fill up and
      // all 1024 are registered by the time they are counted.
      co_await c.send(request);
      (void)co_await next_request(host);
    }
    EXPECT_EQ(host.routing->outstanding_requests(), 1024u);
    co_await a.send(R"({"jsonrpc":"2.0","id":"over","method":"x/y"})");
    // The connection that sends request 1025 is closed, though it holds only half of the others. A
    // hub that merely ignored the request would run into the read timeout and throw.
    EXPECT_EQ(co_await a.line(), std::nullopt);
  });
}

TEST(LocalHub, ChildFrameKeepsUntouchedText) {
  run([](boost::asio::any_io_executor ex, LocalConnector& connector, LocalHost& host) -> boost::asio::awaitable<void> {
    auto same = host.routing->child_frame(R"({ "jsonrpc" : "2.0", "id": 3, "result": {} })");
    CO_ASSERT(same && *same);
    // No local caller waits for id 3, so the text goes on as it came, spaces included. Parsing and
    // writing it again would have lost them.
    EXPECT_EQ(**same, R"({ "jsonrpc" : "2.0", "id": 3, "result": {} })");
    Caller caller{connector.connect_with_control(ex)};
    co_await caller.send(R"({"jsonrpc":"2.0","id":[1],"method":"session/new"})");
    LocalRequest r = co_await next_request(host);
    // This message is no JSON-RPC response and carries the id as requestId, so the hub has to
    // match and restore that member as well.
    std::string startup = R"({"type":"sessionStartupError","requestId":")" + r.frame.find("id")->as_string() +
                          R"(","error":{"code":"unavailable","message":"full"}})";
    auto consumed = host.routing->child_frame(startup);
    CO_ASSERT(consumed);
    // An empty inner value means that nothing is to be forwarded, the text counterpart of false
    // from child_value.
    EXPECT_FALSE(*consumed);
    // The caller used an array as its id, which shows that ids are given back as whole JSON
    // values.
    EXPECT_EQ(co_await caller.line(),
              R"({"type":"sessionStartupError","requestId":[1],"error":{"code":"unavailable","message":"full"}})");
  });
}

TEST(LocalHub, AttachmentRegistry) {
  auto routing = std::make_shared<LocalRouting>();
  auto t1 = std::make_shared<AttachmentTurn>();
  auto t2 = std::make_shared<AttachmentTurn>();
  {
    auto g1 = LocalRouting::begin_attachment(routing, "k1", "s", t1);
    ASSERT_TRUE(g1);
    // The key differs but the session is the same. One session can hold one attachment at a time,
    // or it would be unclear where a file belongs.
    auto dup = LocalRouting::begin_attachment(routing, "k2", "s", t2);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message(), "attachment destination is ambiguous");
    // The refused attempt must leave the first registration as it was, whether it is looked up by
    // session or by key.
    EXPECT_EQ(routing->attachment_registered("s"), t1);
    EXPECT_EQ(routing->attachment_candidate("k1"), t1);
  }
  // Leaving the block destroyed the guard g1, and that alone removes the registration.
  EXPECT_EQ(routing->attachment_registered("s"), nullptr);
  // Key and session are free again, and the turn refused above can now be registered. The result
  // is kept in a variable because dropping it would end the registration before the lookup.
  auto again = LocalRouting::begin_attachment(routing, "k1", "s", t2);
  ASSERT_TRUE(again);
  EXPECT_EQ(routing->attachment_candidate("k1"), t2);
}

}  // namespace
