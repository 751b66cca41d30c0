// The control session's side of the owners: the transfer table bound to the connection the
// session opens, swept of idle transfers on its tick and released when the connection ends, and
// the Docker executor handed to the owners only when the session's check passed.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "runner/control/assignments.hpp"
#include "runner/control/connection.hpp"
#include "runner/owner/seam/control_assignments.hpp"
#include "runner/persistence/record.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace runner::protocol;
using runner::control::Connection;

constexpr std::string_view kAgent = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr std::string_view kAssignment = "f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kTransfer = "6b0f52c6-7d1e-4d38-9a55-3e7c1f2a9b80";

using Events = base::async::mpsc::Receiver<RunnerEvent>;

// The next event the owners sent, or none after a generous wait.
boost::asio::awaitable<std::optional<RunnerEvent>> next_event(Events* events) {
  auto op = base::async::timeout(60s, events->recv());
  auto got = co_await std::move(op);
  if (!got || !*got) co_return std::nullopt;
  co_return std::move(**got);
}

boost::asio::awaitable<base::Result<void>> restore(runner::control::Assignments* assignments) {
  auto op = assignments->restore();
  co_return co_await std::move(op);
}

class SeamTransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("seam-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    dir_ = fs::canonical(dir_);
    auto record = runner::persistence::AssignmentRecord::make(std::string(kAssignment), std::string(kAgent), 1);
    record.workdir = (dir_ / "work").string();
    ASSERT_TRUE(runner::persistence::AgentsStore(dir_).upsert(record));
  }

  void TearDown() override {
    assignments_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The registry behind the seam, with the first connection already current.
  void make(std::shared_ptr<runner::owner::DockerSlot> docker = nullptr, bool docker_available = false) {
    runner::control::SessionConfig config;
    config.register_record.runner_id = "runner-1";
    config.state_dir = dir_;
    config.docker_available = docker_available;
    auto [watch, unused] = base::async::watch::make<std::optional<Connection>>(std::nullopt);
    connections_ = std::make_shared<runner::control::ConnectionWatch>(std::move(watch));
    connect(1);
    runner::files::TransferSettings settings;
    settings.now = [clock = clock_] { return runner::files::TransferClock::time_point(clock->load()); };
    auto factory = runner::owner::control_assignments({}, std::move(docker), settings);
    auto log = runner::lifecycle::LifecycleLog::disabled("runner-1");
    auto made = factory(runner::control::AssignmentsContext{config, log, connections_});
    ASSERT_TRUE(made);
    assignments_ = std::move(*made);
    ASSERT_TRUE(rt_.block_on(restore(assignments_.get())));
  }

  // Publishes connection `id` as the session's current one; replies to it reach events_.
  void connect(std::uint64_t id) {
    auto [tx, rx] = base::async::mpsc::channel<RunnerEvent>(runner::control::kOutgoingSlots);
    auto closed = std::make_shared<base::async::watch::Sender<bool>>(base::async::watch::make<bool>(false).first);
    events_ = std::make_unique<Events>(std::move(rx));
    connections_->send(Connection(std::move(tx), std::move(closed), id));
    id_ = id;
  }

  AssignmentFileTransferResult exchange(std::string action, std::uint64_t offset, std::string content = {}) {
    AssignmentFileTransfer c{"cmd-" + action, std::string(kAssignment), std::string(kAgent), std::string(kTransfer),
                             action, "file.bin", 4, offset, std::move(content)};
    EXPECT_TRUE(assignments_->dispatch(id_, BackendEvent{c}));
    for (;;) {
      auto event = rt_.block_on(next_event(events_.get()));
      if (!event) {
        ADD_FAILURE() << "no transfer result for " << action;
        return {};
      }
      if (auto* r = std::get_if<AssignmentFileTransferResult>(&event->kind)) return *r;
    }
  }

  std::size_t temporaries() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "work")) {
      n += e.path().filename().string().starts_with(".quellan-write-");
    }
    return n;
  }

  base::async::Runtime rt_{base::async::RuntimeOptions{2, 2}};
  fs::path dir_;
  std::shared_ptr<std::atomic<runner::files::TransferClock::duration>> clock_ =
      std::make_shared<std::atomic<runner::files::TransferClock::duration>>(std::chrono::hours(1));
  std::shared_ptr<runner::control::ConnectionWatch> connections_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<runner::control::Assignments> assignments_;
  std::uint64_t id_ = 0;
};

TEST_F(SeamTransfersTest, TheTickDiscardsIdleTransfersOnly) {
  make();
  assignments_->connection_opened(1);
  ASSERT_TRUE(exchange("open_write", 0).result.ok);
  ASSERT_EQ(temporaries(), 1u);

  *clock_ = clock_->load() + 29s;
  assignments_->sweep_transfers();
  auto written = exchange("write", 0, "YWI=");
  EXPECT_TRUE(written.result.ok) << written.result.error.value_or("");
  EXPECT_EQ(written.offset, 2u);

  *clock_ = clock_->load() + 30s;
  assignments_->sweep_transfers();
  EXPECT_EQ(temporaries(), 0u);
  auto late = exchange("write", 2, "Y2Q=");
  EXPECT_FALSE(late.result.ok);
  EXPECT_EQ(late.result.error, "unavailable");
}

TEST_F(SeamTransfersTest, ATransferLivesOnlyAsLongAsItsConnection) {
  make();
  assignments_->connection_opened(1);
  ASSERT_TRUE(exchange("open_write", 0).result.ok);

  // The connection ends: its transfers go and it is no longer served.
  assignments_->connection_closed(1);
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(exchange("open_write", 0).result.error, "unavailable");

  // A connection that opens empties the table and is the only one served.
  assignments_->connection_opened(1);
  ASSERT_TRUE(exchange("open_write", 0).result.ok);
  EXPECT_EQ(temporaries(), 1u);
  assignments_->connection_opened(2);
  EXPECT_EQ(temporaries(), 0u);
  EXPECT_EQ(exchange("write", 0, "YWI=").result.error, "unavailable");
}

TEST_F(SeamTransfersTest, OwnersGetTheDockerExecutorOnlyWhenTheCheckPassed) {
  // A socket path that exists is enough to connect; nothing is ever sent to it here.
  std::ofstream(dir_ / "engine.sock").put('\n');
  auto executor = runner::docker::DockerExecutor::connect("runner-1", (dir_ / "engine.sock").string(),
                                                          runner::docker::DiscoveryEnv{});
  ASSERT_TRUE(executor) << executor.error().message();
  auto slot = std::make_shared<runner::owner::DockerSlot>();
  slot->executor = *executor;
  make(slot, false);
  AssignmentStart start;
  start.command_id = "start-1";
  start.assignment_id = std::string(kAssignment);
  start.agent_id = std::string(kAgent);
  start.launch_epoch = 2;
  start.launch_config.executor = Executor::Docker;
  start.launch_config.command = {"busybox:latest"};
  start.launch_config.workdir = (dir_ / "work").string();
  ASSERT_TRUE(assignments_->dispatch(id_, BackendEvent{start}));
  std::optional<AssignmentResult> result;
  for (;;) {
    auto event = rt_.block_on(next_event(events_.get()));
    ASSERT_TRUE(event);
    if (auto* r = std::get_if<AssignmentResult>(&event->kind)) result = *r;
    if (auto* p = std::get_if<AssignmentProjection>(&event->kind)) {
      EXPECT_EQ(p->state, AssignmentState::StartingFailed);
      break;
    }
  }
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, "docker executor unavailable: daemon unreachable at boot");
}

}  // namespace
