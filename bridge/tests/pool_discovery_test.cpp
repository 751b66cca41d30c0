// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Session discovery through a separate agent child: initialize reuse, paging, and a changed
// negotiation on a later child.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bridge/tests/test_support.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "bridge/pool/discovery.hpp"
#include "bridge/pool/workers.hpp"

namespace {

using namespace std::chrono_literals;
using base::json::Value;
namespace w = bridge::pool;

using bridge::test::parse;

// Keeps the discovery tests' directories apart by prefixing the name. Its command(bool) hides the
// base class's command, so the hung-child test has to write f.WorkerAgents::command to pass a
// variable of its own.
struct Fixture : bridge::test::WorkerAgents {
  explicit Fixture(const std::string& name) : WorkerAgents("discovery-" + name) {}
  base::process::Command command(bool varies) const {
    return varies ? WorkerAgents::command({{"WORKER_VARIES", "1"}}) : WorkerAgents::command();
  }
};

// Sent under the number 1. The paging test repeats the same params under the id "second" and gets
// the held result back, so the params decide whether an initialize matches, not the id.
constexpr const char* kInit = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})";

// Polls every 10ms until the pool counts no live child, and returns without sleeping when that is
// already so. It has no deadline: a child whose slot is not given back keeps the test waiting
// here.
boost::asio::awaitable<void> wait_idle(std::shared_ptr<w::Workers> pool) {
  while (pool->capacity().live() != 0) co_await base::async::sleep(10ms);
}

TEST(WorkersDiscovery, PagesThroughOneChildAndReplaysInitializeToTheNext) {
  Fixture f("paging");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  // Nothing reads rx in these tests: discovery's answers come back from request() itself, not
  // through the pool's output channel.
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(16);
  auto pool = w::Workers::create(runtime.executor(), f.command(false), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool) -> boost::asio::awaitable<void> {
    w::Discovery discovery;
    const Value prompt = parse(R"({"jsonrpc":"2.0","id":0,"method":"session/prompt","params":{}})");
    auto refused = co_await discovery.request(pool, prompt);
    CO_ASSERT(!refused);
    EXPECT_EQ(refused.error().message(), "discovery cannot execute sessions");
    const Value early = parse(R"({"jsonrpc":"2.0","id":0,"method":"session/list","params":{}})");
    auto too_early = co_await discovery.request(pool, early);
    CO_ASSERT(!too_early);
    EXPECT_EQ(too_early.error().message(), "discovery requires initialize before listing");
    // Both refusals came before a child was started. A spawn made first and refused afterwards
    // would show as a live slot here.
    EXPECT_EQ(pool->capacity().live(), 0u);

    const Value init = parse(kInit);
    auto first = co_await discovery.request(pool, init);
    CO_ASSERT(first && first->find("result"));
    // The same initialize again is answered from the held negotiation under the new id.
    const Value again = parse(R"({"jsonrpc":"2.0","id":"second","method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{}}})");
    auto second = co_await discovery.request(pool, again);
    CO_ASSERT(second);
    EXPECT_EQ(second->find("id")->as_string(), "second");
    EXPECT_EQ(*second->find("result"), *first->find("result"));
    // Page one keeps the child, page two ends it.
    const Value page1 = parse(R"({"jsonrpc":"2.0","id":2,"method":"session/list","params":{}})");
    auto one = co_await discovery.request(pool, page1);
    CO_ASSERT(one && one->find("result"));
    EXPECT_EQ(one->find("result")->find("nextCursor")->as_string(), "page-2");
    const Value page2 = parse(R"({"jsonrpc":"2.0","id":3,"method":"session/list","params":{"cursor":"page-2"}})");
    auto two = co_await discovery.request(pool, page2);
    CO_ASSERT(two && two->find("result"));
    EXPECT_FALSE(two->find("result")->find("nextCursor"));
    // The next listing must find no child to reuse, so the count has to reach zero first.
    // Otherwise the lines compared at the end could lack the second initialize.
    co_await wait_idle(pool);
    // A later listing starts a new child, initialized with the held request first.
    const Value page3 = parse(R"({"jsonrpc":"2.0","id":4,"method":"session/list","params":{}})");
    auto three = co_await discovery.request(pool, page3);
    CO_ASSERT(three && three->find("result"));
    // The negotiation outlives the child it came from: the first child is gone by now, and the
    // second was initialized from what was held.
    auto held = discovery.negotiation();
    EXPECT_TRUE(held);
    pool->shutdown();
  }(*pool));
  // Two children, each initialized once, neither told a session id.
  const std::vector<std::string> expected = {"initialize none", "session/list none", "session/list none",
                                             "initialize none", "session/list none"};
  // The five accepted requests trace to five lines: the first initialize gives one, its repeat
  // none, the two pages one each, and the last listing two, a replayed initialize and the listing
  // itself.
  EXPECT_EQ(f.lines(), expected);
}

// WORKER_VARIES makes a later child answer the held initialize differently. The caller was already
// given the first answer, so discovery has to fail the listing instead of serving it under other
// terms.
TEST(WorkersDiscovery, AChangedNegotiationOnALaterChildIsRefused) {
  Fixture f("changed");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(16);
  auto pool = w::Workers::create(runtime.executor(), f.command(true), tx, w::Settings{3, 2, std::chrono::seconds(300)});
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool) -> boost::asio::awaitable<void> {
    w::Discovery discovery;
    const Value init = parse(kInit);
    auto first = co_await discovery.request(pool, init);
    CO_ASSERT(first);
    // Asking for the last page straight away ends the first child after a single listing, so the
    // next listing meets a new child.
    const Value page1 = parse(R"({"jsonrpc":"2.0","id":2,"method":"session/list","params":{"cursor":"page-2"}})");
    auto last = co_await discovery.request(pool, page1);
    CO_ASSERT(last);
    co_await wait_idle(pool);
    const Value page2 = parse(R"({"jsonrpc":"2.0","id":3,"method":"session/list","params":{}})");
    auto changed = co_await discovery.request(pool, page2);
    CO_ASSERT(!changed);
    EXPECT_EQ(changed.error().message(), "discovery negotiation changed for initialized caller");
    // The refusal has to end the child it was found on as well; if that slot stayed taken, this
    // wait would not return.
    co_await wait_idle(pool);
    pool->shutdown();
  }(*pool));
}

// Runs for at least the 15 seconds of the deadline, because the first listing has to exhaust it.
TEST(WorkersDiscovery, AChildThatDoesNotAnswerIsEndedAfterTheDeadlineAndReplaced) {
  Fixture f("hung");
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2});
  auto [tx, rx] = base::async::mpsc::channel<w::ChildOutput>(16);
  // The text is a comma-separated list of name=value pairs in milliseconds: 15000 becomes 15000ms,
  // and the same figure returns in the error message below.
  const auto durations = w::Durations::parse("discovery_timeout=15000,exit_grace=200");
  EXPECT_EQ(durations.discovery_timeout, 15000ms);  // room for a slow agent start
  auto pool = w::Workers::create(runtime.executor(), f.WorkerAgents::command({{"WORKER_HANG_LIST_ONCE", (f.dir / "hung").string()}}),
                                 tx, w::Settings{3, 2, std::chrono::seconds(300)}, durations);
  ASSERT_TRUE(pool);
  runtime.block_on([](std::shared_ptr<w::Workers> pool) -> boost::asio::awaitable<void> {
    w::Discovery discovery;
    auto first = co_await discovery.request(pool, parse(kInit));
    CO_ASSERT(first && first->find("result"));
    const Value list = parse(R"({"jsonrpc":"2.0","id":2,"method":"session/list","params":{}})");
    auto hung = co_await discovery.request(pool, list);
    CO_ASSERT(!hung);
    EXPECT_EQ(hung.error().message(), "discovery child did not answer within 15000ms");
    // The silent child is ended and its slot freed; the next listing gets a fresh child.
    co_await wait_idle(pool);
    // The same frame is sent again, id 2 included: the request that timed out leaves nothing
    // behind that would refuse its id.
    auto next = co_await discovery.request(pool, list);
    CO_ASSERT(next && next->find("result"));
    pool->shutdown();
  }(*pool));
  // Discovery does not resend a listing by itself. The second listing line comes from the caller's
  // own retry, preceded by the initialize of the child that serves it.
  const std::vector<std::string> expected = {"initialize none", "session/list none", "initialize none",
                                             "session/list none"};
  EXPECT_EQ(f.lines(), expected);
}

}  // namespace
