// The adapters keep their connections: copies of an adapter share one client, sequential and
// parallel requests ride on kept connections (counted at the fakes), a connection the fake ends
// while idle is replaced without failing the next request, and a long poll never holds back a
// reply.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "adapters/mirel/publish.hpp"
#include "adapters/slack/adapter.hpp"
#include "adapters/telegram/adapter.hpp"
#include "base/json/json.hpp"
#include "tests/support/fake_slack.hpp"
#include "tests/support/fake_telegram.hpp"
#include "tests/support/server.hpp"

namespace {

namespace asio = boost::asio;
namespace json = base::json;
using adapters::core::SendMessage;
using adapters::telegram::TelegramAdapter;
using tests::support::FakeTelegram;
using tests::support::FakeTls;

template <class T>
T run(asio::awaitable<T> aw) {
  // Each call has its own io_context, and a connection kept in one context is not reused in
  // another, which the connection counts below depend on. run() returns when no work is left;
  // get() then hands over the result or rethrows what the coroutine threw.
  asio::io_context ioc;
  auto future = asio::co_spawn(ioc, std::move(aw), asio::use_future);
  ioc.run();
  return future.get();
}

// A CA made at test time and a certificate for localhost; the process trusts the CA through
// SSL_CERT_FILE, as it would a real service's.
struct Pki {
  std::filesystem::path dir;
  FakeTls tls;
  Pki() {
    // The process id keeps test processes that run side by side out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("keepalive-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    // Four chained steps: a self-signed CA, a server key with its signing request, the extension
    // file, and the certificate signed by the CA. The subjectAltName names localhost because TLS
    // clients match the host name against it. The && chain ends with a non-zero status as soon as
    // one step fails, which the check below turns into an exception.
    std::string script = "cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.pem -days 2 -subj /CN=ka-ca 2>/dev/null" +
                         " && openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=localhost 2>/dev/null" +
                         " && printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf" +
                         " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem" +
                         " -days 2 -extfile ext.cnf 2>/dev/null";
    if (std::system(script.c_str()) != 0) throw std::runtime_error("openssl failed");
    tls = FakeTls{(dir / "server.pem").string(), (dir / "server.key").string(), (dir / "ca.pem").string()};
    ::setenv("SSL_CERT_FILE", tls.ca.c_str(), 1);
  }
  ~Pki() { std::filesystem::remove_all(dir); }
};

adapters::telegram::Durations quick() {
  adapters::telegram::Durations d;
  // Both limits lie far above the slowest scripted answer, the 1500 ms poll, so neither should cut
  // a request short.
  d.request_timeout = std::chrono::seconds(20);
  d.poll_timeout = std::chrono::seconds(20);
  return d;
}

SendMessage message(const TelegramAdapter& bot, std::int64_t chat, std::string text) {
  SendMessage m;
  m.conversation = bot.conversation_reference(chat, std::nullopt);
  m.text = std::move(text);
  return m;
}

// `n` replies at once, each through its own copy of the adapter; how many succeeded.
asio::awaitable<int> burst(TelegramAdapter bot, int n) {
  auto ex = co_await asio::this_coro::executor;
  auto count = std::make_shared<int>(0);
  auto left = std::make_shared<int>(n);
  // A timer that never expires serves as the signal that the burst is done: the coroutine that
  // brings `left` to zero cancels it, whether its reply succeeded or not. The counters need no
  // lock, since run() drives the io_context from one thread.
  asio::steady_timer all_done(ex, std::chrono::steady_clock::time_point::max());
  for (int i = 0; i < n; ++i) {
    // The lambda captures nothing and takes what it needs as parameters, because the temporary
    // lambda is gone once this statement ends while its coroutine still runs; parameters live in
    // the coroutine's frame. The plain timer pointer stays valid because burst waits for the last
    // reply before it returns.
    asio::co_spawn(
        ex,
        [](TelegramAdapter copy, SendMessage m, std::shared_ptr<int> ok, std::shared_ptr<int> remaining,
           asio::steady_timer* done) -> asio::awaitable<void> {
          auto r = co_await copy.send(std::move(m));
          if (r) ++*ok;
          if (--*remaining == 0) done->cancel();
        }(bot, message(bot, 1000 + i, "r" + std::to_string(i)), count, left, &all_done),
        asio::detached);
  }
  boost::system::error_code ec;
  // Cancelling ends the wait with an error. redirect_error puts it in ec; without that, co_await
  // would throw and the count would be lost.
  co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return *count;
}

class TelegramKeepAlive : public ::testing::Test {
 protected:
  // Member order matters: pki is built first because the fake takes its certificate paths, and it
  // is destroyed last, so the files outlive the fake.
  Pki pki;
  FakeTelegram fake{"4242:token", pki.tls};
};

TEST_F(TelegramKeepAlive, SequentialAndParallelRepliesRideOnKeptConnections) {
  auto seen = run([](std::string base) -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> out;
    auto bot = co_await TelegramAdapter::connect("4242:token", base, quick());
    if (!bot) co_return out;
    for (int i = 0; i < 10; ++i) {
      auto copy = *bot;  // copies share the client
      auto r = co_await copy.send(message(copy, 1000, "n" + std::to_string(i)));
      out.push_back(r ? 1 : 0);
    }
    // Two rounds of 20 at once: the second finds the first round's connections.
    out.push_back(static_cast<std::size_t>(co_await burst(*bot, 20)));
    out.push_back(static_cast<std::size_t>(co_await burst(*bot, 20)));
    co_return out;
  }(fake.api_base()));
  // Ten single replies and two rounds make 12 entries. A failed connect returns an empty list, and
  // this check then ends the test before the indexing below.
  ASSERT_EQ(seen.size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(seen[i], 1u) << i;
  EXPECT_EQ(seen[10], 20u);
  EXPECT_EQ(seen[11], 20u);
  EXPECT_EQ(fake.requests("sendMessage").size(), 50u);
  // getMe and ten replies on one connection; the first round of 20 opened at most 19 more (one was
  // kept), the second none.
  EXPECT_EQ(fake.connections(), 20u);
}

TEST_F(TelegramKeepAlive, AConnectionTheServerEndsIsReplacedWithoutFailingTheNextRequest) {
  auto bot = run(TelegramAdapter::connect("4242:token", fake.api_base(), quick()));
  ASSERT_TRUE(bot) << bot.error().display();
  // One io_context across the whole test, as in the bridge: its kept connection outlives each step.
  asio::io_context ioc;
  auto send = [&](std::string text) {
    auto future = asio::co_spawn(ioc, bot->send(message(*bot, 1000, std::move(text))), asio::use_future);
    // run() leaves the context stopped when it runs out of work. Without restart() the next run()
    // would return at once, the coroutine would not run and get() would block.
    ioc.restart();
    ioc.run();
    return future.get();
  };
  ASSERT_TRUE(send("first"));
  ASSERT_TRUE(send("second"));
  EXPECT_EQ(fake.connections(), 2u);  // getMe's context, then this one's kept connection
  fake.close_idle();
  auto third = send("third");
  EXPECT_TRUE(third) << third.error().display();
  EXPECT_TRUE(send("fourth"));
  // The third connection replaces the one ended by close_idle(), and "fourth" rides on it. Four
  // requests for four replies show that the fake did not receive "third" twice.
  EXPECT_EQ(fake.connections(), 3u);
  EXPECT_EQ(fake.requests("sendMessage").size(), 4u);
}

TEST_F(TelegramKeepAlive, ALongPollDoesNotHoldBackAReply) {
  fake.reply("getUpdates", R"({"delay":1500,"body":{"ok":true,"result":[]}})");
  auto order = run([](std::string base) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto bot = co_await TelegramAdapter::connect("4242:token", base, quick());
    if (!bot) co_return out;
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<std::vector<std::string>>();
    asio::steady_timer polled(ex, std::chrono::steady_clock::time_point::max());
    asio::co_spawn(
        ex,
        [](TelegramAdapter b, std::shared_ptr<std::vector<std::string>> l, asio::steady_timer* done) -> asio::awaitable<void> {
          auto r = co_await b.updates(0);
          l->push_back(r ? "poll" : "poll failed");
          done->cancel();
        }(*bot, log, &polled),
        asio::detached);
    // The pause lets the poll reach the fake first. The reply then goes out at about 200 ms, well
    // before the poll's answer at 1500 ms; if it had to wait for the poll, the log would begin
    // with "poll".
    asio::steady_timer pause(ex, std::chrono::milliseconds(200));
    co_await pause.async_wait(asio::use_awaitable);
    auto sent = co_await bot->send(message(*bot, 1000, "reply"));
    log->push_back(sent ? "reply" : "reply failed");
    boost::system::error_code ec;
    co_await polled.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return *log;
  }(fake.api_base()));
  EXPECT_EQ(order, (std::vector<std::string>{"reply", "poll"}));
}

TEST(SlackKeepAlive, CallsAndRepliesOfAllCopiesShareKeptConnections) {
  tests::support::FakeSlack fake;
  fake.always("chat.postMessage", tests::support::FakeSlack::json(200, R"({"ok":true,"channel":"C1","ts":"1.2"})"));
  auto done = run([](std::string base) -> asio::awaitable<int> {
    adapters::slack::Durations d;
    d.request_timeout = std::chrono::seconds(20);
    auto adapter = co_await adapters::slack::SlackAdapter::connect("xoxb-token", base, d);
    // -1 tells a failed connect from a run in which no call succeeded, which gives 0.
    if (!adapter) co_return -1;
    int ok = 0;
    for (int i = 0; i < 8; ++i) {
      auto copy = *adapter;
      auto r = co_await copy.call("chat.postMessage", json::parse(R"({"channel":"C1","text":"hi"})").value(), true);
      if (r) ++ok;
    }
    co_return ok;
  }(fake.api_base()));
  EXPECT_EQ(done, 8);
  EXPECT_EQ(fake.requests("chat.postMessage").size(), 8u);
  // Eight copies and one connection: a client per copy would open a connection for each.
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(MirelKeepAlive, HostedQueriesOfAllCopiesShareKeptConnections) {
  base::net::Server server;
  server.route("POST", "/query", [](base::net::ServerRequest) -> asio::awaitable<base::net::ServerResponse> {
    base::net::ServerResponse r;
    r.status = 200;
    r.body = "[]";
    co_return r;
  });
  // The relay is given as a ws URL, yet the queries arrive as POST /query at the same server, so
  // the adapter has to derive the HTTP address from it.
  auto relay = base::url::Url::parse(server.url("ws"));
  auto adapter = adapters::mirel::MirelAdapter::from_identity(*relay, relay::nostr::Keys::generate(), std::nullopt);
  ASSERT_TRUE(adapter);
  auto ok = run([](adapters::mirel::MirelAdapter a) -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 5; ++i) {
      auto copy = a;
      auto events = co_await copy.query_hosted(json::parse(R"({"kinds":[1]})").value());
      // A query that fails and one that does not read "[]" as an empty list both leave n short of
      // 5.
      if (events && events->empty()) ++n;
    }
    co_return n;
  }(*adapter));
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
