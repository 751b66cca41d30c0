// Local callers in WebSocket mode: ACP lines written by a caller through the real in-process hub,
// served by the seam against a real worker pool of SDK agents, with a test-made socket era
// standing in for the backend's product calls.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/local/hub.hpp"
#include "bridge/tests/test_support.hpp"
#include "bridge/backend/era_link.hpp"
#include "bridge/backend/local_client.hpp"
#include "bridge/pool/workers.hpp"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
using bridge::test::parse;
namespace w = bridge::pool;
namespace ows = bridge::backend;
using Stream = boost::asio::posix::stream_descriptor;

constexpr auto kPatience = 60s;

// ------------------------------------------------------------------ a caller on the hub

struct Caller {
  Stream stream;
  std::uint64_t owner = 0;
  std::string buffer;
};

boost::asio::awaitable<void> send_line(Caller& caller, std::string line) {
  line.push_back('\n');
  co_await boost::asio::async_write(caller.stream, boost::asio::buffer(line), boost::asio::use_awaitable);
}

boost::asio::awaitable<Value> next_line(Caller& caller) {
  char chunk[8192];
  for (;;) {
    if (auto nl = caller.buffer.find('\n'); nl != std::string::npos) {
      std::string line = caller.buffer.substr(0, nl);
      caller.buffer.erase(0, nl + 1);
      co_return parse(line);
    }
    boost::system::error_code ec;
    auto n = co_await base::async::timeout(
        kPatience, caller.stream.async_read_some(boost::asio::buffer(chunk),
                                                 boost::asio::redirect_error(boost::asio::use_awaitable, ec)));
    if (!n) throw std::runtime_error("caller waited in vain for a line");
    if (ec) throw std::runtime_error("caller stream ended: " + ec.message());
    caller.buffer.append(chunk, *n);
  }
}

// The next line that answers `id`; notifications met on the way are kept in `seen`.
boost::asio::awaitable<Value> answer_to(Caller& caller, Value id, std::vector<Value>* seen = nullptr) {
  for (;;) {
    Value line = co_await next_line(caller);
    const Value* got = line.find("id");
    if (!line.find("method") && got && *got == id) co_return line;
    if (line.find("method") && seen) {
      seen->push_back(std::move(line));
      continue;
    }
    throw std::runtime_error("unexpected line for the caller: " + base::json::write_compact(line));
  }
}

std::string error_of(const Value& answer) {
  const Value* error = answer.find("error");
  const Value* message = error ? error->find("message") : nullptr;
  return message && message->is_string() ? message->as_string()
                                         : "<no error: " + base::json::write_compact(answer) + ">";
}

std::string initialize_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";
}

std::string prompt_line(int id, const std::string& session, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"session/prompt","params":{"sessionId":")" +
         session + R"(","prompt":[{"type":"text","text":")" + text + R"("}]}})";
}

std::string new_session_line(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})";
}

// ------------------------------------------------------------------ the seam under test

// The hub, a pool of real agents linked to it, a socket era made by the test, and the serve loop.
// The hub's requests and departures pass relays: the test learns when a caller's frame waits for
// the loop, and can announce a departure while the caller still reads (the loop cannot tell the
// difference from a caller that left).
struct Seam {
  std::filesystem::path dir;
  base::async::Runtime runtime{base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::optional<bridge::local::LocalConnector> connector;
  std::shared_ptr<w::Workers> pool;
  std::shared_ptr<bridge::backend::EraLink> link;
  std::optional<base::async::mpsc::Receiver<w::ChildOutput>> output;
  std::optional<bridge::backend::EraReceiver> era;
  std::optional<base::async::mpsc::Sender<std::uint64_t>> depart;
  std::optional<base::async::oneshot::Receiver<base::Result<void>>> ended;
  std::optional<base::async::mpsc::Receiver<std::uint64_t>> relayed;  // connection of each frame
  std::map<std::uint64_t, std::size_t> frames_relayed;

  Seam(const std::string& name, bool trusted, bool with_era,
       std::vector<std::pair<std::string, std::string>> env = {},
       bridge::backend::LinkDurations durations = {}) {
    dir = std::filesystem::temp_directory_path() / ("wslocal-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto [hub_connector, host] = bridge::local::LocalConnector::pair();
    connector.emplace(std::move(hub_connector));
    auto [out_tx, out_rx] = base::async::mpsc::channel<w::ChildOutput>(256);
    output.emplace(std::move(out_rx));
    base::process::Command cmd(VRELL_NODE);
    cmd.arg(std::string(VRELL_SOURCE_DIR) + "/bridge/tests/agents/workers_agent.mjs");
    cmd.set_env("WORKER_LOG", (dir / "agent.log").string());
    for (auto& [key, value] : env) cmd.set_env(key, value);
    auto made = w::Workers::create(runtime.executor(), cmd, out_tx, w::Settings{8, 8, std::chrono::seconds(300)},
                                   w::Durations{}, host.routing);
    if (!made) throw std::runtime_error(made.error().message());
    pool = *made;
    link = bridge::backend::EraLink::attach(pool, durations);
    if (with_era) {
      auto [era_tx, era_rx] = base::async::mpsc::channel<bridge::backend::WsMessage>(bridge::backend::kEraQueueCapacity);
      link->note_era_socket(era_tx);
      era.emplace(std::move(era_rx));
    }
    auto [depart_tx, depart_rx] = base::async::mpsc::unbounded_channel<std::uint64_t>();
    depart.emplace(depart_tx);
    boost::asio::co_spawn(runtime.executor(), relay(std::move(host.departed), std::move(depart_tx)),
                          boost::asio::detached);
    auto [requests_tx, requests_rx] =
        base::async::mpsc::channel<bridge::local::LocalRequest>(bridge::local::kRequestChannel);
    auto [relayed_tx, relayed_rx] = base::async::mpsc::unbounded_channel<std::uint64_t>();
    relayed.emplace(std::move(relayed_rx));
    boost::asio::co_spawn(runtime.executor(),
                          relay_requests(std::move(host.requests), std::move(requests_tx), std::move(relayed_tx)),
                          boost::asio::detached);
    bridge::local::LocalHost served{std::move(requests_rx), std::move(depart_rx), host.routing};
    auto [ended_tx, ended_rx] = base::async::oneshot::make<base::Result<void>>();
    ended.emplace(std::move(ended_rx));
    boost::asio::co_spawn(runtime.executor(), serve(std::move(served), pool, trusted, std::move(ended_tx)),
                          boost::asio::detached);
  }
  ~Seam() {
    pool->shutdown();
    std::filesystem::remove_all(dir);
  }

  Caller connect() {
    auto connection = connector->connect_with_control(runtime.executor());
    return Caller{std::move(connection.stream), connection.owner, {}};
  }

  // Whether the serve loop is still running; it must outlive every fault of a single caller.
  bool serving() {
    auto got = ended->try_recv();
    if (got) ADD_FAILURE() << "serve loop ended: " << (got->has_value() ? "ok" : got->error().message());
    return !got;
  }

  std::vector<std::string> agent_log() const {
    std::ifstream in(dir / "agent.log");
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  static boost::asio::awaitable<void> relay(base::async::mpsc::Receiver<std::uint64_t> from,
                                            base::async::mpsc::Sender<std::uint64_t> to) {
    while (auto id = co_await from.recv()) (void)to.try_send(*id);
  }
  static boost::asio::awaitable<void> relay_requests(base::async::mpsc::Receiver<bridge::local::LocalRequest> from,
                                                     base::async::mpsc::Sender<bridge::local::LocalRequest> to,
                                                     base::async::mpsc::Sender<std::uint64_t> relayed) {
    while (auto request = co_await from.recv()) {
      const std::uint64_t connection = request->connection;
      auto sent = co_await to.send(std::move(*request));
      if (!sent) co_return;
      (void)relayed.try_send(connection);
    }
  }
  static boost::asio::awaitable<void> serve(bridge::local::LocalHost host, std::shared_ptr<w::Workers> pool,
                                            bool trusted, base::async::oneshot::Sender<base::Result<void>> ended) {
    auto result = co_await ows::serve_local(std::move(host), std::move(pool), trusted);
    (void)ended.send(std::move(result));
  }
};

// Prompts of different connections name different sessions: the hub lets a newer prompt on a
// session supersede an older one, which would end the older caller's connection.

// Waits until `count` frames of `connection` in all have reached the loop's request channel.
boost::asio::awaitable<void> frames_waiting(Seam& seam, const Caller& caller, std::size_t count) {
  while (seam.frames_relayed[caller.owner] < count) {
    auto connection = co_await base::async::timeout(kPatience, seam.relayed->recv());
    if (!connection || !*connection) throw std::runtime_error("frames never reached the loop");
    ++seam.frames_relayed[**connection];
  }
}

// The next envelope the pool wrote to the test's socket era.
boost::asio::awaitable<Value> next_envelope(bridge::backend::EraReceiver& era) {
  auto message = co_await base::async::timeout(kPatience, era.recv());
  if (!message || !*message) throw std::runtime_error("no envelope on the socket era");
  co_return parse((*message)->data);
}

std::vector<std::string> member_names(const Value& object) {
  std::vector<std::string> names;
  for (const auto& [key, value] : object.as_object()) names.push_back(key);
  return names;
}

// Answers the allocation and the confirmation of one local session/new; gives the backend
// session id handed out.
boost::asio::awaitable<std::string> serve_creation(w::Workers& pool, bridge::backend::EraReceiver& era, Value* allocation) {
  Value allocate = co_await next_envelope(era);
  if (allocation) *allocation = allocate;
  const std::string session = base::uuid::Uuid::v4().to_string();
  bridge::backend::EraLink::of(pool)->product_reply(base::json::Object{
      {"type", "sessionAllocateResult"}, {"id", *allocate.find("id")}, {"ok", true}, {"sessionId", session}});
  Value bind = co_await next_envelope(era);
  EXPECT_EQ(bind.find("type")->as_string(), "sessionBind");
  EXPECT_EQ(bind.find("sessionId")->as_string(), session);
  EXPECT_EQ(bind.find("nativeSessionId")->as_string(), "native-" + session);
  bridge::backend::EraLink::of(pool)->product_reply(base::json::Object{{"type", "sessionBindResult"}, {"id", *bind.find("id")}, {"ok", true}});
  co_return session;
}

// ------------------------------------------------------------------ the local road end to end

// While the backend has not yet confirmed a set-up's binding, the worker's output is still read
// (an agent writing more than its pipe holds goes on), and what it wrote after the set-up's answer
// leaves after that answer: the answer reaches the caller, the update outside any local turn the
// backend.
TEST(WsLocalSeam, WorkerOutputIsReadWhileABindingWaits) {
  Seam seam("bindwait", true, true, {{"WORKER_FLOOD_AFTER_NEW", "1"}});
  auto caller = seam.connect();
  seam.runtime.block_on([](Seam& seam, Caller& caller) -> boost::asio::awaitable<void> {
    co_await send_line(caller, initialize_line(1));
    (void)co_await answer_to(caller, Value(1));
    co_await send_line(caller, new_session_line(2));
    Value allocate = co_await next_envelope(*seam.era);
    const std::string session = base::uuid::Uuid::v4().to_string();
    seam.link->product_reply(base::json::Object{
        {"type", "sessionAllocateResult"}, {"id", *allocate.find("id")}, {"ok", true}, {"sessionId", session}});
    Value bind = co_await next_envelope(*seam.era);
    CO_ASSERT(bind.find("type")->as_string() == "sessionBind");
    // The binding stays unanswered until the agent has written all of its update.
    bool flooded = false;
    for (auto deadline = std::chrono::steady_clock::now() + kPatience;
         !flooded && std::chrono::steady_clock::now() < deadline;) {
      for (const std::string& line : seam.agent_log()) flooded = flooded || line.starts_with("flooded ");
      if (!flooded) co_await base::async::sleep(20ms);
    }
    CO_ASSERT(flooded);
    // Nothing the agent wrote after the answer has overtaken it.
    EXPECT_FALSE(seam.output->try_recv());
    seam.link->product_reply(base::json::Object{{"type", "sessionBindResult"}, {"id", *bind.find("id")}, {"ok", true}});
    Value created = co_await answer_to(caller, Value(2));
    CO_ASSERT(created.find("result"));
    EXPECT_EQ(created.find("result")->find("sessionId")->as_string(), "native-" + session);
    auto item = co_await base::async::timeout(kPatience, seam.output->recv());
    CO_ASSERT(item && *item);
    Value update = parse((*item)->text);
    CO_ASSERT(update.find("method") && update.find("method")->as_string() == "session/update");
    EXPECT_EQ(update.find("params")->find("update")->find("content")->find("text")->as_string().size(), 256u * 1024);
  }(seam, caller));
}

// A binding the backend never confirms fails at the product call's deadline: the caller hears
// that the creation must not be retried, and the seam goes on serving.
TEST(WsLocalSeam, UnconfirmedBindingFailsAtItsDeadline) {
  Seam seam("binddeadline", true, true, {}, bridge::backend::LinkDurations::parse("product_call_timeout=300"));
  auto caller = seam.connect();
  seam.runtime.block_on([](Seam& seam, Caller& caller) -> boost::asio::awaitable<void> {
    co_await send_line(caller, initialize_line(1));
    (void)co_await answer_to(caller, Value(1));
    co_await send_line(caller, new_session_line(2));
    Value allocate = co_await next_envelope(*seam.era);
    seam.link->product_reply(base::json::Object{{"type", "sessionAllocateResult"},
                                                {"id", *allocate.find("id")},
                                                {"ok", true},
                                                {"sessionId", base::uuid::Uuid::v4().to_string()}});
    Value bind = co_await next_envelope(*seam.era);
    CO_ASSERT(bind.find("type")->as_string() == "sessionBind");
    EXPECT_EQ(error_of(co_await answer_to(caller, Value(2))),
              "Backend binding not confirmed; native creation must not be retried");
    EXPECT_EQ(seam.link->pending_product_calls(), 0u);
    co_await send_line(caller, initialize_line(3));
    (void)co_await answer_to(caller, Value(3));
    EXPECT_TRUE(seam.serving());
  }(seam, caller));
}

struct CreationCase {
  std::string line;  // what the caller writes to create a session
  std::string source;
  std::optional<std::string> external_url;
};

TEST(WsLocalSeam, InitializeAllocateAndPromptThroughTheHub) {
  Seam seam("road", true, true);
  auto caller = seam.connect();
  const std::vector<CreationCase> cases = {
      {new_session_line(2), "mirel", std::nullopt},
      // A chat connector names the conversation's identity; the hub turns it into a session/new.
      {R"({"type":"sessionAllocate","id":"chat-1","source":"slack","external_url":"https://chat.example/t/1","params":{"cwd":"/","mcpServers":[]}})",
       "slack", "https://chat.example/t/1"},
  };
  seam.runtime.block_on(
      [](Seam& seam, Caller& caller, const std::vector<CreationCase>& cases) -> boost::asio::awaitable<void> {
        co_await send_line(caller, initialize_line(1));
        Value init = co_await answer_to(caller, Value(1));
        const Value* result = init.find("result");
        CO_ASSERT(result);
        EXPECT_EQ(result->find("agentInfo")->find("name")->as_string(), "workers-test-agent");
        EXPECT_EQ(*result->find("protocolVersion"), Value(1));

        std::vector<std::string> natives;
        for (const auto& c : cases) {
          co_await send_line(caller, c.line);
          Value allocation;
          const std::string session = co_await serve_creation(*seam.pool, *seam.era, &allocation);
          std::vector<std::string> expected_names{"type", "id", "source", "params"};
          if (c.external_url) expected_names.push_back("external_url");
          EXPECT_EQ(member_names(allocation), expected_names);
          EXPECT_EQ(allocation.find("type")->as_string(), "sessionAllocate");
          const std::string correlation = allocation.find("id")->as_string();
          EXPECT_EQ(correlation.size(), 36u);
          EXPECT_EQ(correlation[14], '4');
          EXPECT_TRUE(base::uuid::Uuid::parse(correlation));
          EXPECT_EQ(allocation.find("source")->as_string(), c.source);
          EXPECT_EQ(*allocation.find("params"), parse(R"({"cwd":"/","mcpServers":[]})"));
          if (c.external_url) {
            EXPECT_EQ(allocation.find("external_url")->as_string(), *c.external_url);
          }
          // The caller's own id comes back with the agent's native session.
          const Value id = *parse(c.line).find("id");
          Value created = co_await answer_to(caller, id);
          CO_ASSERT(created.find("result"));
          EXPECT_EQ(created.find("result")->find("sessionId")->as_string(), "native-" + session);
          natives.push_back("native-" + session);
        }
        // A prompt on the first session reaches its worker; the update and the answer come back.
        co_await send_line(caller, prompt_line(3, natives[0], "hi"));
        std::vector<Value> updates;
        Value answer = co_await answer_to(caller, Value(3), &updates);
        CO_ASSERT(answer.find("result"));
        EXPECT_EQ(answer.find("result")->find("stopReason")->as_string(), "end_turn");
        CO_ASSERT(updates.size() == 1u);
        EXPECT_EQ(updates[0].find("params")->find("update")->find("content")->find("text")->as_string(), "echo hi");
        EXPECT_EQ(updates[0].find("params")->find("sessionId")->as_string(), natives[0]);
      }(seam, caller, cases));
  EXPECT_TRUE(seam.serving());
  // Each session ran in a worker of its own, started with its backend session id.
  auto log = seam.agent_log();
  std::size_t news = 0, prompts = 0;
  for (const auto& line : log) {
    if (line.starts_with("session/new ") && line != "session/new none") ++news;
    if (line.starts_with("session/prompt ") && line != "session/prompt none") ++prompts;
  }
  EXPECT_EQ(news, 2u);
  EXPECT_EQ(prompts, 1u);
}

// ------------------------------------------------------------------ refusals

TEST(WsLocalSeam, RefusalsAreAnsweredToTheirCallerOnly) {
  Seam seam("refusals", true, false);
  auto caller = seam.connect();
  auto other = seam.connect();
  seam.runtime.block_on([](Caller& caller, Caller& other) -> boost::asio::awaitable<void> {
    // Nothing but initialize and session/list before the caller initialized.
    co_await send_line(caller, prompt_line(1, "native-x", "hi"));
    EXPECT_EQ(error_of(co_await answer_to(caller, Value(1))), "caller has not initialized");
    co_await send_line(caller, initialize_line(2));
    EXPECT_TRUE((co_await answer_to(caller, Value(2))).find("result"));

    struct Refusal {
      std::string line;
      Value id;
      std::string message;
    };
    const std::string bad_rule = R"({"jsonrpc":"1.0","id":5,"method":"session/prompt","params":{}})";
    auto rule = bridge::frame::validate_value(parse(bad_rule));
    CO_ASSERT(!rule);
    const std::vector<Refusal> refusals = {
        // No socket era: the allocation cannot be made, and nothing is set up.
        {new_session_line(3), Value(3), "Backend unavailable"},
        {prompt_line(4, "native-unknown", "hi"), Value(4), "Backend session context required before execution"},
        // A frame breaking the frame rule is refused to its caller; the seam goes on.
        {bad_rule, Value(5), rule.error().message()},
        // A batch is no answer to a callback: each of its requests is refused.
        {"[" + prompt_line(6, "native-unknown", "hi") + "]", Value(6), "stale local callback"},
    };
    for (const auto& r : refusals) {
      co_await send_line(caller, r.line);
      EXPECT_EQ(error_of(co_await answer_to(caller, r.id)), r.message) << r.line;
    }
    // The other connection is untouched by all of it, and the first one is still served.
    co_await send_line(other, prompt_line(1, "native-other", "hi"));
    EXPECT_EQ(error_of(co_await answer_to(other, Value(1))), "caller has not initialized");
    co_await send_line(caller, initialize_line(8));
    EXPECT_TRUE((co_await answer_to(caller, Value(8))).find("result"));
  }(caller, other));
  EXPECT_TRUE(seam.serving());
  EXPECT_EQ(seam.pool->sessions().setups(), 0u);
  EXPECT_TRUE(seam.pool->live_workers().empty());
}

TEST(WsLocalSeam, UntrustedSeamRefusesSessionCreation) {
  Seam seam("untrusted", false, true);
  auto caller = seam.connect();
  seam.runtime.block_on([](Caller& caller, bridge::backend::EraReceiver& era) -> boost::asio::awaitable<void> {
    co_await send_line(caller, initialize_line(1));
    EXPECT_TRUE((co_await answer_to(caller, Value(1))).find("result"));
    co_await send_line(caller, new_session_line(2));
    EXPECT_EQ(error_of(co_await answer_to(caller, Value(2))), "trusted local source required");
    // Nothing was asked of the backend.
    EXPECT_FALSE(era.try_recv());
  }(caller, *seam.era));
  EXPECT_TRUE(seam.serving());
}

TEST(WsLocalSeam, EraEndingDuringAllocationIsAnsweredAndNothingElseChanges) {
  Seam seam("era-end", true, true);
  auto caller = seam.connect();
  seam.runtime.block_on([](Seam& seam, Caller& caller) -> boost::asio::awaitable<void> {
    co_await send_line(caller, initialize_line(1));
    EXPECT_TRUE((co_await answer_to(caller, Value(1))).find("result"));
    co_await send_line(caller, new_session_line(2));
    (void)co_await next_envelope(*seam.era);
    seam.link->note_era_socket(std::nullopt);
    EXPECT_EQ(error_of(co_await answer_to(caller, Value(2))), "Backend disconnected; operation outcome uncertain");
    // The caller keeps its initialize; without an era a new session is simply unavailable.
    co_await send_line(caller, new_session_line(3));
    EXPECT_EQ(error_of(co_await answer_to(caller, Value(3))), "Backend unavailable");
  }(seam, caller));
  EXPECT_TRUE(seam.serving());
  EXPECT_EQ(seam.pool->sessions().setups(), 0u);
  EXPECT_TRUE(seam.pool->live_workers().empty());
}

// ------------------------------------------------------------------ ordering

TEST(WsLocalSeam, OneConnectionInOrderOthersSideBySide) {
  Seam seam("order", true, true);
  auto first = seam.connect();
  auto second = seam.connect();
  seam.runtime.block_on([](Seam& seam, Caller& first, Caller& second) -> boost::asio::awaitable<void> {
    co_await send_line(first, initialize_line(1));
    EXPECT_TRUE((co_await answer_to(first, Value(1))).find("result"));
    // The first connection's session/new waits on the backend; its prompt queues behind it.
    co_await send_line(first, new_session_line(2));
    Value allocation = co_await next_envelope(*seam.era);
    co_await send_line(first, prompt_line(3, "native-x", "hi"));
    // Another connection is served meanwhile.
    co_await send_line(second, prompt_line(4, "native-other", "hi"));
    EXPECT_EQ(error_of(co_await answer_to(second, Value(4))), "caller has not initialized");
    co_await frames_waiting(seam, first, 3);
    // The backend answers without a session: the first frame ends, then the second runs.
    seam.link->product_reply(
        base::json::Object{{"type", "sessionAllocateResult"}, {"id", *allocation.find("id")}, {"ok", true}});
    Value one = co_await next_line(first);
    Value two = co_await next_line(first);
    EXPECT_EQ(*one.find("id"), Value(2));
    EXPECT_EQ(error_of(one), "allocation omitted sessionId");
    EXPECT_EQ(*two.find("id"), Value(3));
    EXPECT_EQ(error_of(two), "Backend session context required before execution");
  }(seam, first, second));
  EXPECT_TRUE(seam.serving());
  EXPECT_EQ(seam.pool->sessions().setups(), 0u);
}

// ------------------------------------------------------------------ release

TEST(WsLocalSeam, ReleaseAnswersQueuedAndRunningRequestsAndForgetsTheCaller) {
  Seam seam("release", true, true);
  auto caller = seam.connect();
  auto other = seam.connect();
  seam.runtime.block_on([](Seam& seam, Caller& caller, Caller& other) -> boost::asio::awaitable<void> {
    co_await send_line(caller, initialize_line(1));
    EXPECT_TRUE((co_await answer_to(caller, Value(1))).find("result"));
    co_await send_line(other, initialize_line(1));
    EXPECT_TRUE((co_await answer_to(other, Value(1))).find("result"));
    // Running: a session/new waiting on the backend. Queued: a notification and a prompt.
    co_await send_line(caller, new_session_line(2));
    Value allocation = co_await next_envelope(*seam.era);
    co_await send_line(caller, R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"native-x"}})");
    co_await send_line(caller, prompt_line(3, "native-x", "hi"));
    co_await frames_waiting(seam, caller, 4);
    (void)seam.depart->try_send(caller.owner);
    // The queued request is answered first, then the running one; the notification vanishes.
    Value queued = co_await next_line(caller);
    Value running = co_await next_line(caller);
    EXPECT_EQ(*queued.find("id"), Value(3));
    EXPECT_EQ(error_of(queued), "Local caller disconnected before response");
    EXPECT_EQ(*running.find("id"), Value(2));
    EXPECT_EQ(error_of(running), "Local caller disconnected before response");
    // The running allocation was abandoned: a late result sets nothing up.
    seam.link->product_reply(base::json::Object{{"type", "sessionAllocateResult"},
                                                {"id", *allocation.find("id")},
                                                {"ok", true},
                                                {"sessionId", base::uuid::Uuid::v4().to_string()}});
    EXPECT_EQ(seam.pool->sessions().setups(), 0u);
    // The released connection's discovery state is gone with it.
    co_await send_line(caller, prompt_line(4, "native-x", "hi"));
    EXPECT_EQ(error_of(co_await answer_to(caller, Value(4))), "caller has not initialized");
    // Everyone else is still served as before.
    co_await send_line(other, prompt_line(2, "native-other", "hi"));
    EXPECT_EQ(error_of(co_await answer_to(other, Value(2))), "Backend session context required before execution");
  }(seam, caller, other));
  EXPECT_TRUE(seam.serving());
  EXPECT_TRUE(seam.pool->live_workers().empty());
}

TEST(WsLocalSeam, ReleaseRefusesWhatExceedsTheLocalRequestLimit) {
  Seam seam("limit", true, true);
  auto full = seam.connect();
  auto leaving = seam.connect();
  auto late = seam.connect();
  seam.runtime.block_on([](Seam& seam, Caller& full, Caller& leaving, Caller& late) -> boost::asio::awaitable<void> {
    Caller* const running_callers[] = {&full, &leaving};
    for (Caller* c : running_callers) {
      co_await send_line(*c, initialize_line(1));
      EXPECT_TRUE((co_await answer_to(*c, Value(1))).find("result"));
    }
    // Two running requests (each waits on the backend) and 254 queued ones: 256 held in all.
    for (Caller* c : running_callers) {
      co_await send_line(*c, new_session_line(2));
      (void)co_await next_envelope(*seam.era);
    }
    for (int id = 3; id < 3 + 254; ++id) {
      co_await send_line(full, prompt_line(id, "native-" + std::to_string(id), "hi"));
    }
    co_await frames_waiting(seam, full, 2 + 254);
    // The loop takes nothing more: these wait in the hub's channel.
    co_await send_line(late, initialize_line(1));
    co_await send_line(late, R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"native-late"}})");
    co_await send_line(late, prompt_line(2, "native-late", "hi"));
    co_await frames_waiting(seam, late, 3);
    // A release takes them in anyway; what does not fit is refused (the notification silently).
    base::log::Capture capture;
    (void)seam.depart->try_send(leaving.owner);
    Value running = co_await next_line(leaving);
    EXPECT_EQ(*running.find("id"), Value(2));
    EXPECT_EQ(error_of(running), "Local caller disconnected before response");
    for (int id = 1; id <= 2; ++id) {
      Value refused = co_await next_line(late);
      EXPECT_EQ(*refused.find("id"), Value(id));
      EXPECT_EQ(error_of(refused), "Host pending-request capacity exceeded");
    }
    EXPECT_EQ(capture.find("local notification exceeded pending-request capacity").size(), 1u);
  }(seam, full, leaving, late));
  EXPECT_TRUE(seam.serving());
}

// ------------------------------------------------------------------ a dying agent

TEST(WsLocalSeam, AgentDyingMidRequestFailsOnlyItsOwnRequests) {
  Seam seam("crash", true, true);
  auto caller = seam.connect();
  seam.runtime.block_on([](Seam& seam, Caller& caller) -> boost::asio::awaitable<void> {
    co_await send_line(caller, initialize_line(1));
    EXPECT_TRUE((co_await answer_to(caller, Value(1))).find("result"));
    std::vector<std::string> natives;
    for (int id = 2; id <= 3; ++id) {
      co_await send_line(caller, new_session_line(id));
      const std::string session = co_await serve_creation(*seam.pool, *seam.era, nullptr);
      Value created = co_await answer_to(caller, Value(id));
      CO_ASSERT(created.find("result"));
      natives.push_back("native-" + session);
    }
    // The first agent exits holding the prompt: only that request fails, as uncertain.
    co_await send_line(caller, prompt_line(4, natives[0], "task:crash"));
    EXPECT_EQ(error_of(co_await answer_to(caller, Value(4))), "Native worker exited; request outcome uncertain");
    // The other worker, the connection and the seam go on.
    co_await send_line(caller, prompt_line(5, natives[1], "after"));
    std::vector<Value> updates;
    Value answer = co_await answer_to(caller, Value(5), &updates);
    CO_ASSERT(answer.find("result"));
    EXPECT_EQ(answer.find("result")->find("stopReason")->as_string(), "end_turn");
  }(seam, caller));
  EXPECT_TRUE(seam.serving());
  EXPECT_EQ(seam.pool->live_workers().size(), 1u);
}

TEST(WsLocalSeam, AgentDyingWhileAFrameWaitsForItsTurnAnswersItOnce) {
  Seam seam("turn", true, true);
  auto caller = seam.connect();
  seam.runtime.block_on([](Seam& seam, Caller& caller) -> boost::asio::awaitable<void> {
    co_await send_line(caller, initialize_line(1));
    EXPECT_TRUE((co_await answer_to(caller, Value(1))).find("result"));
    std::vector<std::string> natives;
    for (int id = 2; id <= 3; ++id) {
      co_await send_line(caller, new_session_line(id));
      const std::string session = co_await serve_creation(*seam.pool, *seam.era, nullptr);
      CO_ASSERT((co_await answer_to(caller, Value(id))).find("result"));
      natives.push_back("native-" + session);
    }
    w::WorkerPtr worker = seam.pool->by_native(natives[0]);
    CO_ASSERT(worker);
    // The test takes the worker's turn, so the caller's prompt is routed and then waits.
    auto sequence = worker->sequence();
    if (sequence.first) co_await sequence.first->recv();
    std::optional<base::async::oneshot::Sender<bool>> turn(std::move(sequence.second));
    co_await send_line(caller, prompt_line(4, natives[0], "hi"));
    // Routing registers the request before the turn is awaited; the pool offers no event for it.
    for (int i = 0; i < 6000 && seam.pool->requests().size() == 0; ++i) co_await base::async::sleep(10ms);
    CO_ASSERT(seam.pool->requests().size() == 1u);
    ::kill(worker->pid(), SIGKILL);
    EXPECT_EQ(error_of(co_await answer_to(caller, Value(4))), "Native worker exited; request outcome uncertain");
    turn.reset();
    // The waiting frame gives up without a second answer: the next line answers the next frame.
    co_await send_line(caller, prompt_line(5, natives[1], "after"));
    std::vector<Value> updates;
    Value answer = co_await answer_to(caller, Value(5), &updates);
    EXPECT_TRUE(answer.find("result"));
  }(seam, caller));
  EXPECT_TRUE(seam.serving());
}

}  // namespace
