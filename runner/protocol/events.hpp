#pragma once
// What the runner sends to the backend on the control socket. Each event renders as one compact
// JSON object with `event` first and its record's members in their fixed order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "runner/protocol/values.hpp"

namespace runner::protocol {

struct AssignmentFileResult {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  bool ok = false;
  std::optional<std::string> content_base64;
  std::optional<std::vector<AssignmentFileEntry>> entries;
  std::optional<std::string> error;
  friend bool operator==(const AssignmentFileResult&, const AssignmentFileResult&) = default;
};

// An AssignmentFileResult whose members come first on the wire, flat, then the transfer's own.
struct AssignmentFileTransferResult {
  AssignmentFileResult result;
  std::string transfer_id;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
  friend bool operator==(const AssignmentFileTransferResult&, const AssignmentFileTransferResult&) = default;
};

struct RunnerCapabilities {
  std::string runner_id;
  std::vector<std::string> capabilities;
  friend bool operator==(const RunnerCapabilities&, const RunnerCapabilities&) = default;
};

// Every optional member is written as null when absent.
struct AssignmentLogResult {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  LogSource source = LogSource::Stdout;
  LogGeneration generation = LogGeneration::Current;
  std::optional<std::string> file_generation;
  std::optional<std::uint32_t> launch_epoch;
  std::optional<std::string> content_base64;
  bool truncated = false;
  std::optional<std::string> unavailable;
  std::optional<LogCaptureHealth> capture;
  std::uint64_t diagnostics_dropped = 0;
  std::string runner_version;
  std::optional<std::string> runner_revision;
  std::optional<std::string> executable_sha256;
  friend bool operator==(const AssignmentLogResult&, const AssignmentLogResult&) = default;
};

struct RunnerRegister {
  std::string runner_id;
  std::string name;
  std::vector<std::string> tags;
  std::string version;
  Platform platform;
  friend bool operator==(const RunnerRegister&, const RunnerRegister&) = default;
};

struct RunnerHeartbeat {
  std::string runner_id;
  std::string at;
  friend bool operator==(const RunnerHeartbeat&, const RunnerHeartbeat&) = default;
};

struct RunnerInventory {
  std::string runner_id;
  std::vector<InventoryEntry> entries;
  friend bool operator==(const RunnerInventory&, const RunnerInventory&) = default;
};

struct AssignmentResult {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  std::optional<std::uint32_t> launch_epoch;
  bool ok = false;
  std::optional<std::string> error;
  friend bool operator==(const AssignmentResult&, const AssignmentResult&) = default;
};

struct AssignmentProjection {
  std::optional<std::string> workdir;
  std::string assignment_id;
  std::string agent_id;
  AssignmentState state = AssignmentState::Pending;
  std::optional<Executor> executor;
  std::optional<std::uint32_t> pid;
  std::optional<std::int32_t> exit_code;
  std::optional<std::int32_t> signal;
  std::string at;
  friend bool operator==(const AssignmentProjection&, const AssignmentProjection&) = default;
};

// The capability names this runner announces, in order.
inline constexpr std::string_view kCapabilityLogTail = "captured_log_tail_v1";
inline constexpr std::string_view kCapabilityFileChunks = "file_chunks_v1";

struct RunnerEvent {
  // In the declared order of the kinds.
  using Kind = std::variant<AssignmentFileTransferResult, RunnerCapabilities, AssignmentLogResult, RunnerRegister,
                            RunnerHeartbeat, RunnerInventory, AssignmentResult, AssignmentProjection,
                            AssignmentFileResult>;
  Kind kind;

  // The kind's wire name ("runner_heartbeat", ...).
  std::string_view name() const;
  // The frame as a JSON object: `event`, then the record's members.
  base::json::Value to_value() const;
  // The frame's compact text; equal to writing to_value() compactly.
  base::Result<std::string> to_json() const;

  friend bool operator==(const RunnerEvent&, const RunnerEvent&) = default;
};

}  // namespace runner::protocol
