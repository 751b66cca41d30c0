/*
 * Plays both ends of a PodCapabilities: client frames go in through handle_client_value, the
 * child's lines through handle_agent_value, and the tests compare the text each side would
 * receive. The first initialize is rewritten and forwarded, and its successful answer is stored.
 * Later ones are answered from the stored result, or wait while the first is still in flight.
 * Order is therefore part of each test: an answer or a retirement has to be fed in before a
 * waiting action is resolved. Other tests cover batches, added MCP servers, replay tracking and
 * creation from the environment.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"
#include "bridge/mcp/setup.hpp"

namespace bridge::capabilities {
namespace {

using base::json::Value;
using Action = ClientFrameAction;

Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

class Interposer : public ::testing::Test {
 protected:
  Interposer() {
    auto [tx, rx] = base::async::mpsc::channel<std::string>(256);
    input_ = std::make_shared<ChildInput>(std::move(tx));
    // The receiver moves into the fixture so that it outlives the constructor; no test reads from
    // it.
    rx_.emplace(std::move(rx));
    pod_ = PodCapabilities::create(runtime_.executor(), input_);
    ::unsetenv("VRELL_ADDITIONAL_MCP_SERVERS");
    ::unsetenv("VRELL_API_BASE");
    ::unsetenv("VRELL_API_KEY");
  }

  Action client(std::string raw) {
    // Parsing comes first because raw is moved away in the call below. The handler gets both
    // forms, so a frame that needs no change can be forwarded as its original text.
    Value value = json(raw);
    return runtime_.block_on(PodCapabilities::handle_client_value(pod_, std::move(raw), std::move(value)));
  }
  // A wrong alternative is recorded with its index and yields an empty string, so the caller's
  // comparison fails without a null dereference.
  std::string forward_of(const Action& a) {
    auto* f = std::get_if<Action::Forward>(&a.value);
    EXPECT_TRUE(f) << "not Forward (index " << a.value.index() << ")";
    return f ? f->text : std::string();
  }
  std::string reply_of(const Action& a) {
    auto* r = std::get_if<Action::Reply>(&a.value);
    EXPECT_TRUE(r) << "not Reply (index " << a.value.index() << ")";
    return r ? r->text : std::string();
  }
  // Moves the pending response out of the action, so each action can be resolved once. It blocks
  // the test thread, which is why callers first let the child answer or retire the pending calls.
  std::string resolve(Action& a) {
    auto* w = std::get_if<Action::Wait>(&a.value);
    EXPECT_TRUE(w) << "not Wait (index " << a.value.index() << ")";
    if (!w) return {};
    return runtime_.block_on(PendingClientResponse::resolve(std::move(w->pending)));
  }
  // The child answers: what the caller of the forwarding frame receives (text), or the frame
  // unchanged when nothing replaced it.
  std::string child_says(std::string line) {
    Value value = json(line);
    auto outcome = pod_->handle_agent_value(line, value);
    if (outcome.kind == CallbackForward::Kind::Unchanged) return line;
    return outcome.text;
  }

  // Declared first and so destroyed last: the pod, which was given this runtime's executor,
  // releases its fixture reference before the runtime goes away.
  base::async::Runtime runtime_{base::async::RuntimeOptions{2, 2}};
  std::shared_ptr<ChildInput> input_;
  std::optional<base::async::mpsc::Receiver<std::string>> rx_;
  std::shared_ptr<PodCapabilities> pod_;
};

// Carries values that a careless round trip would alter: 1.50, 1e2, a 25-digit integer and an
// escaped letter.
const std::string kInit1 =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
    R"("clientCapabilities":{"terminal":true,"_meta":{"k":1.50},"fs":{"readTextFile":false}},)"
    R"("clientInfo":{"n":1e2,"big":1234567890123456789012345,"s":"\u00e9\t"}}})";
// The terminal capability is gone, session is added, and fs is replaced and moved to the end.
// Numbers keep their spelling, but the escaped letter comes out as its two UTF-8 bytes, since the
// frame is written anew from the parsed value. The last part is an ordinary literal because a raw
// one would not turn the hex escapes into bytes.
const std::string kInit1Rewritten =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,)"
    R"("clientCapabilities":{"_meta":{"k":1.50},"session":{"compaction":{}},"fs":{"readTextFile":true,"writeTextFile":true}},)"
    "\"clientInfo\":{\"n\":1e2,\"big\":1234567890123456789012345,\"s\":\"\xc3\xa9\\t\"}}}";
const std::string kInitAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},"x":2.50}})";

// The id is inserted as raw JSON, so callers can pass 1, null or a string complete with quotes.
std::string init(std::string_view id) {
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";
}

TEST(RewriteInitialize, CapabilitiesTable) {
  struct Case {
    std::string request;
    bool form;
    std::optional<std::string> want;  // nothing: not rewritable
  };
  // A missing clientCapabilities is created, but one that is present and null makes the request
  // not rewritable, as do params that are missing or not an object. The form flag decides whether
  // elicitation is announced.
  const Case cases[] = {
      {R"({"params":{"clientCapabilities":{"terminal":true,"_meta":{"a":1},"fs":{"readTextFile":false}},"v":1}})", false,
       R"({"params":{"clientCapabilities":{"_meta":{"a":1},"session":{"compaction":{}},"fs":{"readTextFile":true,"writeTextFile":true}},"v":1}})"},
      {R"({"params":{"clientCapabilities":{}}})", true,
       R"({"params":{"clientCapabilities":{"session":{"compaction":{}},"elicitation":{"form":{}},"fs":{"readTextFile":true,"writeTextFile":true}}}})"},
      {R"({"params":{"protocolVersion":1}})", false,
       R"({"params":{"protocolVersion":1,"clientCapabilities":{"session":{"compaction":{}},"fs":{"readTextFile":true,"writeTextFile":true}}}})"},
      {R"({"params":{"clientCapabilities":null}})", false, std::nullopt},
      {R"({"params":[]})", false, std::nullopt},
      {R"({"id":1})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    Value v = json(c.request);
    const bool ok = rewrite_initialize_services(v, c.form);
    ASSERT_EQ(ok, c.want.has_value()) << c.request;
    // A refused rewrite must also leave the value as it was, so the untouched request is the
    // expected text in those cases.
    EXPECT_EQ(base::json::write_compact(v), c.want ? *c.want : c.request) << c.request;
  }
  auto plain = rewrite_initialize(json(R"({"params":{"clientCapabilities":{"elicitation":{"form":{}}}}})"));
  ASSERT_TRUE(plain);
  // The caller's own elicitation capability does not survive when the form is not asked for.
  EXPECT_EQ(plain->find("params")->find("clientCapabilities")->find("elicitation"), nullptr);
  EXPECT_FALSE(rewrite_initialize(json(R"({"params":1})")));
}

TEST_F(Interposer, FirstInitializeIsRewrittenKeepingEverythingElse) {
  EXPECT_EQ(forward_of(client(kInit1)), kInit1Rewritten);
  // The forwarding caller receives the child's answer unchanged.
  EXPECT_EQ(child_says(kInitAnswer), kInitAnswer);
  // What is stored is the result member alone, without the id and the envelope, so it can be
  // reused under another id.
  ASSERT_TRUE(pod_->negotiated_result());
  EXPECT_EQ(base::json::write_compact(*pod_->negotiated_result()),
            R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true},"x":2.50})");
}

TEST_F(Interposer, FormElicitationIsAnnouncedOnlyWhenSet) {
  // The flag has to be set before the initialize arrives, since that is when the capabilities are
  // written.
  pod_->form_elicitation = true;
  auto text = forward_of(client(init("1")));
  EXPECT_NE(text.find(R"("elicitation":{"form":{}})"), std::string::npos) << text;
}

TEST_F(Interposer, LaterInitializeIsAnsweredFromTheReplay) {
  forward_of(client(init("1")));
  child_says(kInitAnswer);
  // Same key: the stored text byte for byte.
  EXPECT_EQ(reply_of(client(init("1"))), kInitAnswer);
  // The string "1" is another key: a copy with only the id changed.
  EXPECT_EQ(reply_of(client(init(R"("1")"))),
            R"({"jsonrpc":"2.0","id":"1","result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},"x":2.50}})");
  // An initialize with a null id still gets a reply, carrying that null; it is not treated as a
  // notification.
  EXPECT_EQ(reply_of(client(init("null"))),
            R"({"jsonrpc":"2.0","id":null,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},"x":2.50}})");
}

TEST_F(Interposer, InitializeOfAnotherFrameWaitsForTheAnswer) {
  forward_of(client(init("1")));
  auto waiting = client(init("7"));
  auto* wait = std::get_if<Action::Wait>(&waiting.value);
  ASSERT_TRUE(wait);
  // The frame held nothing but the waiting initialize, so there is nothing to send to the child.
  // Once the answer to id 1 arrives, the waiter gets a copy under id 7.
  EXPECT_FALSE(wait->forward);
  EXPECT_EQ(child_says(kInitAnswer), kInitAnswer);
  EXPECT_EQ(resolve(waiting),
            R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},"x":2.50}})");
}

TEST_F(Interposer, DuplicatesInOneBatchAreAbsorbedIntoTheForwardedOne) {
  const std::string batch = "[" + init("1") + "," + init("2") + "]";
  auto forwarded = forward_of(client(batch));
  Value sent = json(forwarded);
  ASSERT_TRUE(sent.is_array());
  // The child sees only the initialize with id 1. Id 2 is remembered, because its sender still
  // needs an answer of its own.
  ASSERT_EQ(sent.as_array().size(), 1u);
  EXPECT_EQ(base::json::write_compact(*sent.as_array()[0].find("id")), "1");
  // The child's one answer becomes two answers, spliced in place.
  const std::string answer = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})";
  EXPECT_EQ(child_says(answer), "[" + answer + R"(,{"jsonrpc":"2.0","id":2,"result":{"protocolVersion":1}}])");
}

TEST_F(Interposer, ErrorAnswerReachesWaitersAndIsNotStored) {
  forward_of(client(init("1")));
  // This waiter came in as a batch, so its answer is wrapped in an array even though it is the
  // only entry. The caller with id 1 gets the plain error object.
  auto waiting = client("[" + init(R"("w")") + "]");
  const std::string error = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no"}})";
  EXPECT_EQ(child_says(error), error);
  EXPECT_EQ(resolve(waiting), R"([{"jsonrpc":"2.0","id":"w","error":{"code":-32000,"message":"no"}}])");
  EXPECT_FALSE(pod_->negotiated_result());
  // The next initialize goes to the child again.
  EXPECT_NE(forward_of(client(init("3"))).find(R"("id":3)"), std::string::npos);
}

TEST_F(Interposer, AnswerToAnotherRequestUnderTheSameIdDoesNotCompleteInitialize) {
  forward_of(client(init("1")));
  auto waiting = client(init("9"));
  // The caller reuses id 1 for a session while the initialize is in flight; its answer comes first.
  forward_of(client(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})"));
  const std::string session = R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s1"}})";
  // Two requests are now in flight under id 1, so a matching id is not enough to settle the
  // initialize. If this result were stored, the waiter with id 9 would receive a sessionId in
  // place of the protocol version.
  EXPECT_EQ(child_says(session), session);
  EXPECT_FALSE(pod_->negotiated_result());
  // The initialize's own answer still completes it and reaches the waiter.
  child_says(kInitAnswer);
  EXPECT_EQ(resolve(waiting),
            R"({"jsonrpc":"2.0","id":9,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},"x":2.50}})");
  ASSERT_TRUE(pod_->negotiated_result());
  EXPECT_NE(pod_->negotiated_result()->find("protocolVersion"), nullptr);
}

TEST_F(Interposer, RetirementReleasesWaitersWithAnError) {
  forward_of(client(init("1")));
  auto waiting = client(init("9"));
  // Retirement drops the initialize in flight. Without an error reply to its waiters, the resolve
  // below would have no answer to return.
  pod_->retire_pending_calls();
  EXPECT_EQ(resolve(waiting),
            R"({"jsonrpc":"2.0","id":9,"error":{"code":-32603,"message":"Initialize response unavailable"}})");
  // A late answer passes through untouched and is not stored.
  EXPECT_EQ(child_says(kInitAnswer), kInitAnswer);
  EXPECT_FALSE(pod_->negotiated_result());
}

TEST_F(Interposer, BatchWithWaitingEntryForwardsTheRest) {
  forward_of(client(init("1")));
  const std::string other = R"({"jsonrpc":"2.0","id":8,"method":"session/list","params":{}})";
  auto waiting = client("[" + init("7") + "," + other + "]");
  auto* wait = std::get_if<Action::Wait>(&waiting.value);
  ASSERT_TRUE(wait);
  ASSERT_TRUE(wait->forward);
  // The batch is split: entry 8 goes to the child at once, still inside an array, while entry 7
  // waits for the initialize answer.
  EXPECT_EQ(*wait->forward, "[" + other + "]");
  child_says(kInitAnswer);
  EXPECT_EQ(resolve(waiting),
            R"([{"jsonrpc":"2.0","id":7,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},"x":2.50}}])");
}

TEST_F(Interposer, BatchAfterReplayForwardsAndReplies) {
  forward_of(client(init("1")));
  child_says(kInitAnswer);
  const std::string other = R"({"jsonrpc":"2.0","id":8,"method":"session/list","params":{"n":1.0}})";
  // With the answer already stored, nothing has to wait and both halves are ready together. The
  // blanks around the comma vanish when the remaining entries are joined, but 1.0 keeps its
  // spelling.
  auto action = client("[" + init("7") + " , " + other + "]");
  auto* both = std::get_if<Action::ForwardAndReply>(&action.value);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->forward, "[" + other + "]");
  EXPECT_EQ(both->reply,
            R"([{"jsonrpc":"2.0","id":7,"result":{"protocolVersion":1,"agentCapabilities":{"loadSession":true},"x":2.50}}])");
}

TEST_F(Interposer, FirstBatchOfInitializeAndSessionNew) {
  const std::string session_new = R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})";
  auto text = forward_of(client("[" + init("1") + "," + session_new + "]"));
  Value sent = json(text);
  // Both entries stay in one frame and in their order. Only the initialize is rewritten; the
  // session/new is expected exactly as it was sent.
  ASSERT_EQ(sent.as_array().size(), 2u);
  EXPECT_NE(sent.as_array()[0].find("params")->find("clientCapabilities")->find("fs"), nullptr);
  EXPECT_EQ(base::json::write_compact(sent.as_array()[1]), session_new);
}

TEST_F(Interposer, UnchangedFramesPassAsRead) {
  // Outer blanks, spaces before colons and the spelling 1E2 must all survive, which holds only if
  // the original text is forwarded and not a rewritten one. An array element that is no object,
  // such as 7, passes as well.
  const std::string cases[] = {
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})",
      R"( {"jsonrpc" : "2.0", "id" : 3, "result" : {"v":1E2}} )",
      R"({"jsonrpc":"2.0","id":4,"method":"session/prompt","params":{"sessionId":"s","prompt":[{"type":"text","text":"hi"}]}})",
      R"({"jsonrpc":"2.0","id":5,"method":"session/fork","params":{"sessionId":"s","mcpServers":[]}})",
      R"([{"jsonrpc":"2.0","id":6,"method":"x"}, 7])",
      // Not rewritable: forwarded as sent and not tracked.
      R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
  };
  // The cases run against the same pod, so each one meets the state left by those before it; the
  // checks after the loop look at what has accumulated.
  for (const auto& raw : cases) EXPECT_EQ(forward_of(client(raw)), raw) << raw;
  // The untracked initialize left nothing in flight: the next one is forwarded, not made to wait.
  EXPECT_TRUE(std::holds_alternative<Action::Forward>(client(init("2")).value));
  // fork and prompt are tracked as live requests.
  auto live = pod_->with_state([](PodState& s) { return s.history.live_requests(); });
  EXPECT_EQ(live, (std::map<std::string, std::string>{{"4", "s"}, {"5", "s"}}));
}

TEST_F(Interposer, EmptyBatchIsAnInvalidRequest) {
  // An empty array has no entry to take an id from, so the reply is a single object with a null
  // id, as JSON-RPC prescribes, and nothing is forwarded.
  EXPECT_EQ(reply_of(client("[]")), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
}

// The agent name and http go into the child's initialize answer; augmented tells whether the docs
// server is expected in the forwarded session/new.
struct OpencodeCase {
  std::string program;
  std::string agent_name;
  bool http;
  bool augmented;
};

TEST_F(Interposer, HostMcpServersOnlyForOpencode) {
  const OpencodeCase cases[] = {
      {"/usr/local/bin/opencode", "OpenCode", true, true},
      {"opencode", "OpenCode", true, true},
      {"/usr/local/bin/opencode", "opencode", true, false},
      {"/usr/local/bin/opencode-beta", "OpenCode", true, false},
      {"", "OpenCode", true, false},
      // Augmentation refused (no http support): forwarded as sent, with a warning.
      {"/opt/opencode", "OpenCode", false, false},
  };
  // Each case builds its own pod, because a stored initialize answer would otherwise decide the
  // outcome of the cases after it.
  for (const auto& c : cases) {
    auto [tx, rx] = base::async::mpsc::channel<std::string>(4);
    auto input = std::make_shared<ChildInput>(std::move(tx));
    auto pod = PodCapabilities::create(runtime_.executor(), input);
    pod->program = c.program;
    (void)runtime_.block_on(PodCapabilities::handle_client_value(pod, init("1"), json(init("1"))));
    const std::string answer = std::string(R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1,"agentInfo":{"name":")") +
                               c.agent_name + R"("},"agentCapabilities":{"mcpCapabilities":{"http":)" +
                               (c.http ? "true" : "false") + "}}}}";
    Value answer_value = json(answer);
    // The child's answer must be handled before the session/new is sent: it supplies the agent
    // name and the http support on which the additions depend.
    pod->handle_agent_value(answer, answer_value);

    // Capturing starts only now, so the count below covers the session/new and not the initialize
    // exchange.
    base::log::Capture capture;
    const std::string request = R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})";
    auto action = runtime_.block_on(PodCapabilities::handle_client_value(pod, request, json(request)));
    auto text = forward_of(action);
    if (c.augmented) {
      EXPECT_EQ(text, R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/w","mcpServers":[)" +
                          base::json::write_compact(mcp::setup::docs_server()) + "]}}")
          << c.program << " / " << c.agent_name;
    } else {
      EXPECT_EQ(text, request) << c.program << " / " << c.agent_name;
    }
    const auto warned = capture.find(
        "host MCP additions conflict with caller setup or native capabilities; caller setup retained");
    // A warning is due only when program and name both match but http is not supported. Programs
    // or names that do not match are passed over silently.
    EXPECT_EQ(warned.size(), (!c.http && c.program == "/opt/opencode") ? 1u : 0u) << c.program;
  }
}

TEST_F(Interposer, LoadReplayIsTrackedFromRequestToResponse) {
  forward_of(client(init("1")));
  child_says(kInitAnswer);  // protocol version 1
  const std::string load = R"({"jsonrpc":"2.0","id":5,"method":"session/load","params":{"sessionId":"A","cwd":"/w"}})";
  EXPECT_EQ(forward_of(client(load)), load);
  auto handle = std::make_shared<int>(5);
  // Binding follows forwarding, since the leg for id 5 exists only once the load has been tracked.
  // That in turn needs the version 1 answer from above.
  pod_->bind_replay_delivery({json("5")}, handle);
  EXPECT_TRUE(pod_->session_replaying("A"));
  EXPECT_EQ(pod_->replay_delivery("A"), std::vector<DeliveryHandle>{handle});
  const std::string answer = R"({"jsonrpc":"2.0","id":5,"result":{}})";
  EXPECT_EQ(child_says(answer), answer);
  EXPECT_FALSE(pod_->session_replaying("A"));
  EXPECT_TRUE(pod_->replay_delivery("A").empty());

  // A prompt is live until its answer; retirement forgets it.
  forward_of(client(R"({"jsonrpc":"2.0","id":6,"method":"session/prompt","params":{"sessionId":"A","prompt":[]}})"));
  EXPECT_EQ(pod_->with_state([](PodState& s) { return s.history.live_requests().size(); }), 1u);
  // The live count drops from 1 to 0, while the negotiated result stays, so a later initialize can
  // still be answered from it.
  pod_->retire_pending_calls();
  EXPECT_EQ(pod_->with_state([](PodState& s) { return s.history.live_requests().size(); }), 0u);
  EXPECT_TRUE(pod_->negotiated_result());  // the replay survives retirement
}

TEST(FromEnv, RefusesACurrentDirectoryThatIsNotUtf8) {
  // mkdtemp writes the generated name over the X characters, so this must be a writable array and
  // not a pointer to a literal.
  char tmpl[] = "/tmp/caps-cwd-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  // The bytes FF and FE never occur in valid UTF-8, so this directory name cannot be put into a
  // JSON string.
  const std::filesystem::path odd = std::filesystem::path(tmpl) / "\xff\xfe";
  std::filesystem::create_directory(odd);
  const auto before = std::filesystem::current_path();
  // The working directory is shared by the whole process and from_env looks at it, so the test has
  // to enter the odd directory and stop at once if that fails.
  ASSERT_EQ(::chdir(odd.c_str()), 0);
  base::async::Runtime runtime{base::async::RuntimeOptions{1, 1}};
  auto [tx, rx] = base::async::mpsc::channel<std::string>(1);
  auto input = std::make_shared<ChildInput>(std::move(tx));
  auto pod = PodCapabilities::from_env(runtime.executor(), input);
  // Going back comes before the cleanup and before the checks on pod, so a failed check does not
  // leave later tests running in a removed directory.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  std::filesystem::remove_all(tmpl);
  ASSERT_FALSE(pod);
  EXPECT_EQ(pod.error().message(), "launch cwd must be representable as a JSON string");
}

}  // namespace
}  // namespace bridge::capabilities
