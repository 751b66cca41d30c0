// The backend link's side of the pool: product calls written to the era's outgoing queue and
// answered by result envelopes, and what an era's end clears in the pool. The era queue is made
// here, standing in for the socket.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/tests/test_support.hpp"
#include "bridge/backend/era_link.hpp"
#include "bridge/pool/workers.hpp"

namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using base::json::Value;
namespace w = bridge::pool;
namespace b = bridge::backend;
using bridge::test::parse;

using CallResult = base::Result<Value>;

struct Fixture {
  base::async::Runtime runtime{base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  std::pair<base::async::mpsc::Sender<w::ChildOutput>, base::async::mpsc::Receiver<w::ChildOutput>> output =
      base::async::mpsc::channel<w::ChildOutput>(256);
  std::shared_ptr<w::Workers> pool;
  std::shared_ptr<b::EraLink> link;

  explicit Fixture(b::LinkDurations durations = {}) {
    auto& tx = output.first;
    // No worker is ever spawned here.
    auto made = w::Workers::create(runtime.executor(), base::process::Command(VRELL_NODE), tx,
                                   w::Settings{3, 2, std::chrono::seconds(300)});
    if (!made) throw std::runtime_error(made.error().message());
    pool = *made;
    link = b::EraLink::attach(pool, durations);
  }
  ~Fixture() { pool->shutdown(); }
};

std::string request_text(std::string_view type, std::string_view id) {
  return R"({"type":")" + std::string(type) + R"(","id":")" + std::string(id) + R"(","sessionId":"s"})";
}

// The next message the pool wrote to the era queue.
boost::asio::awaitable<std::string> next_message(b::EraReceiver& queue) {
  auto message = co_await base::async::timeout(60s, queue.recv());
  if (!message || !*message) throw std::runtime_error("nothing written to the era queue");
  EXPECT_EQ((*message)->kind, b::WsMessage::Kind::Text);
  co_return (*message)->data;
}

// The backend's side: reads the request, then hands the pool each reply in order.
boost::asio::awaitable<std::string> backend(std::shared_ptr<b::EraLink> link, b::EraReceiver& queue,
                                            std::vector<std::string> replies) {
  std::string request = co_await next_message(queue);
  for (const auto& reply : replies) link->product_reply(parse(reply));
  co_return request;
}

boost::asio::awaitable<CallResult> call(std::shared_ptr<b::EraLink> link, std::string text) {
  co_return co_await link->product_call(parse(text));
}

// A field's text: strings as they are, other values as rendered.
std::string field(const base::log::Record& record, std::string_view name) {
  const auto* value = record.field(name);
  if (!value) return "<absent>";
  if (const auto* text = std::get_if<std::string>(&value->get())) return *text;
  return value->render();
}

// The product-call warning with this reason, if one was logged.
std::optional<base::log::Record> warning(const base::log::Capture& capture, std::string_view reason) {
  for (auto& r : capture.find("Host session operation failed")) {
    if (field(r, "reason") == reason) return std::move(r);
  }
  return std::nullopt;
}

TEST(EraLinkProductCalls, ABackendThatNeverAnswersFailsTheCallAfterItsDeadline) {
  Fixture f(b::LinkDurations::parse("product_call_timeout=300"));
  base::log::Capture capture;
  auto [queue_tx, queue_rx] = base::async::mpsc::channel<b::WsMessage>(b::kEraQueueCapacity);
  f.link->note_era_socket(queue_tx);
  auto [result, request] = f.runtime.block_on(
      [](std::shared_ptr<b::EraLink> link, b::EraReceiver& queue) -> boost::asio::awaitable<std::tuple<CallResult, std::string>> {
        co_return co_await (call(link, request_text("sessionBind", "late")) && backend(link, queue, {}));
      }(f.link, queue_rx));
  EXPECT_EQ(parse(request).find("id")->as_string(), "late");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Backend disconnected; operation outcome uncertain");
  EXPECT_EQ(f.link->pending_product_calls(), 0u);
  EXPECT_TRUE(warning(capture, "backend_disconnected"));
  // A result arriving after the deadline finds nobody and is dropped.
  f.link->product_reply(parse(R"({"type":"sessionBindResult","id":"late","ok":true})"));
  f.link->note_era_socket(std::nullopt);
}

TEST(EraLinkProductCalls, WithoutAnEraEveryCallIsUnavailable) {
  Fixture f;
  base::log::Capture capture;
  struct Case {
    std::string request;
    std::string error;
    std::string operation;  // of the warning; empty: nothing logged
  };
  const std::vector<Case> cases = {
      {R"({"type":"sessionBind","id":7})", "product correlation required", ""},
      {R"({"type":"sessionBind"})", "product correlation required", ""},
      {request_text("sessionAllocate", "a"), "Backend unavailable", "sessionAllocate"},
      {request_text("roomCatchUp", "b"), "Backend unavailable", "roomCatchUp"},
      // The type is looked at only once an era is there.
      {request_text("somethingElse", "c"), "Backend unavailable", "somethingElse"},
      {R"({"id":"d"})", "Backend unavailable", "unknown"},
  };
  for (const auto& c : cases) {
    capture.clear();
    auto result = f.runtime.block_on(call(f.link, c.request));
    ASSERT_FALSE(result) << c.request;
    EXPECT_EQ(result.error().message(), c.error) << c.request;
    const auto logged = warning(capture, "backend_unavailable");
    if (c.operation.empty()) {
      EXPECT_FALSE(logged) << c.request;
    } else {
      ASSERT_TRUE(logged) << c.request;
      EXPECT_EQ(logged->level, base::log::Level::warn);
      EXPECT_EQ(logged->target, "vrell_acp::lifecycle");
      EXPECT_EQ(field(*logged, "stage"), "session_product");
      EXPECT_EQ(field(*logged, "operation"), c.operation) << c.request;
    }
  }
}

struct ReplyCase {
  std::string name;
  std::string type;
  std::vector<std::string> replies;  // handed to the pool in order, after the request went out
  std::string answer;                // the envelope the call returns, or empty
  std::string error;                 // the call's error text, or empty
  std::string error_code;            // of the rejection warning, or empty for none
  bool gate = false;
};

TEST(EraLinkProductCalls, ResultsAreMatchedByIdAndType) {
  const std::string ok = R"({"type":"sessionBindResult","id":"x","ok":true})";
  const std::vector<ReplyCase> cases = {
      {"matching result", "sessionBind", {ok}, ok, "", ""},
      {"ok false without error is a success", "sessionBind", {R"({"type":"sessionBindResult","id":"x","ok":false})"},
       R"({"type":"sessionBindResult","id":"x","ok":false})", "", ""},
      {"another type keeps the call waiting", "roomCatchUp",
       {R"({"type":"sessionBindResult","id":"x","ok":true})", R"({"type":"roomCatchUpResult","id":"x","ok":true,"page":[]})"},
       R"({"type":"roomCatchUpResult","id":"x","ok":true,"page":[]})", "", ""},
      {"another id or a number id is not this call's", "sessionAllocate",
       {R"({"type":"sessionAllocateResult","id":"y","ok":true})", R"({"type":"sessionAllocateResult","id":1,"ok":true})",
        R"({"type":"sessionAllocateResult","id":"x","ok":true,"sessionId":"s"})"},
       R"({"type":"sessionAllocateResult","id":"x","ok":true,"sessionId":"s"})", "", ""},
      {"known code", "sessionBind", {R"({"type":"sessionBindResult","id":"x","ok":false,"error":{"code":"conflict","message":"m"}})"},
       "", R"(Backend rejected session operation: "conflict")", "conflict"},
      {"unknown code", "sessionBind", {R"({"type":"sessionBindResult","id":"x","ok":false,"error":{"code":"odd"}})"}, "",
       R"(Backend rejected session operation: "odd")", "unknown"},
      {"number code", "sessionBind", {R"({"type":"sessionBindResult","id":"x","ok":false,"error":{"code":409}})"}, "",
       "Backend rejected session operation: 409", "unknown"},
      {"no code", "sessionBind", {R"({"type":"sessionBindResult","id":"x","ok":false,"error":{"message":"m"}})"}, "",
       "Backend rejected session operation: null", "unknown"},
      {"null error", "sessionBind", {R"({"type":"sessionBindResult","id":"x","ok":true,"error":null})"}, "",
       "Backend rejected session operation: null", "unknown"},
      {"rejected room turn without a gate", "roomTurnAdmit",
       {R"({"type":"roomTurnAdmitResult","id":"x","ok":false,"error":{"code":"unavailable"}})"}, "",
       R"(Backend rejected session operation: "unavailable")", "unavailable"},
      {"rejected room turn with a gate", "roomTurnComplete",
       {R"({"type":"roomTurnCompleteResult","id":"x","ok":false,"error":{"code":"not_found"}})"},
       R"({"type":"roomTurnCompleteResult","id":"x","ok":false,"error":{"code":"not_found"}})", "", "not_found", true},
      {"a gate leaves other rejections alone", "roomCatchUp",
       {R"({"type":"roomCatchUpResult","id":"x","ok":false,"error":{"code":"unauthorized"}})"}, "",
       R"(Backend rejected session operation: "unauthorized")", "unauthorized", true},
  };
  for (const auto& c : cases) {
    // A loopback classifier URL gives the pool a gate (never called here); "off" gives none.
    ::setenv("VRELL_ACP_ROOM_ADMISSION", c.gate ? "shadow" : "off", 1);
    ::setenv("VRELL_ACP_ROOM_ADMISSION_URL", "http://127.0.0.1:9/decide", 1);
    Fixture f;
    ::unsetenv("VRELL_ACP_ROOM_ADMISSION");
    ::unsetenv("VRELL_ACP_ROOM_ADMISSION_URL");
    ASSERT_EQ(f.pool->gate() != nullptr, c.gate) << c.name;
    base::log::Capture capture;
    auto [tx, rx] = base::async::mpsc::channel<b::WsMessage>(b::kEraQueueCapacity);
    f.link->note_era_socket(tx);
    const std::string request = request_text(c.type, "x");
    auto [result, written] = f.runtime.block_on(
        [](std::shared_ptr<b::EraLink> link, std::string request, b::EraReceiver& rx,
           std::vector<std::string> replies) -> boost::asio::awaitable<std::tuple<CallResult, std::string>> {
          auto asked = call(link, request);
          auto answered = backend(link, rx, std::move(replies));
          co_return co_await (std::move(asked) && std::move(answered));
        }(f.link, request, rx, c.replies));
    // The request goes out as written, as one text message.
    EXPECT_EQ(written, request) << c.name;
    if (!c.answer.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().message();
      EXPECT_EQ(base::json::write_compact(*result), c.answer) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.error) << c.name;
    }
    const auto rejected = warning(capture, "backend_rejected");
    if (c.error_code.empty()) {
      EXPECT_FALSE(rejected) << c.name;
    } else {
      ASSERT_TRUE(rejected) << c.name;
      EXPECT_EQ(field(*rejected, "error_code"), c.error_code) << c.name;
      EXPECT_EQ(field(*rejected, "operation"), c.type) << c.name;
    }
    EXPECT_EQ(f.link->pending_product_calls(), 0u) << c.name;
  }
}

TEST(EraLinkProductCalls, UnsupportedTypeSendsNothing) {
  Fixture f;
  auto [tx, rx] = base::async::mpsc::channel<b::WsMessage>(b::kEraQueueCapacity);
  f.link->note_era_socket(tx);
  for (const std::string& request : {request_text("sessionbind", "x"), std::string(R"({"id":"x","type":3})")}) {
    auto result = f.runtime.block_on(call(f.link, request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "unsupported session product request");
  }
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(f.link->pending_product_calls(), 0u);
}

TEST(EraLinkProductCalls, EraEndFailsWaitersAndLateResultsAreDropped) {
  Fixture f;
  base::log::Capture capture;
  auto [tx, rx] = base::async::mpsc::channel<b::WsMessage>(b::kEraQueueCapacity);
  f.link->note_era_socket(tx);
  auto result = f.runtime.block_on([](std::shared_ptr<b::EraLink> link, b::EraReceiver& rx)
                                       -> boost::asio::awaitable<CallResult> {
    auto ends = [](std::shared_ptr<b::EraLink> link, b::EraReceiver& rx) -> boost::asio::awaitable<void> {
      (void)co_await next_message(rx);
      link->note_era_socket(std::nullopt);
    };
    auto asked = call(link, request_text("sessionBind", "x"));
    auto ended = ends(link, rx);
    CallResult answer = co_await (std::move(asked) && std::move(ended));
    co_return answer;
  }(f.link, rx));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Backend disconnected; operation outcome uncertain");
  EXPECT_TRUE(warning(capture, "backend_disconnected"));
  // Between eras nothing is sent; the result of the ended era's call finds no one.
  f.link->product_reply(parse(R"({"type":"sessionBindResult","id":"x","ok":true})"));
  EXPECT_EQ(f.link->era_socket(), std::nullopt);
  EXPECT_EQ(f.link->pending_product_calls(), 0u);

  // The next era carries calls again; a call is never resent on it.
  auto [tx2, rx2] = base::async::mpsc::channel<b::WsMessage>(b::kEraQueueCapacity);
  f.link->note_era_socket(tx2);
  EXPECT_FALSE(rx2.try_recv());
  auto [again, written] = f.runtime.block_on(
      [](std::shared_ptr<b::EraLink> link, b::EraReceiver& rx) -> boost::asio::awaitable<std::tuple<CallResult, std::string>> {
        auto asked = call(link, request_text("sessionBind", "y"));
        auto answered = backend(link, rx, {R"({"type":"sessionBindResult","id":"y","ok":true})"});
        co_return co_await (std::move(asked) && std::move(answered));
      }(f.link, rx2));
  EXPECT_TRUE(again);
  EXPECT_EQ(written, request_text("sessionBind", "y"));
}

TEST(EraLinkProductCalls, ClosedQueueIsAnUncertainFailure) {
  Fixture f;
  base::log::Capture capture;
  auto [tx, rx] = base::async::mpsc::channel<b::WsMessage>(b::kEraQueueCapacity);
  f.link->note_era_socket(tx);
  rx.close();  // the era's writer is gone
  auto result = f.runtime.block_on(call(f.link, request_text("sessionAllocate", "x")));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "Backend unavailable; operation outcome uncertain");
  EXPECT_TRUE(warning(capture, "backend_send_unavailable"));
  EXPECT_EQ(f.link->pending_product_calls(), 0u);
}

TEST(EraLinkProductCalls, AbandonedCallIsPurgedByTheNextAndSameIdReplacesTheWaiter) {
  Fixture f;
  auto [tx, rx] = base::async::mpsc::channel<b::WsMessage>(b::kEraQueueCapacity);
  f.link->note_era_socket(tx);
  f.runtime.block_on([](std::shared_ptr<b::EraLink> link, b::EraReceiver& rx) -> boost::asio::awaitable<void> {
    // The caller gives up once its request went out: the entry stays until someone purges it.
    auto abandoned = call(link, request_text("sessionBind", "a"));
    auto sent = next_message(rx);
    auto gone = co_await (std::move(abandoned) || std::move(sent));
    EXPECT_EQ(gone.index(), 1u);
    EXPECT_EQ(link->pending_product_calls(), 1u);
    link->product_reply(parse(R"({"type":"sessionBindResult","id":"a","ok":true})"));
    EXPECT_EQ(link->pending_product_calls(), 0u);
    auto abandoned_too = call(link, request_text("sessionBind", "b"));
    auto sent_too = next_message(rx);
    (void)co_await (std::move(abandoned_too) || std::move(sent_too));
    EXPECT_EQ(link->pending_product_calls(), 1u);
    // A second call under the same id takes the entry over: the first fails as disconnected.
    auto second = [](std::shared_ptr<b::EraLink> link, b::EraReceiver& rx) -> boost::asio::awaitable<CallResult> {
      (void)co_await next_message(rx);  // the first call's request
      auto asked = call(link, request_text("sessionBind", "c"));
      auto answered = backend(link, rx, {R"({"type":"sessionBindResult","id":"c","ok":true})"});
      auto [result, request] = co_await (std::move(asked) && std::move(answered));
      EXPECT_EQ(request, request_text("sessionBind", "c"));
      co_return std::move(result);
    };
    auto first_call = call(link, request_text("sessionBind", "c"));
    auto second_call = second(link, rx);
    auto [first, replaced] = co_await (std::move(first_call) && std::move(second_call));
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(first.error().message(), "Backend disconnected; operation outcome uncertain");
    }
    EXPECT_TRUE(replaced);
    // The abandoned "b" was purged when "c" registered.
    EXPECT_EQ(link->pending_product_calls(), 0u);
  }(f.link, rx));
}

TEST(EraLinkEras, EraEndClearsSetupsAndConnections) {
  Fixture f;
  base::log::Capture capture;
  auto [tx, rx] = base::async::mpsc::channel<b::WsMessage>(b::kEraQueueCapacity);
  f.link->note_era_socket(tx);
  const std::string setup = R"({"type":"sessionSetup","requestId":1,"connectionId":"11111111-1111-4111-8111-111111111111",)"
                            R"("sessionId":"aaaaaaaa-0000-4000-8000-000000000001","source":null})";
  ASSERT_TRUE(f.pool->receive_setup(parse(setup)));
  ASSERT_TRUE(f.pool->record_setup(parse(R"({"type":"sessionSetup","requestId":"2",)"
                                         R"("sessionId":"aaaaaaaa-0000-4000-8000-000000000002","source":"s"})"),
                                   false));
  EXPECT_EQ(f.pool->sessions().setups(), 2u);
  f.link->note_era_socket(std::nullopt);
  EXPECT_EQ(f.pool->sessions().setups(), 0u);
  auto cleared = capture.find("era end cleared pending session setups and connections");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].level, base::log::Level::info);
  EXPECT_EQ(field(cleared[0], "setups"), "2");
  EXPECT_EQ(field(cleared[0], "connections"), "1");
  // The cleared record is gone: the same set-up may be recorded on the next era.
  EXPECT_TRUE(f.pool->receive_setup(parse(setup)));
  capture.clear();
  f.link->retire_era_pending();
  EXPECT_EQ(capture.find("era end had no remote permission asks to retire").size(), 1u);
}

}  // namespace
