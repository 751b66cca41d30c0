// The era's reader loop driven through a real WebSocket (a scripted backend on 127.0.0.1:0) with
// real SDK agents as worker children; what it sends back is read off the era's outgoing queue.

#include <filesystem>
#include <fstream>
#include <regex>
#include <variant>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/async/watch.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "tests/support/server.hpp"
#include "base/net/websocket.hpp"
#include "bridge/tests/test_support.hpp"
#include "bridge/backend/caller_frame_routing.hpp"
#include "bridge/backend/caller_frames.hpp"
#include "bridge/backend/era_link.hpp"
#include "bridge/backend/pump.hpp"
#include "bridge/pool/workers.hpp"

namespace {

namespace asio = boost::asio;
namespace ows = bridge::backend;
namespace w = bridge::pool;
using namespace std::chrono_literals;
using base::json::Value;
using base::json::write_compact;
using bridge::test::parse;

// Backend session ids used across the tests. The scripted agent derives its native id from them,
// so kS1 becomes "native-" followed by kS1, and its logged lines end in the same id, which is what
// the tests compare against.
constexpr const char* kS1 = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kS2 = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kConnection = "11111111-1111-4111-8111-111111111111";

// ------------------------------------------------------------------ scripted backend

struct Command {
  // Text, Binary and Ping use `data`, Close uses `code`, and Drop uses neither. Close and Drop
  // also end the command loop, so a command queued behind one of them is not carried out on that
  // connection.
  enum class Kind { Text, Binary, Ping, Close, Drop };
  Kind kind = Kind::Text;
  std::string data;
  // An empty code closes without a status, which the pump's close record reports as 1005.
  std::optional<std::uint16_t> code;
};

using CommandRx = base::async::mpsc::Receiver<Command>;

// Runs until the peer closes or drops and discards whatever else arrives. The pump's answers are
// not looked for here: tests take them from the era's outgoing queue, which no writer drains into
// the socket.
asio::awaitable<void> read_peer(base::net::WsPeer& peer) {
  for (;;) {
    auto ev = co_await peer.read();
    if (ev.kind == base::net::WsEvent::Kind::Close || ev.kind == base::net::WsEvent::Kind::Dropped) co_return;
  }
}

// Carries out commands strictly in the order they were queued, since each send is awaited before
// the next receive. The order of `text` calls in a test is therefore the order in which the pump
// sees the frames.
asio::awaitable<void> run_commands(base::net::WsPeer& peer, std::shared_ptr<CommandRx> commands) {
  for (;;) {
    auto command = co_await commands->recv();
    // No command means the sending side is gone, so there is nothing more to play and the loop
    // ends.
    if (!command) co_return;
    switch (command->kind) {
      case Command::Kind::Text:
        co_await peer.send_text(command->data);
        break;
      case Command::Kind::Binary:
        co_await peer.send_binary(command->data);
        break;
      case Command::Kind::Ping:
        co_await peer.ping(command->data);
        break;
      case Command::Kind::Close:
        co_await peer.close(command->code);
        // Returning here ends only the command half. `serve_peer` goes on until `read_peer` has
        // also seen the close or the drop, because its && waits for both sides.
        co_return;
      case Command::Kind::Drop:
        peer.drop();
        co_return;
    }
  }
}

asio::awaitable<void> serve_peer(base::net::WsPeer& peer, std::shared_ptr<CommandRx> commands) {
  using namespace asio::experimental::awaitable_operators;
  // Reading keeps the peer answering the client's pings while commands are carried out.
  co_await (run_commands(peer, std::move(commands)) && read_peer(peer));
}

// Scripted WebSocket server that a test steers from outside. The methods only queue a command and
// return, so the frame may not have been sent yet when they do. A test has to wait for a visible
// effect, such as `Era::barrier`, before it checks logs or pool state.
class Backend {
 public:
  Backend() {
    // Unbounded, so a test can queue hundreds of frames in a row without waiting, as the
    // pending-limit test does with 256 prompts. Commands queued before a client has connected
    // simply wait here.
    auto [tx, rx] = base::async::mpsc::unbounded_channel<Command>();
    tx_.emplace(std::move(tx));
    // The receiver is moved into a shared pointer so that the handler and the coroutine it starts
    // can both hold it. All connections would draw from this one queue, so a Backend is meant for
    // a single client; tests that need a second connection build a second Backend.
    auto shared = std::make_shared<CommandRx>(std::move(rx));
    server_.websocket("/ws", [shared](base::net::WsPeer& peer) { return serve_peer(peer, shared); });
  }
  std::string url() const { return server_.url("ws") + "/ws"; }
  void text(std::string t) { (void)tx_->try_send(Command{Command::Kind::Text, std::move(t), std::nullopt}); }
  void binary(std::string t) { (void)tx_->try_send(Command{Command::Kind::Binary, std::move(t), std::nullopt}); }
  void ping() { (void)tx_->try_send(Command{Command::Kind::Ping, "p", std::nullopt}); }
  void close(std::optional<std::uint16_t> code) { (void)tx_->try_send(Command{Command::Kind::Close, {}, code}); }
  void drop() { (void)tx_->try_send(Command{Command::Kind::Drop, {}, std::nullopt}); }

 private:
  // Members are destroyed in reverse order, so the command sender goes before the server and its
  // handler.
  base::net::Server server_;
  std::optional<base::async::mpsc::Sender<Command>> tx_;
};

// ------------------------------------------------------------------ agents and the era's side

struct Agents : bridge::test::WorkerAgents {
  explicit Agents(const std::string& name) : WorkerAgents("wspump-" + name) {}
};

using ResultRx = base::async::oneshot::Receiver<ows::EraResult>;

// The runtime's own executor (the pool's, as in the program); test bodies run on a strand of it.
asio::any_io_executor g_runtime_executor;

// One era as the pump sees it: the socket, the pool, the outgoing queue and the pump running.
struct Era {
  // The pool runs on the runtime's executor, while the pump runs on the executor of the test
  // coroutine. Tests also use this pointer to look at sessions, requests and workers directly.
  std::shared_ptr<w::Workers> pool;
  // Frames coming from workers, such as session/new results, prompt answers and relayed permission
  // asks. Answers the host or the routing gives itself arrive on `outgoing` instead, so waiting on
  // the wrong one of the two ends in a timeout.
  std::optional<base::async::mpsc::Receiver<w::ChildOutput>> child_output;
  std::optional<bridge::backend::EraReceiver> outgoing;
  // A second sender for the same queue that the pump writes to. Tests use it to build a
  // CallerFrame by hand or to hand the queue to the EraLink, and still read the answers through
  // `next_out`.
  std::optional<bridge::backend::EraSender> outgoing_tx;
  std::shared_ptr<base::net::WsClient> socket;
  // Starts at the clock's epoch, a default time_point, so a recorded pong compares greater than
  // the initial value.
  std::optional<base::async::watch::Receiver<std::chrono::steady_clock::time_point>> last_pong;
  std::optional<ResultRx> result;
  // Frames the pump's observer saw, with their direction. Reading consumes them, so a frame
  // skipped by `written_to_agent` can't be found by a later check.
  std::optional<base::async::mpsc::Receiver<bridge::agent::ObservedAcpFrame>> observed;
  // Raised before use, so the first barrier asks with id 1001. Numbers may overlap with JSON-RPC
  // ids in a test, such as prompts 1000 to 1255, because a barrier also compares the message type.
  int barrier_id = 1000;

  // The next frame written toward an agent whose text contains `needle`.
  asio::awaitable<std::string> written_to_agent(std::string needle) {
    for (;;) {
      // Two layers are checked: the outer one is empty when 60 seconds pass, the inner one when
      // the channel has nothing more to give. Both throw, so a missing frame fails the test
      // instead of hanging it.
      auto got = co_await base::async::timeout(60s, observed->recv());
      if (!got || !*got) throw std::runtime_error("nothing written toward an agent");
      if ((*got)->direction == bridge::agent::AcpFrameDirection::ToAgent &&
          (*got)->frame.find(needle) != std::string::npos) {
        co_return (*got)->frame;
      }
    }
  }

  // The next message on the outgoing queue, parsed.
  asio::awaitable<Value> next_out() {
    auto got = co_await base::async::timeout(60s, outgoing->recv());
    if (!got || !*got) throw std::runtime_error("nothing on the era's outgoing queue");
    co_return parse((*got)->data);
  }
  // Everything the pump sent before it answered a fingerprint request sent now.
  asio::awaitable<std::vector<Value>> barrier(Backend& backend) {
    // Relies on the pump taking frames in order: once the answer with this id is on the queue,
    // whatever it sent while handling earlier frames lies in front of it. Work that a worker
    // finishes later is not covered, which is why some tests poll the pool as well.
    const int id = ++barrier_id;
    backend.text(R"({"type":"getSessionFingerprint","id":)" + std::to_string(id) + "}");
    std::vector<Value> before;
    for (;;) {
      Value v = co_await next_out();
      const Value* t = v.find("type");
      // The id is dereferenced only after the type has matched, so messages without an id are no
      // problem. In `dispatch_rows` the results with ids 7 and "b" have the right type but not id
      // 1001, so they land in `before` and are returned to the test.
      if (t && *t == Value("getSessionFingerprintResult") && *v.find("id") == Value(id)) co_return before;
      before.push_back(std::move(v));
    }
  }
  // The next worker output frame, parsed.
  asio::awaitable<Value> next_child() {
    auto got = co_await base::async::timeout(60s, child_output->recv());
    if (!got || !*got) throw std::runtime_error("no worker output");
    // `deliver` is called on an rvalue and uses up the output item. It can yield no text when the
    // output is withheld; no test here expects that, so it is treated as a failure.
    auto text = std::move(**got).deliver();
    if (!text) throw std::runtime_error("withheld worker output");
    co_return parse(*text);
  }
  // Worker output until a frame with this id (a response), skipping other frames.
  asio::awaitable<Value> child_answer(Value id, std::vector<Value>* others = nullptr) {
    for (;;) {
      Value v = co_await next_child();
      // A response is a frame without "method". Checking the id alone would not do, because a
      // request coming from the agent may carry the same id as the caller's request.
      if (!v.find("method") && v.find("id") && *v.find("id") == id) co_return v;
      // Skipped frames are gone from the channel. A test that cares about them has to pass
      // `others`; without it they are dropped.
      if (others) others->push_back(std::move(v));
    }
  }
  // The result comes through a one-shot channel and is moved out, so a test can take it once per
  // era. It first has to queue a close or a drop, or the wait runs into the 60 second limit.
  asio::awaitable<ows::EraResult> ended() {
    auto got = co_await base::async::timeout(60s, result->recv());
    if (!got || !*got) throw std::runtime_error("the pump did not end");
    co_return std::move(**got);
  }
};

// Builds one era in dependency order: pool and its link, queues, the dialled socket, then the
// pump. A failure before the pump starts is thrown, so a test never gets a half-built era. When
// given, `hub` goes both to the pool and to the pump, while `owner` goes only into the pump's
// inputs.
asio::awaitable<Era> start_era(Backend& backend, const Agents& agents, w::Settings settings,
                               std::shared_ptr<bridge::local::LocalRouting> hub = nullptr,
                               std::optional<std::uint64_t> owner = std::nullopt) {
  // The pump is spawned on this executor, the one the test body runs on, and not on
  // `g_runtime_executor`, which is handed to the pool.
  auto executor = co_await asio::this_coro::executor;
  Era era;
  auto [out_tx, out_rx] = base::async::mpsc::channel<w::ChildOutput>(256);
  auto pool = w::Workers::create(g_runtime_executor, agents.command(), out_tx, settings, {}, hub);
  if (!pool) throw std::runtime_error(pool.error().message());
  era.pool = *pool;
  // Must be done before `EraLink::of` is used on this pool, as `product_results` does. Attaching
  // does not yet tell the link which queue to send to; that is `note_era_socket`.
  bridge::backend::EraLink::attach(era.pool);
  era.child_output.emplace(std::move(out_rx));
  // Uses the program's own queue capacity rather than a test value, so the pump meets the same
  // bound here.
  auto [q_tx, q_rx] = base::async::mpsc::channel<bridge::backend::WsMessage>(bridge::backend::kEraQueueCapacity);
  era.outgoing.emplace(std::move(q_rx));
  // A copy, because the pump's inputs receive this sender too. It also means the queue keeps a
  // sender for as long as the Era lives, even after the pump has ended.
  era.outgoing_tx = q_tx;
  auto dial = base::net::WsClient::dial(backend.url(), base::net::WsOptions{});
  auto dialled = co_await std::move(dial);
  if (!dialled) throw std::runtime_error("dial failed");
  era.socket = std::make_shared<base::net::WsClient>(std::move(*dialled));
  auto start = std::chrono::steady_clock::time_point{};
  auto [pong_tx, pong_rx] = base::async::watch::make(start);
  era.last_pong.emplace(std::move(pong_rx));
  auto [obs_tx, obs_rx] = base::async::mpsc::channel<bridge::agent::ObservedAcpFrame>(1024);
  era.observed.emplace(std::move(obs_rx));
  // The inputs hold shared pointers, copied senders and moved channel ends, and no address inside
  // `era`. That is what lets `era` be returned by value below while the pump already uses its own
  // handles.
  ows::PumpInputs inputs{era.socket,
                         era.pool,
                         q_tx,
                         std::make_shared<std::atomic<bool>>(true),
                         std::move(pong_tx),
                         bridge::agent::AcpFrameObserver(std::move(obs_tx)),
                         owner};
  auto [res_tx, res_rx] = base::async::oneshot::make<ows::EraResult>();
  era.result.emplace(std::move(res_rx));
  asio::co_spawn(executor, ows::pump_socket_with_hub(std::move(inputs), std::move(hub)),
                 [tx = std::make_shared<base::async::oneshot::Sender<ows::EraResult>>(std::move(res_tx))](
                     std::exception_ptr e, ows::EraResult r) mutable {
                   // An exception from the pump is recorded as a test failure and turned into an
                   // error result. Sending that result still matters: without it `ended` would sit
                   // out its full 60 seconds and hide the real cause behind a timeout message.
                   if (e) {
                     std::string what = "unknown";
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       // Anything not derived from std::exception keeps the text "unknown".
                       what = ex.what();
                     } catch (...) {
                     }
                     ADD_FAILURE() << "the pump threw: " << what;
                     r = std::unexpected(ows::EraError::failure(base::Error("pump threw: " + what)));
                   }
                   (void)tx->send(std::move(r));
                 });
  co_return era;
}

// Runs one test body on a runtime of its own and returns when the body is done. Objects a body
// uses through pointers, such as the Backend, the Agents and the log capture, live in the calling
// TEST and so outlast it.
template <class T>
T block(asio::awaitable<T> body) {
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  // Has to be set before the body starts, since `start_era` reads it for the pool. The value
  // belongs to this runtime, which is destroyed on return; the next call replaces it before any
  // new body runs.
  g_runtime_executor = runtime.executor();
  return runtime.block_on(std::move(body));
}

// `request_id` is pasted in as raw JSON, so "2" becomes the number 2 and a string id would need
// its own quotes. It must equal the id of the session/new that follows: the pair
// `setup_envelope("2", kS1)` and `session_new(2)` belongs together.
std::string setup_envelope(const std::string& request_id, const std::string& session) {
  return R"({"type":"sessionSetup","requestId":)" + request_id + R"(,"connectionId":")" + kConnection +
         R"(","sessionId":")" + session + R"(","nativeSessionId":null,"source":"s"})";
}

std::string session_new(int id) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})";
}

// `native` is the agent's session id and not the backend's. Nothing is escaped, so the arguments
// must not contain quotes or backslashes. The text also selects the scripted agent's behaviour:
// "task:hang" leaves the prompt unanswered and "task:permission" makes it ask for permission.
std::string prompt(int id, const std::string& native, const std::string& text) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"session/prompt","params":{"sessionId":")" +
         native + R"(","prompt":[{"type":"text","text":")" + text + R"("}]}})";
}

std::size_t count(const base::log::Capture& capture, std::string_view message) { return capture.find(message).size(); }

// A missing field gives an empty string, so a comparison with a non-empty expected text fails
// rather than crashes. With repeated names the first one counts.
std::string field_text(const base::log::Record& record, std::string_view name) {
  for (const auto& f : record.fields) {
    if (f.name == name) return f.value.render();
  }
  return {};
}

// ------------------------------------------------------------------ dispatch table

asio::awaitable<void> dispatch_rows(Backend* backend, const Agents* agents, base::log::Capture* capture) {
  Era era = co_await start_era(*backend, *agents, w::Settings{3, 2, std::chrono::seconds(300)});

  // One frame for each row of the dispatch table, all queued before anything is checked. The
  // single barrier below then proves that the pump got through the whole list and that no bad
  // frame ended the era.
  backend->text("{not json");
  backend->binary("bytes");
  backend->ping();
  backend->text(R"({"type":"hello"})");
  backend->text(R"({"type":"sessionSnapshot","sessionId":"x","fingerprint":null})");
  backend->text("[]");
  // Both this and the next frame count as invalid envelopes: here the mode has the wrong case,
  // there the session id is empty. The third setMode is well formed but names a session nobody
  // holds, and it adds nothing to that count, which is why 2 is expected.
  backend->text(R"({"type":"setMode","mode":"Auto","sessionId":"n"})");
  backend->text(R"({"type":"setMode","mode":"auto","sessionId":""})");
  backend->text(R"({"type":"setMode","mode":"auto","sessionId":"nobody-holds-this"})");
  backend->text(R"({"type":"sessionSetup","requestId":1,"sessionId":")" + std::string(kS1) + R"(","source":"s"})");
  // A record that repeats a key is refused whole, not read with the key's last value.
  backend->text(R"({"type":"sessionSetup","requestId":2,"requestId":3,"connectionId":")" + std::string(kConnection) +
                R"(","sessionId":")" + std::string(kS1) + R"(","source":"s"})");
  backend->text(R"({"type":"sessionDetached","sessionId":")" + std::string(kS1) + R"("})");
  backend->text(R"({"type":"roomMessage","sessionId":"r"})");
  // A product result that no call waits for must pass quietly: it adds nothing to the outgoing
  // queue and no error record.
  backend->text(R"({"type":"sessionBindResult","id":"nobody-waits","ok":true})");
  backend->text(R"({"type":"getSessionFingerprint","id":7})");
  backend->text(R"({"type":"getSessionFingerprint","id":"b","sessionId":5})");
  auto before = co_await era.barrier(*backend);

  // Only the two fingerprint requests are answered; the rejected frames get log records and no
  // reply. The size has to be settled before indexing. gtest's own ASSERT macros use a plain
  // return, which a coroutine can't contain, so CO_ASSERT is used.
  CO_ASSERT(before.size() == 2u);
  // An absent session id is answered as null, while the next row shows a given one echoed
  // unchanged, even the number 5. The request id keeps its JSON type too: 7 stays a number and "b"
  // a string.
  EXPECT_EQ(write_compact(before[0]), R"({"type":"getSessionFingerprintResult","id":7,"sessionId":null,"fingerprint":null})");
  EXPECT_EQ(write_compact(before[1]), R"({"type":"getSessionFingerprintResult","id":"b","sessionId":5,"fingerprint":null})");
  EXPECT_EQ(count(*capture, "invalid JSON WebSocket text; frame rejected"), 1u);
  EXPECT_EQ(count(*capture, "binary ACP WebSocket ingress; frame rejected"), 1u);
  // hello, an outbound type coming in, and the empty batch all fail the frame rule.
  EXPECT_EQ(count(*capture, "unsupported product or invalid ACP frame; frame rejected"), 3u);
  EXPECT_EQ(count(*capture, "Ignoring invalid setMode envelope"), 2u);
  auto context = capture->find("invalid Backend session context");
  CO_ASSERT(context.size() == 2u);
  // The records come in frame order: the first set-up lacks its connectionId, the second repeats
  // requestId. The second message is only searched for the key's name, so its wording may change.
  EXPECT_EQ(field_text(context[0], "error"), "remote setup requires an exact connectionId");
  EXPECT_NE(field_text(context[1], "error").find("requestId"), std::string::npos) << field_text(context[1], "error");
  // Neither of the broken set-ups may leave a record behind, or a later session/new with that id
  // could be routed by it.
  EXPECT_EQ(era.pool->sessions().setups(), 0u);
  EXPECT_EQ(count(*capture, "invalid Backend connection detachment"), 1u);
  EXPECT_EQ(count(*capture, "invalid Backend room message rejected"), 1u);
  // Bad input from the backend is expected traffic, so none of the rows may be logged at error
  // level.
  for (const auto& r : capture->records()) {
    EXPECT_NE(r.level, base::log::Level::error) << r.message;
  }

  // A pong (the answer to our own ping) moves the last-pong watch.
  const auto was = era.last_pong->borrow();
  auto ping = era.socket->ping("x");
  (void)co_await std::move(ping);
  auto moved = co_await base::async::timeout(60s, era.last_pong->changed());
  CO_ASSERT(moved.has_value());
  EXPECT_GT(era.last_pong->borrow(), was);

  backend->close(1000);
  auto result = co_await era.ended();
  // A regular close ends the era with a value; the error side is kept for lost connections and
  // failures.
  EXPECT_TRUE(result.has_value());
  auto closed = capture->find("ACP WebSocket closed; reconnecting");
  CO_ASSERT(closed.size() == 1u);
  EXPECT_EQ(field_text(closed[0], "code"), "1000");
  // The target is compared exactly, so renaming the log target in the pump shows up here.
  EXPECT_EQ(closed[0].target, "vrell_acp::transport::outbound_ws::socket_era");
}

TEST(WspumpPump, DispatchTableRows) {
  Agents agents("dispatch");
  Backend backend;
  base::log::Capture capture;
  block(dispatch_rows(&backend, &agents, &capture));
  EXPECT_TRUE(agents.lines().empty());  // nothing reached an agent
}

// `how` 0 closes properly without a status code, any other value drops the connection. The barrier
// first proves that the loop is up and answering, so the end that follows is that of a running
// era.
asio::awaitable<void> ends_by(Backend* backend, const Agents* agents, int how, base::log::Capture* capture) {
  Era era = co_await start_era(*backend, *agents, w::Settings{3, 2, std::chrono::seconds(300)});
  (void)co_await era.barrier(*backend);
  if (how == 0) {
    backend->close(std::nullopt);
  } else {
    backend->drop();
  }
  auto result = co_await era.ended();
  if (how == 0) {
    EXPECT_TRUE(result.has_value());
    auto closed = capture->find("ACP WebSocket closed; reconnecting");
    CO_ASSERT(closed.size() == 1u);
    // 1005 is the status WebSocket reserves for a close frame that carried no code; it is not sent
    // on the wire.
    EXPECT_EQ(field_text(closed[0], "code"), "1005");
  } else {
    CO_ASSERT(!result.has_value());
    // A lost connection is an error but not a fatal one, and it must not write the regular close
    // record.
    EXPECT_FALSE(result.error().is_fatal());
    EXPECT_TRUE(capture->find("ACP WebSocket closed; reconnecting").empty());
  }
}

TEST(WspumpPump, CloseWithoutCodeIs1005AndADroppedSocketIsTheClosedLink) {
  Agents agents("ends");
  for (int how : {0, 1}) {
    // A fresh Backend and Capture for each way of ending: the command loop is over after a close
    // or drop, and the record count of the first round must not leak into the second. The agents
    // can be shared.
    Backend backend;
    base::log::Capture capture;
    block(ends_by(&backend, &agents, how, &capture));
  }
}

// ------------------------------------------------------------------ host-answered frames

asio::awaitable<void> host_answers(Backend* backend, const Agents* agents) {
  // The replies are awaited on the outgoing queue and not on the worker output, which is what
  // shows that the host answered these frames itself.
  Era era = co_await start_era(*backend, *agents, w::Settings{3, 2, std::chrono::seconds(300)});
  backend->text(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})");
  Value init = co_await era.next_out();
  EXPECT_EQ(*init.find("id"), Value(1));
  const Value* result = init.find("result");
  CO_ASSERT(result && result->find("protocolVersion"));
  EXPECT_EQ(*result->find("protocolVersion"), Value(1));

  backend->text(R"({"jsonrpc":"2.0","id":"l","method":"session/list","params":{}})");
  Value listed = co_await era.next_out();
  EXPECT_EQ(*listed.find("id"), Value("l"));
  CO_ASSERT(listed.find("result") && listed.find("result")->find("sessions"));

  // A batch of the two is answered as one array, in frame order.
  backend->text(
      R"([{"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}},)"
      R"({"jsonrpc":"2.0","id":3,"method":"session/list","params":{}}])");
  Value both = co_await era.next_out();
  // One queue message holds both answers. Two separate objects, or an array in order of
  // completion, would break the caller's batch.
  CO_ASSERT(both.is_array() && both.as_array().size() == 2u);
  EXPECT_EQ(*both.as_array()[0].find("id"), Value(2));
  EXPECT_EQ(*both.as_array()[1].find("id"), Value(3));

  // An initialize the host cannot accept is answered with a host error.
  backend->text(R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":7})");
  Value refused = co_await era.next_out();
  EXPECT_EQ(*refused.find("id"), Value(4));
  CO_ASSERT(refused.find("error"));
  // -32603 is JSON-RPC's code for an internal error. The request has a usable id, so it gets an
  // answer that names it.
  EXPECT_EQ(*refused.find("error")->find("code"), Value(-32603));

  backend->close(1000);
  (void)co_await era.ended();
}

TEST(WspumpPump, InitializeAndSessionListAreAnsweredByTheHost) {
  Agents agents("host");
  Backend backend;
  block(host_answers(&backend, &agents));
  // Only the discovery child saw anything: no session worker was started.
  for (const auto& line : agents.lines()) EXPECT_EQ(line.substr(line.find(' ') + 1), "none") << line;
}

// ------------------------------------------------------------------ sessions through workers

asio::awaitable<void> session_flow(Backend* backend, const Agents* agents) {
  Era era = co_await start_era(*backend, *agents, w::Settings{3, 2, std::chrono::seconds(300)});
  // The set-up record has to arrive before the request it describes, since routing looks it up by
  // request id when session/new comes in. `refusals` shows what happens without it.
  backend->text(setup_envelope("2", kS1));
  backend->text(session_new(2));
  std::vector<Value> others;
  auto created_op = era.child_answer(Value(2), &others);
  Value created = co_await std::move(created_op);
  CO_ASSERT(created.find("result"));
  const std::string native = "native-" + std::string(kS1);
  EXPECT_EQ(*created.find("result")->find("sessionId"), Value(native));
  // The host's own initialize for the worker never reaches the backend.
  for (const Value& v : others) EXPECT_EQ(v.find("id"), nullptr) << write_compact(v);

  // A prompt in the bound native session: its update and its answer come back.
  backend->text(prompt(3, native, "hi"));
  others.clear();
  auto answered_op = era.child_answer(Value(3), &others);
  Value answered = co_await std::move(answered_op);
  CO_ASSERT(answered.find("result"));
  EXPECT_EQ(*answered.find("result")->find("stopReason"), Value("end_turn"));

  // The fingerprint of the backend session is the pool's digest of its history.
  backend->text(R"({"type":"getSessionFingerprint","id":"f","sessionId":")" + std::string(kS1) + R"("})");
  Value fp;
  for (;;) {
    // Other messages may share the queue, so this loops until the fingerprint result appears
    // rather than trusting the first message.
    fp = co_await era.next_out();
    if (fp.find("type") && *fp.find("type") == Value("getSessionFingerprintResult")) break;
  }
  const Value* digest = fp.find("fingerprint");
  CO_ASSERT(digest && digest->is_string());
  EXPECT_TRUE(std::regex_match(digest->as_string(), std::regex("[0-9a-f]{40}"))) << digest->as_string();
  // Two checks belong together: the digest has the form of 40 lowercase hex digits, and the reply
  // is the very value the pool holds, asked for by backend session id.
  EXPECT_EQ(era.pool->sessions().digest(kS1), digest->as_string());
  EXPECT_EQ(*fp.find("sessionId"), Value(kS1));

  // setMode changes the policy of the native session: a permission ask relayed under "ask" is
  // settled by "auto" at once and the prompt completes as allowed.
  backend->text(prompt(4, native, "task:permission"));
  // (The snapshot envelope after the previous prompt may come first.)
  Value relayed = co_await era.next_child();
  while (!relayed.find("method") && relayed.find("type")) relayed = co_await era.next_child();
  CO_ASSERT(relayed.find("method"));
  EXPECT_EQ(*relayed.find("method"), Value("session/request_permission"));
  // setMode names the native session, while the fingerprint request above used the backend's id.
  // The relayed ask gets no answer from the test, so the end_turn below can come only through the
  // mode change.
  backend->text(R"({"type":"setMode","mode":"auto","sessionId":")" + native + R"("})");
  auto allowed_op = era.child_answer(Value(4));
  Value allowed = co_await std::move(allowed_op);
  CO_ASSERT(allowed.find("result"));
  EXPECT_EQ(*allowed.find("result")->find("stopReason"), Value("end_turn"));

  backend->close(1000);
  auto ended = co_await era.ended();
  EXPECT_TRUE(ended.has_value());
}

TEST(WspumpPump, SessionSetupThenSessionNewReachesAWorker) {
  Agents agents("session");
  Backend backend;
  block(session_flow(&backend, &agents));
  auto lines = agents.lines();
  const std::string s1(kS1);
  // One worker serves the whole session: a single initialize, a single session/new and then the
  // two prompts with ids 3 and 4. A second initialize would mean a second worker or a repeated
  // handshake.
  std::vector<std::string> expected{"initialize " + s1, "session/new " + s1, "session/prompt " + s1,
                                    "session/prompt " + s1};
  EXPECT_EQ(lines, expected);
}

// ------------------------------------------------------------------ refusals

asio::awaitable<void> refusals(Backend* backend, const Agents* agents, base::log::Capture* capture) {
  // These settings leave one worker slot, as the "(1/1)" in the messages below shows, so one
  // hanging prompt is enough to fill the pool.
  Era era = co_await start_era(*backend, *agents, w::Settings{1, 1, std::chrono::seconds(300)});

  // A batch whose requests belong to two sessions is refused as a whole; only its requests are
  // answered, and its set-up records are gone.
  backend->text(setup_envelope("10", kS1));
  backend->text(setup_envelope("11", kS2));
  // The third frame is a notification without an id. JSON-RPC gives it no reply, so three frames
  // in yield two errors out, for 10 and 11.
  backend->text(R"([)" + session_new(10) + "," + session_new(11) + R"(,{"jsonrpc":"2.0","method":"session/update"}])");
  Value refused = co_await era.next_out();
  CO_ASSERT(refused.is_array() && refused.as_array().size() == 2u);
  EXPECT_EQ(write_compact(refused.as_array()[0]),
            R"({"jsonrpc":"2.0","id":10,"error":{"code":-32603,"message":"batched ACP frame spans multiple native workers"}})");
  EXPECT_EQ(*refused.as_array()[1].find("id"), Value(11));
  // The refused batch used up its set-up records. The session/new with id 13 further down
  // therefore brings its own, although kS1 was already named for id 10.
  EXPECT_EQ(era.pool->sessions().setups(), 0u);

  // A request without a set-up record is refused by routing with its outermost message.
  backend->text(session_new(12));
  Value unrouted = co_await era.next_out();
  EXPECT_EQ(write_compact(unrouted),
            R"({"jsonrpc":"2.0","id":12,"error":{"code":-32603,"message":"Backend session context required before execution"}})");

  // One worker slot, held by a prompt that never ends: a second session gets the capacity envelope.
  backend->text(setup_envelope("13", kS1));
  backend->text(session_new(13));
  auto created_op = era.child_answer(Value(13));
  Value created = co_await std::move(created_op);
  CO_ASSERT(created.find("result"));
  backend->text(prompt(14, "native-" + std::string(kS1), "task:hang"));
  // Once the hanging prompt is written to the agent, its request holds the only slot.
  (void)co_await era.written_to_agent("task:hang");
  backend->text(setup_envelope("15", kS2));
  backend->text(session_new(15));
  Value full = co_await era.next_out();
  // A full pool is reported as a product envelope with a requestId and not as a JSON-RPC error, so
  // the backend can tell "try again" from a request that failed.
  EXPECT_EQ(write_compact(full),
            R"({"type":"sessionStartupError","requestId":15,"error":{"code":"unavailable","message":"All worker slots are occupied (1/1). Try again shortly."}})");
  // The host-answered road meets the same full pool: its envelope goes out at once, and of a batch
  // only the frames that were answered are left in the reply array.
  backend->text(R"([{"jsonrpc":"2.0","id":"d","method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}},)"
                R"({"jsonrpc":"2.0","id":"e","method":"initialize","params":7}])");
  Value discovery_full = co_await era.next_out();
  EXPECT_EQ(write_compact(discovery_full),
            R"({"type":"sessionStartupError","requestId":"d","error":{"code":"unavailable","message":"All worker slots are occupied (1/1). Try again shortly."}})");
  Value rest = co_await era.next_out();
  // The batch shrinks to one entry but stays an array. The envelope for "d" goes first and on its
  // own; "e" fails on its params and so gets an ordinary error whatever the state of the pool.
  EXPECT_EQ(write_compact(rest),
            R"([{"jsonrpc":"2.0","id":"e","error":{"code":-32603,"message":"invalid caller initialization"}}])");

  // With the era's pending set full, a routed request is refused, a notification only warned
  // about, and a cancellation still reaches the worker holding the request it cancels.
  const std::string text = "[" + prompt(21, "native-" + std::string(kS1), "later") +
                           R"(,{"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"x"}})" +
                           R"(,{"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":14}}])";
  // A channel of its own, so that what this one routing writes toward the agent can be told apart
  // from the frames the running pump reports on `era.observed`.
  auto [obs_tx, obs_rx] = base::async::mpsc::channel<bridge::agent::ObservedAcpFrame>(16);
  // Built by hand and routed directly, which lets the last flag declare the pending set full
  // without having to fill it. The raw text and the parsed value must describe the same frame, and
  // the outgoing sender is the era's, so `next_out` still sees the replies.
  ows::CallerFrame frame{text,
                         parse(text),
                         era.pool,
                         *era.outgoing_tx,
                         std::make_shared<std::atomic<bool>>(true),
                         bridge::agent::AcpFrameObserver(std::move(obs_tx)),
                         true};
  auto routed = co_await ows::route_caller_frame(std::move(frame));
  EXPECT_TRUE(routed.has_value());
  Value capacity = co_await era.next_out();
  // The refusal comes out as a single object although the request arrived inside a batch.
  EXPECT_EQ(write_compact(capacity),
            R"({"jsonrpc":"2.0","id":21,"error":{"code":-32603,"message":"Host pending-request capacity exceeded"}})");
  EXPECT_EQ(capture->find("remote notification exceeded pending-request capacity").size(), 1u);
  auto cancel = obs_rx.try_recv();
  CO_ASSERT(cancel.has_value());
  // What is forwarded is rebuilt from the frames that survive: three came in, the prompt was
  // refused, the notification dropped with a warning, and the cancellation goes on alone, still as
  // an array. Cancelling must work at the limit, since it is a way to free a place.
  EXPECT_EQ(cancel->frame, R"([{"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":14}}])");
  EXPECT_FALSE(obs_rx.try_recv().has_value());

  backend->close(1000);
  (void)co_await era.ended();
}

TEST(WspumpPump, BatchCheckRoutingAndCapacityRefusals) {
  Agents agents("refusals");
  Backend backend;
  base::log::Capture capture;
  block(refusals(&backend, &agents, &capture));
}

// ------------------------------------------------------------------ with a local hub

asio::awaitable<void> hub_flow(Backend* backend, const Agents* agents, std::shared_ptr<bridge::local::LocalRouting> hub,
                               std::uint64_t owner) {
  // The link's shared settlement writer, played by the test.
  auto settlements = hub->permissions()->take_settlements();
  // The settlements receiver is taken from the hub before the era starts, so no settlement can be
  // produced before the test is ready to read it.
  Era era = co_await start_era(*backend, *agents, w::Settings{3, 2, std::chrono::seconds(300)}, hub, owner);
  backend->text(setup_envelope("50", kS1));
  backend->text(session_new(50));
  auto created_op = era.child_answer(Value(50));
  Value created = co_await std::move(created_op);
  CO_ASSERT(created.find("result"));
  const std::string native = "native-" + std::string(kS1);

  // The agent's permission ask is relayed to the era's owner; the backend's answer is settled by
  // the hub's broker before routing (its settlement goes to the link's shared writer), and nothing
  // of it is written to the agent as a caller frame.
  backend->text(prompt(51, native, "task:permission"));
  Value relayed = co_await era.next_child();
  while (!relayed.find("method")) relayed = co_await era.next_child();
  CO_ASSERT(*relayed.find("method") == Value("session/request_permission"));
  // The answer must carry the id the relay used toward the backend. The broker finds the waiting
  // ask by it, and the settlement below names the same id.
  const Value relay_id = *relayed.find("id");
  backend->text(write_compact(base::json::Object{
      {"jsonrpc", "2.0"},
      {"id", relay_id},
      {"result", base::json::Object{{"outcome", base::json::Object{{"outcome", "selected"}, {"optionId", "yes"}}}}}}));
  auto settled = co_await base::async::timeout(60s, settlements.recv());
  CO_ASSERT(settled && *settled);
  EXPECT_EQ((*settled)->relay_id, relay_id.as_string());
  EXPECT_NE((*settled)->frame.find(R"("optionId":"yes")"), std::string::npos) << (*settled)->frame;
  (void)co_await era.barrier(*backend);
  for (;;) {
    // This check for absence makes sense only after the barrier above: by then the pump has
    // handled the backend's answer, so a caller frame carrying the relay id would already have
    // been observed. The id is searched in its JSON form, quotes included.
    auto seen = era.observed->try_recv();
    if (!seen) break;
    EXPECT_EQ(seen->frame.find(write_compact(relay_id)), std::string::npos) << seen->frame;
  }

  backend->close(1000);
  (void)co_await era.ended();
}

TEST(WspumpPump, WithAHubTheEraOwnersAnswersAreSettledBeforeRouting) {
  Agents agents("hub");
  Backend backend;
  auto hub = std::make_shared<bridge::local::LocalRouting>();
  // The owner object stays in this scope for the whole run, while the era gets only its number.
  auto owner = hub->permissions()->owner(true);
  block(hub_flow(&backend, &agents, hub, owner.number()));
}

// ------------------------------------------------------------------ caller-initialize contract

asio::awaitable<void> contract_checks(Backend* backend, const Agents* agents) {
  Era era = co_await start_era(*backend, *agents, w::Settings{3, 2, std::chrono::seconds(300)});
  // A real session is opened first because the checks need a worker whose handshake is complete;
  // `by_native` then finds it through the native id the agent returned.
  backend->text(setup_envelope("60", kS1));
  backend->text(session_new(60));
  auto created_op = era.child_answer(Value(60));
  Value created = co_await std::move(created_op);
  CO_ASSERT(created.find("result"));
  w::WorkerPtr worker = era.pool->by_native("native-" + std::string(kS1));
  CO_ASSERT(worker != nullptr);

  // The routing initialized the worker under the host's own request; the slot records the pair.
  auto negotiation = worker->slot()->negotiation();
  CO_ASSERT(negotiation.has_value());
  EXPECT_EQ(*negotiation->first.find("protocolVersion"), Value(1));
  EXPECT_EQ(*negotiation->first.find("clientInfo"), parse(R"({"name":"vrell-acp","version":"0.14.0"})"));
  // Kept so that the cases can offer the capabilities the agent really reported. A case that
  // should pass then differs from a failing one in exactly the field under test.
  const Value agent_caps = *negotiation->second.find("agentCapabilities");

  // One row of the contract table. `caller_result` picks the function to call, and `error` doubles
  // as the expected outcome.
  struct Case {
    Value request;
    std::optional<Value> caller_result;  // set: ensure_initialized_for
    std::string error;                   // empty: succeeds
  };
  const Value v2 = parse(R"({"jsonrpc":"2.0","id":"c","method":"initialize","params":{"protocolVersion":2,"clientCapabilities":{}}})");
  std::vector<Case> cases;
  // The first three rows test the request alone: the host's own passes, protocol version 2 is a
  // different contract from the negotiated 1, and params of 7 can't be read as an initialize.
  cases.push_back({ows::host_initialize_request(), std::nullopt, ""});
  cases.push_back({v2, std::nullopt, "native peer has a different caller initialization contract"});
  cases.push_back({parse(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":7})"), std::nullopt,
                   "invalid caller initialization"});
  // The last three rows test the result a caller was given. Version 1 with the agent's real
  // capabilities matches; empty capabilities, or a missing protocolVersion, count as a different
  // negotiation even though the request is the host's own.
  cases.push_back({ows::host_initialize_request(),
                   Value(base::json::Object{{"protocolVersion", 1}, {"agentCapabilities", agent_caps}}), ""});
  cases.push_back({ows::host_initialize_request(), parse(R"({"protocolVersion":1,"agentCapabilities":{}})"),
                   "native execution negotiation differs from caller contract"});
  cases.push_back({ows::host_initialize_request(), Value(base::json::Object{{"agentCapabilities", agent_caps}}),
                   "native execution negotiation differs from caller contract"});
  for (auto& c : cases) {
    base::Result<void> outcome;
    if (c.caller_result) {
      auto op = ows::ensure_initialized_for(era.pool, worker, c.request, *c.caller_result);
      outcome = co_await std::move(op);
    } else {
      auto op = ows::initialize_peer(era.pool, worker, c.request);
      outcome = co_await std::move(op);
    }
    if (c.error.empty()) {
      // gtest evaluates the streamed part only when the check fails, so `error()` is not read on a
      // successful outcome.
      EXPECT_TRUE(outcome.has_value()) << write_compact(c.request) << ": " << outcome.error().message();
    } else {
      CO_ASSERT(!outcome.has_value());
      EXPECT_EQ(outcome.error().message(), c.error) << write_compact(c.request);
    }
  }
  // Only one initialize ever reached the agent: later exchanges are answered by its interposer.
  EXPECT_EQ(era.pool->requests().size(), 0u);

  // A negotiated worker keeps its contract and slot checks through both forms: the host's own
  // request still passes, another contract is still refused, and once the slot retires neither
  // form reaches the agent again.
  auto settled = w::host_peer_initialized(worker);
  CO_ASSERT(settled.has_value());
  EXPECT_TRUE(settled->has_value());
  auto host_form = ows::initialize_peer(era.pool, worker);
  auto host_outcome = co_await std::move(host_form);
  EXPECT_TRUE(host_outcome.has_value());
  auto other_form = ows::initialize_peer(era.pool, worker, v2);
  auto other_outcome = co_await std::move(other_form);
  CO_ASSERT(!other_outcome.has_value());
  EXPECT_EQ(other_outcome.error().message(), "native peer has a different caller initialization contract");
  // A refused contract must not overwrite the negotiated one, so the pair is compared with the
  // copy taken at the start.
  EXPECT_EQ(worker->slot()->negotiation(), negotiation);
  CO_ASSERT(worker->slot()->mark_retiring());
  settled = w::host_peer_initialized(worker);
  CO_ASSERT(settled.has_value() && !settled->has_value());
  EXPECT_EQ(settled->error().message(), "native worker retiring");
  // Both overloads are tried: the one that supplies the host's request itself and the one given a
  // request. Each has to check the slot, even though this request passed before the slot was
  // retiring.
  for (bool host : {true, false}) {
    base::Result<void> outcome;
    if (host) {
      auto op = ows::initialize_peer(era.pool, worker);
      outcome = co_await std::move(op);
    } else {
      auto op = ows::initialize_peer(era.pool, worker, ows::host_initialize_request());
      outcome = co_await std::move(op);
    }
    CO_ASSERT(!outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "native worker retiring") << host;
  }

  backend->close(1000);
  (void)co_await era.ended();
}

TEST(WspumpCallerFrames, InitializeContractAndNegotiationChecks) {
  Agents agents("contract");
  Backend backend;
  block(contract_checks(&backend, &agents));
  auto lines = agents.lines();
  // The count is taken after the run and covers all the exchanges above, the refused and the
  // repeated ones included.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "initialize " + std::string(kS1)), 1);
}

// ------------------------------------------------------------------ a dead agent

asio::awaitable<void> dead_worker(Backend* backend, const Agents* agents) {
  Era era = co_await start_era(*backend, *agents, w::Settings{3, 2, std::chrono::seconds(300)});
  backend->text(setup_envelope("40", kS1));
  backend->text(session_new(40));
  auto created_op = era.child_answer(Value(40));
  Value created = co_await std::move(created_op);
  CO_ASSERT(created.find("result"));
  const std::string native = "native-" + std::string(kS1);
  w::WorkerPtr worker = era.pool->by_native(native);
  CO_ASSERT(worker != nullptr);

  // The agent's input goes away under the worker (its writer is gone); nothing else changes.
  era.pool->shutdown();
  for (;;) {
    // Writes until one fails, since the input does not have to be gone the moment `shutdown`
    // returns. The probe is a notification without an id, so nothing waits for an answer to it.
    auto probe = worker->write(R"({"jsonrpc":"2.0","method":"$/probe"})");
    auto written = co_await std::move(probe);
    if (!written) break;
    co_await base::async::sleep(5ms);
  }

  // A prompt routed to it is answered as uncertain, and the era goes on.
  backend->text(prompt(41, native, "hi"));
  // The failure is reported by the host on the outgoing queue, because the worker can no longer
  // answer. The message calls the outcome uncertain, which differs from a plain refusal: the
  // caller may not assume that nothing was done.
  Value failed = co_await era.next_out();
  EXPECT_EQ(write_compact(failed),
            R"({"jsonrpc":"2.0","id":41,"error":{"code":-32603,"message":"Native worker exited; request outcome uncertain"}})");
  auto after = co_await era.barrier(*backend);
  EXPECT_TRUE(after.empty());
  // The failed prompt has been taken off the request table; left there, it would hold one of the
  // era's pending places.
  EXPECT_EQ(era.pool->requests().size(), 0u);

  backend->close(1000);
  auto ended = co_await era.ended();
  EXPECT_TRUE(ended.has_value());
}

// Routed requests count toward the era's limit until their worker answers them, though each
// routing ends once its frame is written.
asio::awaitable<void> unanswered_requests_fill_the_limit(Backend* backend, const Agents* agents) {
  Era era = co_await start_era(*backend, *agents, w::Settings{3, 2, std::chrono::seconds(300)});
  backend->text(setup_envelope("2", kS1));
  backend->text(session_new(2));
  auto created_op = era.child_answer(Value(2));
  Value created = co_await std::move(created_op);
  CO_ASSERT(created.find("result"));
  const std::string native = "native-" + std::string(kS1);
  // Ids 1000 to 1255, 256 prompts in all, exactly the number the limit admits. The hanging task
  // keeps them unanswered.
  for (int id = 1000; id < 1256; ++id) backend->text(prompt(id, native, "task:hang"));
  (void)co_await era.barrier(*backend);
  // The barrier shows that the frames were read, but registering a request may finish later, so
  // the table is polled. 6000 rounds of 10 ms bound the wait at about 60 seconds, and the check
  // below reports a shortfall.
  for (int waited = 0; era.pool->requests().size() < 256 && waited < 6000; ++waited) co_await base::async::sleep(10ms);
  EXPECT_EQ(era.pool->requests().size(), 256u);

  backend->text(prompt(2000, native, "later"));
  Value refused = co_await era.next_out();
  EXPECT_EQ(write_compact(refused),
            R"({"jsonrpc":"2.0","id":2000,"error":{"code":-32603,"message":"Host pending-request capacity exceeded"}})");
  // Host-answered frames meet the same limit as routed ones: an initialize that would otherwise
  // succeed is refused while 256 prompts are open.
  backend->text(R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})");
  Value host = co_await era.next_out();
  EXPECT_EQ(write_compact(host),
            R"({"jsonrpc":"2.0","id":"i","error":{"code":-32603,"message":"Host pending-request capacity exceeded"}})");
  EXPECT_EQ(era.pool->requests().size(), 256u);
  // The refused prompt never went toward the agent.
  std::size_t prompts = 0;
  // Drains the frames observed so far. All 256 admitted prompts must be there and the refused one
  // must not, which shows that the refusal comes before anything is written to the agent.
  while (auto seen = era.observed->try_recv()) {
    EXPECT_EQ(seen->frame.find("later"), std::string::npos) << seen->frame;
    if (seen->frame.find("task:hang") != std::string::npos) ++prompts;
  }
  EXPECT_EQ(prompts, 256u);

  backend->close(1000);
  (void)co_await era.ended();
  // The hanging prompts do not finish by themselves, so the pool is shut down explicitly once the
  // era has ended.
  era.pool->shutdown();
}

TEST(WspumpPump, UnansweredRoutedRequestsCountTowardThePendingLimit) {
  Agents agents("limit");
  Backend backend;
  block(unanswered_requests_fill_the_limit(&backend, &agents));
}

TEST(WspumpPump, AWorkerWhoseInputClosedFailsOnlyItsOwnRequests) {
  Agents agents("dead");
  Backend backend;
  block(dead_worker(&backend, &agents));
}

// ------------------------------------------------------------------ product results

asio::awaitable<base::Result<Value>> bind_call(std::shared_ptr<w::Workers> pool, std::string id) {
  // `id` is chosen by the caller and comes back in the result; it is what ties the answer on the
  // socket to this waiting call.
  Value request = base::json::Object{{"type", "sessionBind"}, {"id", id}, {"sessionId", kS1}, {"nativeSessionId", "n"}};
  auto op = pool->backend().product_call(std::move(request));
  co_return co_await std::move(op);
}

// Plays the backend's side of one product call: reads the request off the era's queue and
// answers it through the socket, so the answer must pass the pump to reach the waiting call.
asio::awaitable<Value> answer_product(Era* era, Backend* backend, std::string result_text) {
  // Takes the very next queue message as the product request, so nothing else may be waiting on
  // the queue when this runs.
  Value request = co_await era->next_out();
  const Value* id = request.find("id");
  if (!id) throw std::runtime_error("product request without id");
  auto reply = parse(result_text);
  // The id is copied from the request as it was sent, so the scripted reply text does not need to
  // know it.
  reply.as_object().set("id", *id);
  backend->text(write_compact(reply));
  co_return request;
}

asio::awaitable<void> product_results(Backend* backend, const Agents* agents) {
  using namespace asio::experimental::awaitable_operators;
  Era era = co_await start_era(*backend, *agents, w::Settings{3, 2, std::chrono::seconds(300)});
  // Tells the link which queue product calls go to. `start_era` does not do this, so it has to
  // come before `bind_call`, whose request would otherwise have no queue to go out on.
  bridge::backend::EraLink::of(*era.pool)->note_era_socket(*era.outgoing_tx);
  const std::string id = "0b7e8f1c-5d2a-4c3b-9a1e-2f3d4c5b6a79";
  auto call = bind_call(era.pool, id);
  auto answer = answer_product(&era, backend, std::string(R"({"type":"sessionBindResult","ok":true})"));
  // Both sides have to run together: the call finishes only after its answer arrives, and the
  // answer is sent only after the request was read. Awaiting one before starting the other would
  // leave it waiting.
  auto both = std::move(call) && std::move(answer);
  auto [result, request] = co_await std::move(both);
  EXPECT_EQ(*request.find("type"), Value("sessionBind"));
  EXPECT_EQ(*request.find("id"), Value(id));
  CO_ASSERT(result.has_value());
  // The result passed through the socket and the pump before it reached the call, so this checks
  // the whole path and not only the link.
  EXPECT_EQ(*result->find("ok"), Value(true));
  backend->close(1000);
  (void)co_await era.ended();
}

TEST(WspumpPump, ProductResultsReachTheWaitingCall) {
  Agents agents("product");
  Backend backend;
  block(product_results(&backend, &agents));
}

}  // namespace
