#pragma once
// One long-lived owner task per agent, and the registry that starts them on demand, routes each
// assignment command to its owner's inbox without waiting, gathers inventory entries and tears
// all runtimes down at shutdown.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "runner/docker/executor.hpp"
#include "runner/executors/process_executor.hpp"
#include "runner/files/transfers.hpp"
#include "runner/lifecycle/log.hpp"
#include "runner/owner/link.hpp"
#include "runner/persistence/store.hpp"
#include "runner/protocol/commands.hpp"

namespace runner::owner {

inline constexpr std::size_t kMaxOwners = 512;
inline constexpr std::size_t kInboxSlots = 32;

struct Durations {
  std::chrono::milliseconds supervision_tick{1000};
  executors::StopDurations stop;
};

// What every owner receives a copy of.
struct Shared {
  runner::lifecycle::LifecycleLog log;
  std::string runner_id;
  std::filesystem::path state_dir;
  bool process_enabled = true;
  bool docker_enabled = true;
  persistence::Store store;
  LinkWatch connection;
  Durations durations;
  // Absent under --no-docker and when the daemon was not reached when the session started.
  std::optional<runner::docker::DockerExecutor> docker{};
  // The chunked transfers of every owner; absent, transfers answer "unavailable".
  std::shared_ptr<runner::files::TransferTable> transfers{};
};

// The supervision clock's call to an owner: run a pass now.
struct SupervisionTick {};

// What the supervision clock knows of one owner. An owner is quiet after a pass that found
// nothing to watch: no child, no capture still running and no live record. Only the owner writes
// its record, so until its next unit of work a quiet owner's pass is the clock's one inventory
// read for all of them; the clock wakes it when that read fails or shows its record live.
struct Supervised {
  std::string agent_id;
  std::shared_ptr<std::atomic<bool>> quiet;
  std::shared_ptr<std::atomic<bool>> finished;
  base::async::mpsc::Sender<SupervisionTick> tick;
};

// The owners the clock serves, shared between the registry and the clock's task.
struct SupervisionRoster {
  std::mutex mutex;
  std::vector<Supervised> owners;
};

// A reply is none on success, else the error's full text.
using Reply = base::async::oneshot::Sender<std::optional<std::string>>;
using ReplyReceiver = base::async::oneshot::Receiver<std::optional<std::string>>;

struct BackendCommand {
  runner::protocol::BackendEvent event;
  std::uint64_t generation = 0;
};
// A snapshot's acknowledgement: success, or the store's error.
using SnapshotReply = base::async::oneshot::Sender<base::Result<void>>;
using SnapshotReceiver = base::async::oneshot::Receiver<base::Result<void>>;

struct SnapshotCommand {
  SnapshotReply reply;
  std::uint64_t generation = 0;
};
struct StopRuntimeCommand {
  Reply reply;
};
using Command = std::variant<BackendCommand, SnapshotCommand, StopRuntimeCommand>;

using EntryWatch = base::async::watch::Receiver<std::optional<runner::protocol::InventoryEntry>>;

struct Snapshot {
  std::optional<SnapshotReceiver> reply;
  EntryWatch entry;
};

struct Teardown {
  std::size_t confirmed = 0;
  std::vector<std::string> errors;
};

// The whole text of an error: its message and every cause, joined by ": ".
std::string full_text(const base::Error& error);

class Owners {
 public:
  // Builds the registry and starts an owner for every persisted record.
  static boost::asio::awaitable<base::Result<std::unique_ptr<Owners>>> create(Shared shared,
                                                                              boost::asio::any_io_executor executor);

  base::Result<void> ensure(const std::string& agent_id, const std::string& assignment_id);
  base::Result<void> dispatch(std::uint64_t generation, runner::protocol::BackendEvent event);
  std::vector<Snapshot> snapshots(std::uint64_t generation);
  boost::asio::awaitable<Teardown> stop_owned_runtimes();

  std::size_t live() const;

 private:
  struct Entry {
    base::async::mpsc::Sender<Command> inbox;
    std::shared_ptr<std::atomic<bool>> finished;
    std::string assignment_id;
    EntryWatch entry;
  };

  Owners(Shared shared, boost::asio::any_io_executor executor);

  Shared shared_;
  boost::asio::any_io_executor executor_;
  // One timer for every owner's supervision pass (see Supervised).
  std::shared_ptr<SupervisionRoster> roster_;
  std::map<std::string, Entry> owners_;
};

}  // namespace runner::owner
