// Host error frames, the envelopes the link reads and writes, batch rejection replies, and the
// pump's start of a routing.

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <vector>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "bridge/tests/test_support.hpp"
#include "bridge/backend/envelope.hpp"
#include "bridge/backend/host_answer.hpp"
#include "bridge/backend/host_error.hpp"
#include "bridge/backend/pump_tasks.hpp"
#include "bridge/pool/capacity.hpp"

namespace {

namespace ows = bridge::backend;
using base::json::write_compact;
using bridge::test::parse;

// The id is carried as the text the request had, not as a parsed value: "7" stays a string, 7
// stays a number, and 1.50 keeps its trailing zero, which a round trip through a double would
// lose. A request without an id and a batch array both get a null id, because neither has one id
// to answer.
TEST(WspumpHostError, CopiesTheIdVerbatimAndKeepsKeyOrder) {
  struct Case {
    const char* request;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"7","method":"x"})",
       R"({"jsonrpc":"2.0","id":"7","error":{"code":-32603,"message":"boom."}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"x"})", R"({"jsonrpc":"2.0","id":7,"error":{"code":-32603,"message":"boom."}})"},
      {R"({"jsonrpc":"2.0","method":"x"})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"boom."}})"},
      {R"([{"jsonrpc":"2.0","id":1,"method":"x"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"boom."}})"},
      {R"({"id":1.50})", R"({"jsonrpc":"2.0","id":1.50,"error":{"code":-32603,"message":"boom."}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_compact(ows::host_error(parse(c.request), "boom.")), c.expected);
}

// Shows the two shapes a refused admission can take. The choice depends on whether a CapacityFull
// sits anywhere in the error, not on its outermost text.
TEST(WspumpHostError, AdmissionErrorFindsAFullPoolUnderContext) {
  const auto request = parse(R"({"jsonrpc":"2.0","id":5,"method":"session/new"})");
  // The pair {2, 2} becomes the "(2/2)" of the message. Two layers of context are wrapped around
  // it below, so a check of the top layer alone would miss the full pool and fall through to the
  // plain JSON-RPC error.
  bridge::pool::CapacityFull full{2, 2};
  EXPECT_EQ(write_compact(ows::admission_error(request, full.error().context("route").context("outer"))),
            R"({"type":"sessionStartupError","requestId":5,"error":{"code":"unavailable","message":"All worker slots are occupied (2/2). Try again shortly."}})");
  // No CapacityFull lies in this chain, so the reply is the ordinary host error frame. It carries
  // only the outermost text; "inner cause" stays out of what the peer reads.
  const base::Error routed = base::Error("inner cause").context("outermost text");
  EXPECT_EQ(write_compact(ows::admission_error(request, routed)),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32603,"message":"outermost text"}})");
}

TEST(WspumpEnvelope, InboundTypesAreExactAndCaseSensitive) {
  using K = ows::InboundEnvelope;
  // Several wire types fold into one kind: two attachment replies into AttachmentReply and five
  // results into ProductResult. A type that is unknown, differs in case, has a trailing space or
  // is not a string gives nullopt, as do an array and a frame with no type at all. "hello", which
  // this side writes itself, is not recognised when read.
  const std::pair<const char*, std::optional<K>> cases[] = {
      {R"({"type":"attachmentResult"})", K::AttachmentReply},
      {R"({"type":"artifactPublishResult"})", K::AttachmentReply},
      {R"({"type":"setMode"})", K::SetMode},
      {R"({"type":"sessionSetup"})", K::SessionSetup},
      {R"({"type":"sessionDetached"})", K::SessionDetached},
      {R"({"type":"getSessionFingerprint"})", K::GetSessionFingerprint},
      {R"({"type":"roomMessage"})", K::RoomMessage},
      {R"({"type":"sessionBindResult"})", K::ProductResult},
      {R"({"type":"roomCatchUpResult"})", K::ProductResult},
      {R"({"type":"roomTurnAdmitResult"})", K::ProductResult},
      {R"({"type":"sessionAllocateResult"})", K::ProductResult},
      {R"({"type":"roomTurnCompleteResult"})", K::ProductResult},
      {R"({"type":"hello"})", std::nullopt},
      {R"({"type":"sessionSnapshot"})", std::nullopt},
      {R"({"type":"SetMode"})", std::nullopt},
      {R"({"type":"setMode "})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"([{"type":"setMode"}])", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"setMode"})", std::nullopt},
  };
  // The frame is streamed into the failure message, since the line number alone would not tell
  // which row broke.
  for (const auto& [text, kind] : cases) EXPECT_EQ(ows::inbound_envelope(parse(text)), kind) << text;
}

TEST(WspumpEnvelope, SetModeAcceptsOnlyTheThreeLowerCaseModes) {
  using P = bridge::permission::PermissionPolicy;
  // Both fields must hold. The mode has to be one of the three exact strings, and sessionId has to
  // be a non-empty string, so a valid "ask" is still refused with an empty, numeric or absent
  // session.
  const std::pair<const char*, std::optional<P>> cases[] = {
      {R"({"type":"setMode","mode":"ask","sessionId":"n"})", P::Ask},
      {R"({"type":"setMode","mode":"auto","sessionId":"n"})", P::Auto},
      {R"({"type":"setMode","mode":"none","sessionId":"n"})", P::None},
      {R"({"type":"setMode","mode":"ASK","sessionId":"n"})", std::nullopt},
      {R"({"type":"setMode","mode":"Auto","sessionId":"n"})", std::nullopt},
      {R"({"type":"setMode","mode":1,"sessionId":"n"})", std::nullopt},
      {R"({"type":"setMode","mode":"ask","sessionId":""})", std::nullopt},
      {R"({"type":"setMode","mode":"ask","sessionId":3})", std::nullopt},
      {R"({"type":"setMode","mode":"ask"})", std::nullopt},
  };
  for (const auto& [text, policy] : cases) {
    auto read = ows::read_set_mode(parse(text));
    // Asserting rather than expecting matters here: past this line read and policy are either both
    // set or both empty, so testing read alone is enough before dereferencing policy.
    ASSERT_EQ(read.has_value(), policy.has_value()) << text;
    if (read) {
      EXPECT_EQ(read->policy, *policy);
      EXPECT_EQ(read->session_id, "n");
    }
  }
}

TEST(WspumpEnvelope, OutboundEnvelopesAreCompactAndOrdered) {
  EXPECT_EQ(write_compact(ows::hello()), R"({"type":"hello","version":1})");
  EXPECT_EQ(write_compact(ows::retired_request_notice("permission:x:1")),
            R"({"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":"permission:x:1"}})");
  // The request has no sessionId and no fingerprint is supplied, yet both keys are written, as
  // null, so the reply has the same keys in every case.
  EXPECT_EQ(write_compact(ows::fingerprint_result(parse(R"({"type":"getSessionFingerprint","id":7})"), std::nullopt)),
            R"({"type":"getSessionFingerprintResult","id":7,"sessionId":null,"fingerprint":null})");
  // The numeric sessionId 5 is echoed unchanged although it is no string, and the reply keeps its
  // own key order even though this request puts sessionId first.
  EXPECT_EQ(write_compact(ows::fingerprint_result(parse(R"({"sessionId":5,"type":"getSessionFingerprint","id":"a"})"),
                                                  std::string("ab12"))),
            R"({"type":"getSessionFingerprintResult","id":"a","sessionId":5,"fingerprint":"ab12"})");
}

TEST(WspumpHostAnswer, BatchRejectionAnswersRequestsOnly) {
  // Of the four elements, the first and last have both an id and a method and so expect an answer.
  // The second is a notification without an id, and the third is a response without a method;
  // replying to either would send the peer an error it never asked for.
  const auto batch = parse(
      R"([{"jsonrpc":"2.0","id":1,"method":"session/prompt"},{"jsonrpc":"2.0","method":"session/update"},)"
      R"({"jsonrpc":"2.0","id":2,"result":{}},{"jsonrpc":"2.0","id":"x","method":"session/load"}])");
  auto replies = ows::batch_rejection_replies(batch, base::Error("spans workers"));
  // The size is asserted because the next lines index the replies, which come in batch order: id
  // 1, then "x".
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(write_compact(replies[0]), R"({"jsonrpc":"2.0","id":1,"error":{"code":-32603,"message":"spans workers"}})");
  EXPECT_EQ(write_compact(replies[1]), R"({"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"spans workers"}})");
  // With only a notification and a response in the batch, the result is an empty list, not one
  // general error.
  EXPECT_TRUE(ows::batch_rejection_replies(parse(R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":3,"result":1}])"),
                                           base::Error("e"))
                  .empty());
}

// The pump reads the next message only after a routing it started has run up to its first real
// wait: a routing takes its worker's turn in the order the frames arrived, with no yield to the
// scheduler between them. On one io thread, as in the program, and on two, as in the tests.
TEST(WspumpPendingTasks, AStartedTaskRunsUpToItsFirstWaitBeforeStartReturns) {
  for (std::size_t threads : {1u, 2u}) {
    base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = threads});
    // The lambda captures nothing, so the coroutine does not depend on the temporary closure it
    // was made from.
    runtime.block_on([]() -> boost::asio::awaitable<void> {
      ows::PendingTasks tasks(co_await boost::asio::this_coro::executor);
      std::vector<int> steps;
      // The coroutine reaches steps through this closure, so the closure has to be a named local
      // that outlives the task started from it.
      auto ends_at_once = [&]() -> boost::asio::awaitable<ows::EraResult> {
        steps.push_back(1);
        co_return ows::EraResult{};
      };
      // The receiver is taken by value so that it moves into the coroutine's own frame and lives
      // as long as the wait on it.
      auto waits = [&](base::async::oneshot::Receiver<int> go) -> boost::asio::awaitable<ows::EraResult> {
        steps.push_back(2);
        (void)co_await go.recv();
        steps.push_back(3);
        co_return ows::EraResult{};
      };
      auto first = tasks.start(ends_at_once());
      // Checked with no co_await since start, so the 1 can only be there if start itself ran the
      // task's body.
      EXPECT_EQ(steps, std::vector<int>{1});
      auto settled = tasks.settle(first);
      // The first test says the task has finished, the second that its result is a success.
      EXPECT_TRUE(settled && *settled);
      auto [go_tx, go_rx] = base::async::oneshot::make<int>();
      auto second = tasks.start(waits(std::move(go_rx)));
      EXPECT_EQ(steps, (std::vector<int>{1, 2}));
      // An empty answer means still running. Asking does not use the task up, as next_finished
      // reports it below.
      EXPECT_FALSE(tasks.settle(second));
      (void)go_tx.send(7);
      // The send above frees the waiting task, and only then can step 3 be recorded; this waits
      // for that end.
      auto finished = co_await tasks.next_finished();
      EXPECT_TRUE(finished && *finished);
      EXPECT_EQ(steps, (std::vector<int>{1, 2, 3}));
    }());
  }
}

}  // namespace

