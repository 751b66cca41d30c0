// Routing and reporting rules of the owner registry, without launching runtimes.

#include "runner/persistence/record.hpp"
#include "runner/tests/owner_support.hpp"

namespace runner::owner::testing {
namespace {

using runner::persistence::AgentsStore;
using runner::persistence::AssignmentRecord;

class OwnerRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_dir_ = fresh_dir("registry-state");
    workdir_ = fresh_dir("registry-work");
  }
  void TearDown() override { owners_.reset(); }

  base::Result<std::unique_ptr<Owners>> make() {
    auto [tx, rx] = base::async::watch::make<LinkPtr>(link_);
    publisher_.emplace(std::move(tx));
    auto store = runner::persistence::Store::create(state_dir_);
    EXPECT_TRUE(store);
    Shared shared{runner::lifecycle::LifecycleLog::disabled("r"), "r", state_dir_, true, true, std::move(*store),
                  std::move(rx), Durations{}};
    return rt_.block_on(Owners::create(std::move(shared), rt_.executor()));
  }

  base::async::Runtime rt_{base::async::RuntimeOptions{2, 2}};
  std::filesystem::path state_dir_, workdir_;
  std::shared_ptr<RecordingLink> link_ = std::make_shared<RecordingLink>(1);
  std::optional<LinkPublisher> publisher_;
  std::unique_ptr<Owners> owners_;
};

TEST_F(OwnerRegistryTest, RefusesNonAssignmentCommandsAndCapsOwners) {
  auto owners = make();
  ASSERT_TRUE(owners);
  owners_ = std::move(*owners);
  for (BackendEvent::Kind kind : {BackendEvent::Kind{RunnerRegistered{}}, BackendEvent::Kind{HeartbeatAck{}},
                                  BackendEvent::Kind{InventoryRequest{}}, BackendEvent::Kind{Ping{}}}) {
    auto r = owners_->dispatch(1, BackendEvent{kind});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "not an assignment command");
  }
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(owners_->ensure("agent-" + std::to_string(i), "as-" + std::to_string(i)));
  auto full = owners_->ensure("agent-512", "as-512");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "owner registry capacity exceeded");
  EXPECT_TRUE(owners_->ensure("agent-0", "whatever"));  // an existing owner is no new one
}

TEST_F(OwnerRegistryTest, ConflictingPersistedOwnershipFailsStart) {
  AgentsStore store(state_dir_);
  ASSERT_TRUE(store.save({1, {AssignmentRecord::make("as-1", "same", 1), AssignmentRecord::make("as-2", "other", 1)}}));
  auto file = runner::persistence::load_agents(state_dir_);
  file->assignments[1].agent_id = "same";
  ASSERT_TRUE(store.save(*file));
  auto owners = make();
  ASSERT_FALSE(owners);
  EXPECT_EQ(owners.error().message(), "conflicting persisted assignment ownership");
}

TEST_F(OwnerRegistryTest, StopOfUnknownAssignmentRetiresTheOwner) {
  auto owners = make();
  ASSERT_TRUE(owners);
  owners_ = std::move(*owners);
  ASSERT_TRUE(owners_->dispatch(1, BackendEvent{AssignmentStop{"s1", "as-x", "ag-x"}}));
  auto r = link_->wait_for<AssignmentResult>([](const AssignmentResult& r) { return r.command_id == "s1"; });
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (owners_->live() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(owners_->live(), 0u);
  EXPECT_TRUE(owners_->snapshots(1).empty());
  for (const auto& e : link_->events()) EXPECT_FALSE(std::holds_alternative<AssignmentProjection>(e.kind));
}

TEST_F(OwnerRegistryTest, RepliesStayOnTheirConnectionAndTheNewestProjectionWaits) {
  auto owners = make();
  ASSERT_TRUE(owners);
  owners_ = std::move(*owners);
  ASSERT_TRUE(owners_->dispatch(1, BackendEvent{AssignmentCreate{"c1", "as-1", "ag-1", "codex", workdir_.string()}}));
  auto created = link_->wait_for<AssignmentResult>([](const AssignmentResult& r) { return r.command_id == "c1"; });
  ASSERT_TRUE(created && created->ok) << (created && created->error ? *created->error : "");

  // Another assignment for the same agent reaches the same owner, which refuses it.
  ASSERT_TRUE(owners_->dispatch(1, BackendEvent{AssignmentStop{"s0", "as-2", "ag-1"}}));
  auto refused = link_->wait_for<AssignmentResult>([](const AssignmentResult& r) { return r.command_id == "s0"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "command differs from assignment owner identity");

  // Disconnected: two stops; their results are lost, only the last projection is kept.
  publisher_->send(nullptr);
  ASSERT_TRUE(owners_->dispatch(1, BackendEvent{AssignmentStop{"s1", "as-1", "ag-1"}}));
  ASSERT_TRUE(owners_->dispatch(1, BackendEvent{AssignmentStop{"s2", "as-1", "ag-1"}}));
  // A snapshot after both stops proves they were handled.
  auto snaps = owners_->snapshots(2);
  ASSERT_EQ(snaps.size(), 1u);
  ASSERT_TRUE(snaps[0].reply);
  ASSERT_TRUE(rt_.block_on(snaps[0].reply->recv()));
  EXPECT_EQ(snaps[0].entry.borrow()->state, AssignmentState::Stopped);

  auto next = std::make_shared<RecordingLink>(2);
  publisher_->send(next);
  auto p = next->wait_for<AssignmentProjection>([](const AssignmentProjection&) { return true; });
  ASSERT_TRUE(p);
  EXPECT_EQ(p->state, AssignmentState::Stopped);
  // Give a later command a chance to flush anything else, then check nothing else arrived.
  ASSERT_TRUE(owners_->dispatch(2, BackendEvent{AssignmentCreate{"c2", "as-1", "ag-1", "x", workdir_.string()}}));
  ASSERT_TRUE(next->wait_for<AssignmentResult>([](const AssignmentResult& r) { return r.command_id == "c2"; }));
  std::size_t projections = 0;
  for (const auto& e : next->events()) {
    if (auto* r = std::get_if<AssignmentResult>(&e.kind)) {
      EXPECT_EQ(r->command_id, "c2");
    }
    projections += std::holds_alternative<AssignmentProjection>(e.kind) ? 1 : 0;
  }
  EXPECT_EQ(projections, 1u);
}

}  // namespace
}  // namespace runner::owner::testing
