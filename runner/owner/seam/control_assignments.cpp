/*
 * Connects a control session to the agent owners. A factory opens the store under state_dir and
 * builds the object that takes the session's calls. restore() then creates the owner registry that
 * dispatch, snapshots and stop_owned_runtimes forward to; until it has succeeded they give an
 * error or an empty result. A detached coroutine mirrors connection changes into the link watch
 * handed to the owners. The transfer table is shared with the owners under its own mutex, and the
 * close and sweep calls try that mutex first instead of waiting for it.
 */
#include "runner/owner/seam/control_assignments.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"

namespace runner::owner {

namespace asio = boost::asio;
using runner::control::Connection;

namespace {

// Keeps its own Connection object, so a link that an owner still holds does not depend on what the
// watch holds now.
class ConnectionLink final : public Link {
 public:
  explicit ConnectionLink(Connection connection) : connection_(std::move(connection)) {}
  std::uint64_t generation() const override { return connection_.id(); }
  void send(const runner::protocol::RunnerEvent& event) override { connection_.send(event); }
  void mark_closed() override { connection_.mark_closed(runner::control::CloseCause::OwnerFailed); }

 private:
  Connection connection_;
};

// An absent connection becomes a null LinkPtr, so readers of the link watch must test for null
// before they send.
LinkPtr link_of(const std::optional<Connection>& c) {
  return c ? std::make_shared<ConnectionLink>(*c) : nullptr;
}

// Republishes every change of the session's connection until the session stops publishing.
asio::awaitable<void> mirror(base::async::watch::Receiver<std::optional<Connection>> from, LinkPublisher to) {
  for (;;) {
    auto op = from.changed();
    const bool changed = co_await std::move(op);
    // False means no further value will come. Returning ends the frame, which destroys the
    // receiver and the publisher it owns.
    if (!changed) co_return;
    to.send(link_of(from.borrow_and_update()));
  }
}

// Drops the transfers of an ended connection, waiting for the table's lock.
void release_transfers(std::shared_ptr<runner::files::TransferTable> table, std::uint64_t connection_id) {
  std::lock_guard lock(table->mutex);
  table->transfers.release(connection_id);
}

// The arguments are taken by value because the frame must own them while the ping is awaited. Each
// early return leaves the slot empty: a connect that works followed by a failed ping gives
// Unavailable and no executor.
asio::awaitable<runner::control::DockerStatus> check_docker(std::shared_ptr<DockerSlot> slot,
                                                            runner::docker::DockerDurations durations,
                                                            std::string runner_id, std::optional<std::string> socket) {
  using runner::control::DockerStatus;
  // Cleared first, so a repeated check that fails cannot leave the executor of an earlier success
  // in the slot.
  slot->executor.reset();
  auto connected = runner::docker::DockerExecutor::connect(std::move(runner_id), socket,
                                                           runner::docker::DiscoveryEnv::from_process(), durations);
  if (!connected) co_return DockerStatus::SetupFailed;
  auto op = connected->ping();
  auto pinged = co_await std::move(op);
  if (!pinged) co_return DockerStatus::Unavailable;
  // Moved out last, since ping() runs on *connected.
  slot->executor = std::move(*connected);
  co_return DockerStatus::Ready;
}

class ControlAssignments final : public runner::control::Assignments {
 public:
  ControlAssignments(runner::control::AssignmentsContext context, persistence::Store store, Durations durations,
                     std::optional<runner::docker::DockerExecutor> docker, runner::files::TransferSettings transfers)
      : context_(std::move(context)),
        store_(std::move(store)),
        durations_(durations),
        docker_(std::move(docker)),
        transfers_(std::make_shared<runner::files::TransferTable>(std::move(transfers))) {}

  asio::awaitable<base::Result<void>> restore() override {
    auto from = context_.connections->subscribe();
    // The link watch starts with the current connection. borrow_and_update also marks that value
    // as seen, so mirror wakes for later changes and does not send the first one twice.
    auto [publisher, links] = base::async::watch::make<LinkPtr>(link_of(from.borrow_and_update()));
    auto executor = co_await asio::this_coro::executor;
    executor_ = executor;
    // Receiver and publisher move into the coroutine, which therefore uses nothing of this object
    // and may outlive it.
    asio::co_spawn(executor, mirror(std::move(from), std::move(publisher)), asio::detached);
    const auto& config = context_.config;
    Shared shared{context_.log,   config.runner_id(), config.state_dir, config.process_enabled, config.docker_enabled,
                  store_,         std::move(links),   durations_,         docker_,
                  transfers_};
    auto op = Owners::create(std::move(shared), executor);
    auto owners = co_await std::move(op);
    // On failure owners_ stays null, and the forwarding methods keep treating the registry as not
    // restored.
    if (!owners) co_return std::unexpected(owners.error());
    owners_ = std::move(*owners);
    co_return base::Result<void>();
  }

  base::Result<void> dispatch(std::uint64_t connection_id, runner::protocol::BackendEvent command) override {
    if (!owners_) return base::fail("owner registry not restored");
    return owners_->dispatch(connection_id, std::move(command));
  }

  std::vector<runner::control::OwnerSnapshot> snapshots(std::uint64_t connection_id) override {
    std::vector<runner::control::OwnerSnapshot> out;
    if (!owners_) return out;
    for (auto& s : owners_->snapshots(connection_id)) out.push_back({std::move(s.reply), std::move(s.entry)});
    return out;
  }

  asio::awaitable<std::vector<std::string>> stop_owned_runtimes() override {
    if (!owners_) co_return std::vector<std::string>{};
    auto op = owners_->stop_owned_runtimes();
    auto teardown = co_await std::move(op);
    co_return std::move(teardown.errors);
  }

  void connection_opened(std::uint64_t connection_id) override {
    // This one waits for the lock, so the connection is active in the table by the time the call
    // returns.
    std::lock_guard lock(transfers_->mutex);
    transfers_->transfers.activate(connection_id);
  }

  void connection_closed(std::uint64_t connection_id) override {
    // Waiting here would stall the calling thread while another user holds the table, so the lock
    // is only tried. When it is free, the release is done before returning.
    std::unique_lock lock(transfers_->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      transfers_->transfers.release(connection_id);
      return;
    }
    // An exchange holds the lock for one chunk: finish the clean-up on the blocking pool.
    if (!executor_) return release_transfers(transfers_, connection_id);
    asio::co_spawn(*executor_, release_later(transfers_, connection_id), asio::detached);
  }

  void sweep_transfers() override {
    // A busy table is skipped; whatever has expired stays until a later call gets the lock.
    std::unique_lock lock(transfers_->mutex, std::try_to_lock);
    if (lock.owns_lock()) transfers_->transfers.expire();
  }

 private:
  // Static, with the table passed as a shared_ptr, so the detached clean-up stays valid even if
  // the ControlAssignments object is destroyed first.
  static asio::awaitable<void> release_later(std::shared_ptr<runner::files::TransferTable> table,
                                             std::uint64_t connection_id) {
    auto op = base::async::spawn_blocking([table, connection_id] { release_transfers(table, connection_id); });
    co_await std::move(op);
  }

  runner::control::AssignmentsContext context_;
  persistence::Store store_;
  Durations durations_;
  std::optional<runner::docker::DockerExecutor> docker_;
  std::shared_ptr<runner::files::TransferTable> transfers_;
  // Set by restore(). While it is empty, connection_closed has nowhere to spawn work and releases
  // the transfers in the calling thread.
  std::optional<asio::any_io_executor> executor_;
  std::unique_ptr<Owners> owners_;
};

}  // namespace

runner::control::DockerSetup docker_setup(std::shared_ptr<DockerSlot> slot, runner::docker::DockerDurations durations) {
  // A plain lambda that calls a coroutine: slot and durations are copied into the coroutine's
  // frame, so the returned awaitable does not refer to the lambda's captures.
  return [slot, durations](std::string runner_id, std::optional<std::string> socket) {
    return check_docker(slot, durations, std::move(runner_id), std::move(socket));
  };
}

runner::control::AssignmentsFactory control_assignments(Durations durations, std::shared_ptr<DockerSlot> docker,
                                                        runner::files::TransferSettings transfers) {
  return [durations, docker, transfers](runner::control::AssignmentsContext context)
             -> base::Result<std::unique_ptr<runner::control::Assignments>> {
    auto store = persistence::Store::create(context.config.state_dir);
    if (!store) return std::unexpected(store.error());
    // Only an executor that passed the session's check reaches the owners.
    std::optional<runner::docker::DockerExecutor> executor;
    // The slot is read when the factory is called, not when it is built, so the Docker check has
    // to finish before that. The flags are also read before context is moved away below.
    if (docker && context.config.docker_enabled && context.config.docker_available) executor = docker->executor;
    return std::unique_ptr<runner::control::Assignments>(std::make_unique<ControlAssignments>(
        std::move(context), std::move(*store), durations, std::move(executor), transfers));
  };
}

}  // namespace runner::owner
