#pragma once
// The task that owns one agent: it serialises the agent's backend commands, its supervision tick,
// inventory snapshots and shutdown stop, and is the one place that reports the agent's events.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "runner/owner/registry.hpp"

namespace runner::owner {

using runner::persistence::AssignmentRecord;

struct AcceptedStart {
  std::string command_id;
  std::array<std::uint8_t, 32> fingerprint{};
};

// SHA-256 of the command's compact JSON without its command_id.
base::Result<std::array<std::uint8_t, 32>> start_fingerprint(const runner::protocol::AssignmentStart& start);

class AgentOwner {
 public:
  AgentOwner(Shared shared, std::string agent_id, std::string assignment_id, boost::asio::any_io_executor io,
             base::async::watch::Sender<std::optional<runner::protocol::InventoryEntry>> entry)
      : shared_(std::move(shared)), agent_id_(std::move(agent_id)), assignment_id_(std::move(assignment_id)),
        io_(std::move(io)), entry_(std::move(entry)) {}

  // `ticks` come from the registry's supervision clock; `quiet` tells it whether the last pass
  // found nothing to watch (see Supervised).
  static boost::asio::awaitable<void> run(std::shared_ptr<AgentOwner> self, base::async::mpsc::Receiver<Command> inbox,
                                          base::async::mpsc::Receiver<SupervisionTick> ticks,
                                          std::shared_ptr<std::atomic<bool>> quiet,
                                          std::shared_ptr<std::atomic<bool>> finished);

 private:
  // Reporting.
  void send(runner::protocol::RunnerEvent event);
  void send_result(const std::string& command_id, const std::string& assignment_id, const std::string& agent_id,
                   std::optional<std::uint32_t> launch_epoch, const base::Result<void>& outcome);
  void send_projection(const AssignmentRecord& record, std::optional<std::uint32_t> pid,
                       std::optional<std::int32_t> exit_code, std::optional<std::int32_t> signal);
  static runner::protocol::InventoryEntry entry(const AssignmentRecord& record);
  void publish(std::optional<runner::protocol::InventoryEntry> value) { entry_.send(std::move(value)); }

  boost::asio::awaitable<base::Result<std::optional<AssignmentRecord>>> lookup_assignment(std::string assignment_id,
                                                                                        std::string agent_id);
  boost::asio::awaitable<base::Result<void>> persist(AssignmentRecord record);

  // Units of work.
  boost::asio::awaitable<base::Result<void>> handle_backend(runner::protocol::BackendEvent event);
  boost::asio::awaitable<void> snapshot(SnapshotReply reply);
  boost::asio::awaitable<void> stop_owned_runtime(Reply reply);

  // Commands.
  boost::asio::awaitable<base::Result<void>> handle_create(runner::protocol::AssignmentCreate command);
  boost::asio::awaitable<base::Result<void>> handle_start_command(runner::protocol::AssignmentStart command);
  boost::asio::awaitable<base::Result<void>> handle_stop(runner::protocol::AssignmentStop command);
  boost::asio::awaitable<base::Result<void>> delete_assignment(runner::protocol::AssignmentDelete command);
  boost::asio::awaitable<base::Result<void>> handle_log_tail(runner::protocol::AssignmentLogTail command);
  boost::asio::awaitable<base::Result<void>> handle_file_command(runner::protocol::BackendEvent event);
  boost::asio::awaitable<base::Result<void>> handle_file_transfer(runner::protocol::AssignmentFileTransfer command);

  boost::asio::awaitable<base::Result<AssignmentRecord>> start_assignment(runner::protocol::AssignmentStart command);
  boost::asio::awaitable<base::Result<void>> launch(AssignmentRecord& record, const runner::protocol::AssignmentStart& command);
  boost::asio::awaitable<base::Result<void>> launch_container(AssignmentRecord& record,
                                                              runner::protocol::AssignmentStart description,
                                                              std::filesystem::path agent_dir);
  boost::asio::awaitable<base::Result<std::filesystem::path>> resolve_workdir(std::optional<std::string> retained,
                                                                              std::optional<std::string> requested,
                                                                              bool create);

  // Supervision and stop.
  boost::asio::awaitable<base::Result<void>> poll_children();
  boost::asio::awaitable<base::Result<bool>> record_alive(AssignmentRecord record);
  boost::asio::awaitable<base::Result<bool>> identity_alive(const AssignmentRecord& record);
  boost::asio::awaitable<base::Result<std::optional<AssignmentRecord>>> stop_assignment(
      runner::protocol::AssignmentStop command);
  boost::asio::awaitable<base::Result<void>> stop_process_runtime(const AssignmentRecord& record);
  boost::asio::awaitable<base::Result<void>> stop_adopted(const AssignmentRecord& record);

  Shared shared_;
  std::string agent_id_;
  std::string assignment_id_;
  boost::asio::any_io_executor io_;
  base::async::watch::Sender<std::optional<runner::protocol::InventoryEntry>> entry_;

  std::optional<AcceptedStart> accepted_start_;
  std::optional<executors::LaunchedProcess> child_;
  std::optional<std::array<logs::CaptureHealth, 2>> capture_;  // stdout, stderr of the current runtime
  std::optional<std::uint32_t> launch_epoch_;
  std::optional<std::string> executable_sha256_;
  std::optional<std::array<std::string, 2>> last_capture_states_;
  std::optional<std::array<std::uint64_t, 2>> last_capture_dropped_;
  std::optional<runner::protocol::RunnerEvent> pending_projection_;
  std::uint64_t generation_ = 0;
  bool retiring_ = false;
  bool idle_ = false;  // the last pass found no child, no running capture and no live record
};

}  // namespace runner::owner
