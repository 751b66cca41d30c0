// The link supervisor: reconnect back-off, the launch directory, start-up refusals, and the shared
// permission settlements reaching the worker that asked.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "tests/support/server.hpp"
#include "bridge/local/hub.hpp"
#include "bridge/tests/test_support.hpp"
#include "bridge/backend/supervisor.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ows = bridge::backend;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "wslink-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(WslinkSupervisor, ShortPassesDoubleTheWaitUpToTheCap) {
  const auto t0 = Clock::time_point{} + 1000h;
  ows::ReconnectBackoff backoff(ows::LinkDurations{}, t0);
  // Each pass (wait included) is short: the waits double to 30 s and stay there.
  auto now = t0;
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 8; ++i) {
    now += 2s;
    waits.push_back(backoff.after_pass(now));
    now += waits.back();
  }
  const std::vector<std::chrono::milliseconds> expected = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(waits, expected);
}

TEST(WslinkSupervisor, LongPassResetsAndShortPassAfterFourSecondsWaitsEight) {
  const auto t0 = Clock::time_point{} + 1000h;
  ows::ReconnectBackoff backoff(ows::LinkDurations{}, t0);
  auto now = t0 + 1s;
  EXPECT_EQ(backoff.after_pass(now), 1s);
  now += 1s + 1s;
  EXPECT_EQ(backoff.after_pass(now), 2s);
  now += 2s + 1s;
  EXPECT_EQ(backoff.after_pass(now), 4s);
  // A pass of 4 s wait and a 5 s era: 9 s since the last end, under a minute: 8 s.
  now += 4s + 5s;
  EXPECT_EQ(backoff.after_pass(now), 8s);
  // An era of ten minutes: back to 1 s, then doubling again.
  now += 8s + 10min;
  EXPECT_EQ(backoff.after_pass(now), 1s);
  now += 1s + 1s;
  EXPECT_EQ(backoff.after_pass(now), 2s);
  // Exactly the reset span counts as long.
  now += 60s;
  EXPECT_EQ(backoff.after_pass(now), 1s);
}

TEST(WslinkSupervisor, LaunchDirectoryIsCanonicalAndEncoded) {
  TempDir temp;
  const fs::path project = temp.path() / "My Project+ä";
  fs::create_directory(project);
  fs::create_directory_symlink(project, temp.path() / "link");
  auto launch = ows::resolve_launch_directory((temp.path() / "link").string());
  ASSERT_TRUE(launch) << launch.error().report();
  const std::string canonical = fs::canonical(project).string();
  EXPECT_EQ(launch->path, canonical);
  std::string expected;
  for (unsigned char c : canonical) {
    if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') expected += static_cast<char>(c);
    else if (c == ' ') expected += '+';
    else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      expected += hex;
    }
  }
  EXPECT_EQ(launch->header_value, expected);
  EXPECT_NE(launch->header_value.find("My+Project%2B%C3%A4"), std::string::npos);
}

TEST(WslinkSupervisor, LaunchDirectoryRefusals) {
  TempDir temp;
  const fs::path file = temp.path() / "file";
  std::ofstream(file) << "x";
  auto not_dir = ows::resolve_launch_directory(file.string());
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message(), "ACP child launch directory must be a directory");

  auto missing = ows::resolve_launch_directory((temp.path() / "missing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "resolve ACP child launch directory");
  EXPECT_NE(missing.error().cause(), nullptr);

  const fs::path latin1 = temp.path() / std::string("caf\xe9");
  fs::create_directory(latin1);
  auto not_utf8 = ows::resolve_launch_directory(latin1.string());
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error().message(), "ACP child launch directory must be UTF-8");
}

TEST(WslinkSupervisor, StartUpRefusalsReturnBeforeAnyDial) {
  TempDir temp;
  std::ofstream(temp.path() / "file") << "x";
  struct Case {
    std::string url;
    std::optional<std::string> cwd;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9/ws", std::nullopt, "ACP WebSocket URL must use ws:// or wss://, got http://"},
      {"ws://127.0.0.1:9/", std::nullopt, "ACP WebSocket URL path must be /ws"},
      {"ws://127.0.0.1:9/ws", (temp.path() / "file").string(), "ACP child launch directory must be a directory"},
  };
  for (const auto& c : cases) {
    base::async::Runtime runtime;
    auto error = runtime.block_on([](Case c) -> asio::awaitable<base::Error> {
      base::process::Command command("true");
      command.cwd = c.cwd;
      co_return co_await ows::run_host(c.url, std::move(command), std::nullopt, std::nullopt, false,
                                       ows::LinkDurations{});
    }(c));
    EXPECT_EQ(error.message(), c.error) << c.url;
  }
}

TEST(WslinkSupervisor, WithALocalHostTheFirstPassRedialsAndTheHostsEndIsFatal) {
  // The backend refuses every upgrade. With a local host there is no first-dial loop: the era
  // passes dial and back off, and the local host's channel closing ends the link.
  std::atomic<int> hits{0};
  std::promise<void> third;
  std::mutex mutex;
  std::vector<Clock::time_point> at;
  base::net::Server server;
  server.route("GET", "/ws", [&](base::net::ServerRequest) -> asio::awaitable<base::net::ServerResponse> {
    {
      std::lock_guard lock(mutex);
      at.push_back(Clock::now());
    }
    if (++hits == 3) third.set_value();
    base::net::ServerResponse response;
    response.status = 503;
    co_return response;
  });
  base::log::Capture capture;
  auto [connector, host] = bridge::local::LocalConnector::pair();
  std::optional<base::Error> ended;
  std::thread link([&, host = std::move(host)]() mutable {
    base::async::Runtime runtime;
    ended = runtime.block_on([](std::string url, bridge::local::LocalHost host) -> asio::awaitable<base::Error> {
      co_return co_await ows::run_host(url, base::process::Command("true"), std::nullopt, std::move(host), true,
                                       ows::LinkDurations::parse("backoff_initial=40,backoff_max=80"));
    }(server.url("ws") + "/ws", std::move(host)));
  });
  ASSERT_EQ(third.get_future().wait_for(120s), std::future_status::ready);
  { auto gone = std::move(connector); }
  link.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message(), "local ACP host closed unexpectedly");
  EXPECT_EQ(capture.find("transport end: worker inventory at abort").size(), 1u);  // pool shut down
  EXPECT_TRUE(capture.find("ACP WebSocket dial failed; retrying after backoff").empty());
  EXPECT_GE(capture.find("ACP WebSocket re-dial failed; backing off").size(), 3u);
  std::lock_guard lock(mutex);
  ASSERT_GE(at.size(), 3u);
  EXPECT_GE(at[1] - at[0], 40ms);
  EXPECT_GE(at[2] - at[1], 80ms);
}

TEST(WslinkSupervisor, AFatalEraEndsTheLinkWithItsError) {
  // The frame observer's consumer is gone: the first frame the link has to report ends the era
  // fatally, and the link returns that error instead of reconnecting.
  std::atomic<int> connections{0};
  base::net::Server server;
  server.websocket("/ws", [&](base::net::WsPeer& peer) -> asio::awaitable<void> {
    ++connections;
    co_await peer.read();  // the hello
    co_await peer.send_text(R"({"type":"sessionSetup","requestId":1,"connectionId":"9b2f8a4e-1c3d-4e5f-8a6b-7c8d9e0f1a2b","sessionId":"1f2e3d4c-5b6a-4789-8abc-def012345678","nativeSessionId":null,"source":null})");
    co_await peer.send_text(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/","mcpServers":[]}})");
    for (;;) {
      auto event = co_await peer.read();
      if (event.kind == base::net::WsEvent::Kind::Close || event.kind == base::net::WsEvent::Kind::Dropped) co_return;
    }
  });
  base::log::Capture capture;
  base::async::Runtime runtime;
  auto error = runtime.block_on([](std::string url) -> asio::awaitable<base::Error> {
    auto observed = base::async::mpsc::channel<bridge::agent::ObservedAcpFrame>(4);
    observed.second.close();
    base::process::Command command(VRELL_NODE);
    command.args = {std::string(VRELL_SOURCE_DIR) + "/bridge/tests/agents/workers_agent.mjs"};
    command.inherit_env = true;
    co_return co_await ows::run_host(url, std::move(command), bridge::agent::AcpFrameObserver(observed.first),
                                     std::nullopt, false, ows::LinkDurations::parse("backoff_initial=10"));
  }(server.url("ws") + "/ws"));
  EXPECT_EQ(error.message(), "ACP frame observer closed");
  EXPECT_EQ(connections.load(), 1);
  // The pool was shut down before the error came back.
  EXPECT_EQ(capture.find("transport end: worker inventory at abort").size(), 1u);
}

}  // namespace
