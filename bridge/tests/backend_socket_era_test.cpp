// One socket era against a local WebSocket server: the writer's sources and permission filter, the
// pinger, the watchdog, retirement notices, the observer and the era's start and end. The reader
// loop is a small stand-in here (the real one routes frames); it only notes Pongs and the close.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "tests/support/server.hpp"
#include "bridge/local/routing.hpp"
#include "bridge/tests/test_support.hpp"
#include "bridge/backend/connection.hpp"
#include "bridge/backend/era_link.hpp"
#include "bridge/backend/socket_era.hpp"

namespace {

namespace asio = boost::asio;
namespace ows = bridge::backend;
namespace w = bridge::pool;
using Kind = base::net::WsEvent::Kind;
using namespace std::chrono_literals;

// What the stand-in reader saw of its era.
struct ReaderView {
  // Held by the reader while it fills the fields and by a test thread that reads owner_id while
  // the era is still running.
  std::mutex mutex;
  bool queue_published = false;
  std::optional<std::uint64_t> owner_id;
  ows::Liveness live;
  std::optional<bridge::backend::EraSender> outgoing;
  std::promise<void> started;  // set once the reader has noted the above
};
// The era takes its reader as a plain function, which has no captures, so the view is passed
// through this global. A test sets it before run_era and clears it before its local view goes
// away; null means that nothing is noted.
ReaderView* g_view = nullptr;

// Notes Pongs and answers each with a text "pong" (the test server reports a ping only together with
// the next message); a text "fatal" ends the era with an error; anything else is ignored.
asio::awaitable<ows::EraResult> stand_in_reader(ows::PumpInputs inputs) {
  if (g_view) {
    std::lock_guard lock(g_view->mutex);
    // Looks the link up through the pool, as a reader has no other handle on it, and records that
    // the era's queue was already published when the reader began.
    g_view->queue_published = bridge::backend::EraLink::of(*inputs.pool)->era_socket().has_value();
    g_view->owner_id = inputs.owner_id;
    g_view->live = inputs.live;
    g_view->outgoing = inputs.outgoing;
    // A promise can be set only once, so a view serves a single era. Whoever waits on it must
    // still take the mutex before reading the fields.
    g_view->started.set_value();
  }
  for (;;) {
    auto event = co_await inputs.socket->next();
    switch (event.kind) {
      case Kind::Pong:
        // This is what moves the watchdog's instant; without it an era would be ended at its Pong
        // limit however well the server answers.
        inputs.last_pong.send(std::chrono::steady_clock::now());
        (void)inputs.outgoing.try_send(bridge::backend::WsMessage::text("pong"));
        break;
      case Kind::Close:
      case Kind::Dropped:
        // A closed or dropped socket is reported as closed(), which the era turns into a
        // successful result; the failure() below becomes the era's own error.
        co_return std::unexpected(ows::EraError::closed());
      case Kind::Text:
        if (event.data == "fatal") co_return std::unexpected(ows::EraError::failure(base::Error("reader broke")));
        break;
      default:
        break;
    }
  }
}

// A server whose /ws connections run `script` on the server's thread; its events are recorded.
struct Backend {
  using Script = std::function<asio::awaitable<void>(base::net::WsPeer&, std::vector<base::net::WsEvent>&)>;
  base::net::Server server;
  std::mutex mutex;
  std::vector<base::net::WsEvent> events;
  std::promise<void> done;
  // Takes its future from done, so done has to be declared above it: members are initialised in
  // declaration order.
  std::future<void> finished = done.get_future();

  explicit Backend(Script script) {
    // The handler keeps this and sets a one-shot promise at its end, so a Backend must stay where
    // it was built and serves one connection.
    server.websocket("/ws", [this, script](base::net::WsPeer& peer) -> asio::awaitable<void> {
      std::vector<base::net::WsEvent> seen;
      co_await script(peer, seen);
      {
        // The events are handed over in one step after the script has ended; until then only the
        // script's own list grows.
        std::lock_guard lock(mutex);
        events = seen;
      }
      done.set_value();
    });
  }
  std::string url() const { return server.url("ws") + "/ws?token=hidden"; }
  // The wait is bounded so that a script that never ends fails the test instead of hanging it.
  // After such a failure the list returned may be empty.
  std::vector<base::net::WsEvent> wait_events() {
    EXPECT_EQ(finished.wait_for(60s), std::future_status::ready);
    std::lock_guard lock(mutex);
    return events;
  }
};

// Reads until `stop` says so (or the client goes), recording what arrived.
asio::awaitable<void> read_until(base::net::WsPeer& peer, std::vector<base::net::WsEvent>& seen,
                                 std::function<bool(const std::vector<base::net::WsEvent>&)> stop) {
  // Each event is recorded before any check, so stop is never given an empty list and may call
  // back() on it. Close or Dropped ends the loop without asking stop, which is why a stop that
  // returns false simply drains the peer until the client leaves.
  for (;;) {
    auto event = co_await peer.read();
    seen.push_back(event);
    if (event.kind == Kind::Close || event.kind == Kind::Dropped) co_return;
    if (stop(seen)) co_return;
  }
}

std::size_t count(const std::vector<base::net::WsEvent>& seen, Kind kind) {
  return static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& e) { return e.kind == kind; }));
}

struct EraRun {
  base::Result<void> result;
  // Read after the era has returned but before the pool shuts down, so an empty value shows that
  // the era itself withdrew its queue.
  std::optional<bridge::backend::EraSender> published_after;
  std::chrono::steady_clock::duration took{};
};

// Runs one era against `url` with the stand-in reader; `prepare` may queue child output first.
struct EraOptions {
  // With a minute for both periods, neither a repeated ping nor the watchdog plays a part in a
  // short test. The ping at the start of the era is sent all the same.
  ows::LinkDurations durations = ows::LinkDurations::parse("ping_interval=60000,watchdog_period=60000");
  std::shared_ptr<bridge::local::LocalRouting> local;
  std::optional<bridge::agent::AcpFrameObserver> observer;
  std::vector<w::ChildOutput> waiting;
};

EraRun run_era(std::string url, EraOptions options) {
  base::async::Runtime runtime;
  // Url and options are parameters, not captures, so they live in the coroutine's frame and not in
  // the temporary lambda.
  return runtime.block_on([](std::string url, EraOptions options) -> asio::awaitable<EraRun> {
    auto executor = co_await asio::this_coro::executor;
    auto channel = base::async::mpsc::channel<w::ChildOutput>(256);
    auto pool = w::Workers::create(executor, base::process::Command("true"), channel.first, w::Settings{}, {},
                                   options.local);
    if (!pool) throw std::runtime_error(pool.error().report());
    auto link = bridge::backend::EraLink::attach(*pool);
    // Queued before the era runs, so its writer finds this output already waiting. try_send does
    // not wait for room; the channel's 256 places are far more than the few items a test queues.
    for (auto& item : options.waiting) (void)channel.first.try_send(std::move(item));
    ows::EraContext context{url, "%2Ftmp", options.observer, *pool, options.local, options.durations,
                            &stand_in_reader};
    ows::LentOutput output{std::move(channel.second), true};
    // Left empty, so no connection is handed over and the era has to dial the url itself.
    std::optional<base::net::WsClient> initial;
    const auto start = std::chrono::steady_clock::now();
    auto result = co_await ows::run_socket_era(context, initial, output);
    // The time is taken here, ahead of the shutdown, so took covers the dial and the era but not
    // the pool's end.
    EraRun run{std::move(result), link->era_socket(), std::chrono::steady_clock::now() - start};
    (*pool)->shutdown();
    co_return run;
  }(std::move(url), std::move(options)));
}

// Without a broker the item goes out unfiltered; with one, the era drops permission requests that
// the broker no longer holds open.
w::ChildOutput output_of(std::string text, std::shared_ptr<bridge::permission::Permissions> broker = nullptr) {
  auto item = w::ChildOutput::from(std::move(text));
  if (broker) item.broker = std::move(broker);
  return item;
}

TEST(WslinkEra, RedialFailureIsLoggedRedactedAndEndsThePassCleanly) {
  base::net::Server server;
  // Answering the upgrade with a plain 503 makes the dial itself fail, so no era ever begins.
  server.route("GET", "/ws", [](base::net::ServerRequest) -> asio::awaitable<base::net::ServerResponse> {
    base::net::ServerResponse response;
    response.status = 503;
    co_return response;
  });
  // Has to exist before the run, as the warning is logged during it.
  base::log::Capture capture;
  auto run = run_era(server.url("ws") + "/ws?token=hidden#f", {});
  // A failed dial is no error to the caller: the pass ends with success and the log record is the
  // only trace of it.
  EXPECT_TRUE(run.result);
  auto records = capture.find("ACP WebSocket re-dial failed; backing off");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::log::Level::warn);
  EXPECT_EQ(records[0].target, "vrell_acp::transport::outbound_ws::socket_era");
  ASSERT_NE(records[0].field("url"), nullptr);
  // The address dialled ended in "?token=hidden#f"; the logged one stops at "/ws", so neither
  // query nor fragment reaches the log.
  EXPECT_EQ(records[0].field("url")->render(), server.url("ws") + "/ws");
  ASSERT_NE(records[0].field("error"), nullptr);
  EXPECT_EQ(records[0].field("error")->render(), "HTTP 503");
}

TEST(WslinkEra, HelloThenAnEmptyPingThenTheEraEndsOnClose) {
  ReaderView view;
  g_view = &view;
  Backend backend([](base::net::WsPeer& peer, std::vector<base::net::WsEvent>& seen) -> asio::awaitable<void> {
    // The three events are the hello, the first ping and the reader's "pong" text. That text is
    // needed, because the server reports the ping only once a further message arrives.
    co_await read_until(peer, seen, [](const auto& s) { return s.size() == 3; });
    co_await peer.close(1000);
    co_await read_until(peer, seen, [](const auto&) { return false; });
  });
  auto run = run_era(backend.url(), {});
  // The global points at a local of this test, so it is cleared before that local goes out of
  // scope.
  g_view = nullptr;
  EXPECT_TRUE(run.result);
  auto seen = backend.wait_events();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], (base::net::WsEvent{Kind::Text, std::string(ows::kHello), 0}));
  EXPECT_EQ(seen[1], (base::net::WsEvent{Kind::Ping, "", 0}));
  EXPECT_EQ(seen[2], (base::net::WsEvent{Kind::Text, "pong", 0}));
  // The queue was published for the era and withdrawn at its end; the flag went down.
  EXPECT_TRUE(view.queue_published);
  EXPECT_FALSE(run.published_after.has_value());
  ASSERT_TRUE(view.live);
  // The view shares the flag with the era, so it can still be read once the era is over.
  EXPECT_FALSE(view.live->load());
  EXPECT_FALSE(view.owner_id.has_value());  // no local routing: no era owner
  ASSERT_TRUE(view.outgoing);
  EXPECT_TRUE(view.outgoing->is_closed());  // the era's queue is gone with the era
}

TEST(WslinkEra, WaitingChildOutputGoesFirstInOrderAndFilteredByItsBroker) {
  auto broker = bridge::permission::Permissions::create();
  // The id bears the broker's own prefix, but the broker was never given such a request, so it
  // counts as one that is no longer pending.
  const std::string stale = R"({"jsonrpc":"2.0","id":")" + broker->prefix() + R"(7","method":"session/request_permission","params":{}})";
  // The spaces after the colons and commas are deliberate: they would vanish if the frame were
  // parsed and written again.
  const std::string plain = R"({"jsonrpc": "2.0", "id": 1, "result": {}})";
  EraOptions options;
  options.waiting.push_back(output_of(plain));
  // Of the two elements only id 2 survives, and the frame stays an array of one. The next item
  // loses its only element and is not sent at all, not even as "[]"; the single stale request
  // after it is dropped too.
  options.waiting.push_back(output_of("[" + stale + R"(,{"jsonrpc":"2.0","id":2,"result":{}}])", broker));
  options.waiting.push_back(output_of("[" + stale + "]", broker));
  options.waiting.push_back(output_of(stale, broker));
  options.waiting.push_back(output_of(R"({"jsonrpc":"2.0","method":"last"})"));
  Backend backend([](base::net::WsPeer& peer, std::vector<base::net::WsEvent>& seen) -> asio::awaitable<void> {
    // The last queued item serves as the end mark: once it has arrived, anything the filter let
    // through before it has arrived as well.
    co_await read_until(peer, seen, [](const auto& s) { return !s.empty() && s.back().data.find("last") != std::string::npos; });
    co_await peer.close(1000);
    co_await read_until(peer, seen, [](const auto&) { return false; });
  });
  auto run = run_era(backend.url(), std::move(options));
  EXPECT_TRUE(run.result);
  auto seen = backend.wait_events();
  std::vector<std::string> texts;
  // The reader's "pong" texts are left out, since when they arrive relative to the output is not
  // fixed.
  for (const auto& e : seen)
    if (e.kind == Kind::Text && e.data != "pong") texts.push_back(e.data);
  const std::vector<std::string> expected = {std::string(ows::kHello), plain, R"([{"jsonrpc":"2.0","id":2,"result":{}}])",
                                             R"({"jsonrpc":"2.0","method":"last"})"};
  EXPECT_EQ(texts, expected);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[1].kind, Kind::Text);  // output already waiting goes before the first ping
}

TEST(WslinkEra, WithheldOutputIsNotSent) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  w::ChildOutput withheld = output_of(R"({"jsonrpc":"2.0","method":"gone"})");
  // A delivery flag that is false holds the whole frame back, so era_frame yields nothing for it.
  withheld.delivery_flags.push_back({0, {flag}});
  EXPECT_FALSE(ows::era_frame(std::move(withheld)).has_value());
  // This item has neither broker nor flag, so its uneven spacing must come through untouched.
  const std::string spaced = R"({ "jsonrpc" : "2.0", "id" : "x", "result" : null })";
  EXPECT_EQ(ows::era_frame(output_of(spaced)), spaced);  // byte for byte
}

TEST(WslinkEra, RetirementNoticeIsACompactCancelNotification) {
  EXPECT_EQ(ows::cancel_request_notice("permission:abc:1"),
            R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"permission:abc:1"}})");
  // An id with a quote in it shows that the id is escaped as a JSON string and not just pasted
  // into the notice.
  EXPECT_EQ(ows::cancel_request_notice("a\"b"),
            R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"a\"b"}})");
}

TEST(WslinkEra, SilentBackendIsEndedByTheWatchdog) {
  // The server reads nothing after the hello, so no Pong ever comes back.
  std::promise<void> release;
  // A shared future, because the script is stored in a std::function, which needs a copyable
  // callable, and a plain future cannot be copied.
  auto released = release.get_future().share();
  Backend backend([released](base::net::WsPeer& peer, std::vector<base::net::WsEvent>& seen) -> asio::awaitable<void> {
    seen.push_back(co_await peer.read());
    // This blocks the server's thread instead of suspending the coroutine, so the server cannot
    // answer a ping in the background either.
    released.wait();
  });
  EraOptions options;
  // The pings go out and the watchdog looks every 50 ms, and 400 ms without a Pong is the limit,
  // so the era ends at the first look past that limit.
  options.durations = ows::LinkDurations::parse("ping_interval=50,watchdog_period=50,pong_limit=400");
  auto run = run_era(backend.url(), std::move(options));
  // Only now may the script return; without this, wait_events would run into its time limit.
  release.set_value();
  // Being ended by the watchdog counts as a clean end, just like a close by the server.
  EXPECT_TRUE(run.result);
  EXPECT_GE(run.took, 400ms);
  backend.wait_events();
}

TEST(WslinkEra, AnsweredPingsKeepTheEraAlive) {
  // Pongs are answered while the server reads; it closes only after pings spanning well over the
  // limit, which the era survives only if each Pong moved the watchdog's instant.
  Backend backend([](base::net::WsPeer& peer, std::vector<base::net::WsEvent>& seen) -> asio::awaitable<void> {
    std::optional<std::chrono::steady_clock::time_point> first;
    co_await read_until(peer, seen, [&](const auto& s) {
      if (s.back().kind != Kind::Ping) return false;
      auto now = std::chrono::steady_clock::now();
      if (!first) first = now;
      // Measured from the first ping seen to the latest. Three seconds is twice the 1500 ms limit
      // set below, so an era whose instant never moved would be cut off well before this.
      return now - *first >= 3s;
    });
    // The marker is added only if the loop stopped on a ping. Had the watchdog ended the era
    // first, the last event would be Close or Dropped and the marker would be absent.
    if (seen.back().kind == Kind::Ping) seen.push_back({Kind::Text, "<reached>", 0});
    co_await peer.close(1000);
    co_await read_until(peer, seen, [](const auto&) { return false; });
  });
  EraOptions options;
  options.durations = ows::LinkDurations::parse("ping_interval=50,watchdog_period=50,pong_limit=1500");
  auto run = run_era(backend.url(), std::move(options));
  EXPECT_TRUE(run.result);
  auto seen = backend.wait_events();
  // The server's close ended the era, not the watchdog.
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& e) { return e.data == "<reached>"; }));
  // About 60 pings fit into 3 s at 50 ms each; asking for 10 leaves room for a slow machine.
  EXPECT_GE(count(seen, Kind::Ping), 10u);
}

TEST(WslinkEra, ObserverGoneEndsTheEraFatally) {
  auto observed = base::async::mpsc::channel<bridge::agent::ObservedAcpFrame>(4);
  // Closing the receiving half before the era starts means that no frame can be delivered to the
  // observer.
  observed.second.close();
  EraOptions options;
  options.observer.emplace(observed.first);
  // Gives the era a frame to show to the observer, which is where the failure comes up.
  options.waiting.push_back(output_of(R"({"jsonrpc":"2.0","method":"x"})"));
  Backend backend([](base::net::WsPeer& peer, std::vector<base::net::WsEvent>& seen) -> asio::awaitable<void> {
    // The server never closes on its own, so the end has to come from the era's side.
    co_await read_until(peer, seen, [](const auto&) { return false; });
  });
  auto run = run_era(backend.url(), std::move(options));
  // Asserted, because error() below has a meaning only when the run has failed.
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "ACP frame observer closed");
  backend.wait_events();
}

TEST(WslinkEra, ReaderFatalErrorIsTheErasError) {
  Backend backend([](base::net::WsPeer& peer, std::vector<base::net::WsEvent>& seen) -> asio::awaitable<void> {
    // Reads the hello first, so the era is known to be up before the reader is told to fail.
    seen.push_back(co_await peer.read());
    co_await peer.send_text("fatal");
    co_await read_until(peer, seen, [](const auto&) { return false; });
  });
  auto run = run_era(backend.url(), {});
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "reader broke");
  backend.wait_events();
}

TEST(WslinkEra, SettledRelayedRequestIsWithdrawnFromTheBackend) {
  // With local routing the era is the broker's remote owner; a request relayed to it and then
  // settled by policy comes back as a cancel notice.
  auto local = std::make_shared<bridge::local::LocalRouting>();
  ReaderView view;
  g_view = &view;
  Backend backend([](base::net::WsPeer& peer, std::vector<base::net::WsEvent>& seen) -> asio::awaitable<void> {
    co_await read_until(peer, seen, [](const auto& s) {
      return s.back().kind == Kind::Text && s.back().data.find("$/cancel_request") != std::string::npos;
    });
    co_await peer.close(1000);
    co_await read_until(peer, seen, [](const auto&) { return false; });
  });
  // run_era blocks this thread until the era ends, so the request has to be raised from another
  // one. The future is taken in the capture, before the thread starts and before the reader can
  // set the promise.
  std::thread settle([&, started = view.started.get_future()] {
    // Waits for the era to register its owner, then relays and settles a request.
    if (started.wait_for(60s) != std::future_status::ready) return;
    std::optional<std::uint64_t> owner;
    {
      // The lock covers just the copy of the id and is released before the broker is called.
      std::lock_guard lock(view.mutex);
      owner = view.owner_id;
    }
    if (!owner) return;
    auto request = bridge::test::parse(
        R"({"jsonrpc":"2.0","id":3,"method":"session/request_permission","params":{"sessionId":"s1","options":[{"optionId":"ok","kind":"allow_once","name":"Allow"}],"toolCall":{"toolCallId":"t"}}})");
    // Passing the era's owner id is what ties the request to the backend, so that its later
    // withdrawal is sent there.
    local->permissions()->request_in_batch(request, *owner, false);
    // The policy must name the request's own session, "s1". Auto then settles the open request
    // without an answer from the backend, which leads to the cancel notice the server waits for.
    local->permissions()->apply("s1", bridge::permission::PermissionPolicy::Auto);
  });
  EraOptions options;
  options.local = local;
  auto run = run_era(backend.url(), std::move(options));
  // Joined before the view is let go, since the thread uses view and local by reference.
  settle.join();
  g_view = nullptr;
  EXPECT_TRUE(run.result);
  EXPECT_TRUE(view.owner_id.has_value());
  auto seen = backend.wait_events();
  ASSERT_FALSE(seen.empty());
  std::optional<base::json::Value> notice;
  for (const auto& e : seen)
    if (e.kind == Kind::Text && e.data.find("$/cancel_request") != std::string::npos) notice = bridge::test::parse(e.data);
  ASSERT_TRUE(notice);
  const auto* id = notice->find("params")->find("requestId");
  ASSERT_TRUE(id && id->is_string());
  // rfind with position 0 is a starts-with test. The notice names the id the broker gave the
  // relayed request, which begins with its prefix, and not the 3 of the original request.
  EXPECT_EQ(id->as_string().rfind(local->permissions()->prefix(), 0), 0u) << id->as_string();
}

}  // namespace
