#pragma once
// Chunked transfers of files of up to 50 MiB between the backend and a working directory. One table
// holds every open transfer of the runner, bound to the control connection that opened it; a
// transfer moves one chunk of at most 1 MiB per command at an explicit offset and ends with a
// commit, an abort, any error on its id, its connection's end or 30 seconds without activity. A
// write reaches its target only through its commit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runner/files/files.hpp"
#include "runner/files/sandbox.hpp"
#include "runner/persistence/record.hpp"
#include "runner/protocol/commands.hpp"
#include "runner/protocol/events.hpp"

namespace runner::files {

inline constexpr std::size_t kMaxTransfers = 8;
inline constexpr std::uint64_t kMaxTransferTotal = 52'428'800;

using TransferClock = std::chrono::steady_clock;

struct TransferSettings {
  // A transfer whose last activity is this long ago or longer is discarded.
  TransferClock::duration idle = std::chrono::seconds(30);
  // The clock the idle time is measured on; tests may step their own.
  std::function<TransferClock::time_point()> now = [] { return TransferClock::now(); };
};

// For a read, the open file; for a write, the pending replacement receiving the chunks.
using TransferFile = std::variant<sandbox::Fd, sandbox::AtomicWrite>;

struct Transfer {
  std::string assignment_id;
  std::string agent_id;
  TransferClock::time_point last_activity;
  TransferFile file;
  std::uint64_t generation = 0;  // of the connection that opened it
  std::uint64_t offset = 0;      // bytes moved so far
  std::uint64_t total = 0;       // a read's file size when opened; a write's announced size

  // A new transfer for an "open_read" or "open_write" command, or the code refusing it.
  static Coded<Transfer> open(const runner::persistence::AssignmentRecord& record, std::uint64_t generation,
                              const runner::protocol::AssignmentFileTransfer& command,
                              TransferClock::time_point now);
};

// Not synchronised: every use holds the mutex of the TransferTable it lives in.
class Transfers {
 public:
  explicit Transfers(TransferSettings settings = {}) : settings_(std::move(settings)) {}

  // One command of a transfer, answered. Blocking (it reads or writes one chunk).
  runner::protocol::AssignmentFileTransferResult exchange(const runner::persistence::AgentsStore& store,
                                                          std::uint64_t generation,
                                                          const runner::protocol::AssignmentFileTransfer& command);

  // A control connection was established: every transfer goes and only its commands are served.
  void activate(std::uint64_t generation);
  // A control connection ended: its transfers go, and it stops being the active one.
  void release(std::uint64_t generation);
  // Discards every transfer idle for the idle time or longer.
  void expire();

  std::optional<std::uint64_t> active() const { return active_; }
  std::size_t size() const { return transfers_.size(); }
  bool contains(std::string_view transfer_id) const { return transfers_.find(transfer_id) != transfers_.end(); }

 private:
  struct Step;
  Step step(const runner::persistence::AgentsStore& store, std::uint64_t generation,
            const runner::protocol::AssignmentFileTransfer& command);

  TransferSettings settings_;
  std::optional<std::uint64_t> active_;
  std::map<std::string, Transfer, std::less<>> transfers_;
};

// The one table of the runner's control service, shared by every agent owner and the control
// session: lock `mutex` around every use of `transfers`.
struct TransferTable {
  explicit TransferTable(TransferSettings settings = {}) : transfers(std::move(settings)) {}
  std::mutex mutex;
  Transfers transfers;
};

}  // namespace runner::files
