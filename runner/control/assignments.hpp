#pragma once
// What the control session needs of the agent owners and the chunked-transfer table. The owner
// registry implements it; until then `NoAssignments` stands in: it holds no owners, so every
// command the loop would dispatch is refused (the loop then ends the connection and reconnects),
// inventories are empty and teardown has nothing to stop.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "runner/control/connection.hpp"
#include "runner/lifecycle/log.hpp"
#include "runner/protocol/commands.hpp"
#include "runner/protocol/values.hpp"

namespace runner::control {

// One live owner's part of an inventory: the acknowledgement of its refresh (absent when the
// request could not be queued) and its current entry.
struct OwnerSnapshot {
  std::optional<base::async::oneshot::Receiver<base::Result<void>>> ack;
  base::async::watch::Receiver<std::optional<runner::protocol::InventoryEntry>> entry;
};

class Assignments {
 public:
  virtual ~Assignments() = default;

  // Restores the persisted assignments before the control loop starts (one owner per record).
  virtual boost::asio::awaitable<base::Result<void>> restore() = 0;
  // Routes an assignment command to its agent's owner without waiting.
  virtual base::Result<void> dispatch(std::uint64_t connection_id, runner::protocol::BackendEvent command) = 0;
  virtual std::vector<OwnerSnapshot> snapshots(std::uint64_t connection_id) = 0;
  // Asks every owner to stop its runtime; the failure texts.
  virtual boost::asio::awaitable<std::vector<std::string>> stop_owned_runtimes() = 0;

  // Transfer table: emptied and bound to a new connection before it is published...
  virtual void connection_opened(std::uint64_t connection_id) = 0;
  // ...cleared of that connection's transfers when it ends (without waiting for the lock)...
  virtual void connection_closed(std::uint64_t connection_id) = 0;
  // ...and swept of stale transfers on every heartbeat tick (skipped when the lock is busy).
  virtual void sweep_transfers() = 0;
};

// Everything the registry is made from.
struct AssignmentsContext {
  SessionConfig config;
  runner::lifecycle::LifecycleLog log;
  std::shared_ptr<ConnectionWatch> connections;
};

using AssignmentsFactory = std::function<base::Result<std::unique_ptr<Assignments>>(AssignmentsContext)>;

class NoAssignments final : public Assignments {
 public:
  boost::asio::awaitable<base::Result<void>> restore() override;
  base::Result<void> dispatch(std::uint64_t connection_id, runner::protocol::BackendEvent command) override;
  std::vector<OwnerSnapshot> snapshots(std::uint64_t) override { return {}; }
  boost::asio::awaitable<std::vector<std::string>> stop_owned_runtimes() override;
  void connection_opened(std::uint64_t) override {}
  void connection_closed(std::uint64_t) override {}
  void sweep_transfers() override {}
};

AssignmentsFactory no_assignments();

}  // namespace runner::control
