#pragma once
// What the backend sends to the runner on the control socket, read strictly from one text frame.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "runner/protocol/launch.hpp"
#include "runner/protocol/values.hpp"

namespace runner::protocol {

inline constexpr std::uint64_t kDefaultFileReadMaxBytes = 52'428'800;

struct AssignmentFileTransfer {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  std::string transfer_id;
  std::string action;
  std::string path;
  std::uint64_t total = 0;
  std::uint64_t offset = 0;
  std::string content_base64;
  friend bool operator==(const AssignmentFileTransfer&, const AssignmentFileTransfer&) = default;
};

struct AssignmentLogTail {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  LogSource source = LogSource::Stdout;
  LogGeneration generation = LogGeneration::Current;
  std::uint64_t max_bytes = 0;
  std::uint64_t max_lines = 0;
  friend bool operator==(const AssignmentLogTail&, const AssignmentLogTail&) = default;
};

struct RunnerRegistered {
  bool request_capabilities = false;
  std::string runner_id;
  std::uint64_t runner_heartbeat_interval_s = 0;
  friend bool operator==(const RunnerRegistered&, const RunnerRegistered&) = default;
};

struct HeartbeatAck {
  std::string at;
  friend bool operator==(const HeartbeatAck&, const HeartbeatAck&) = default;
};

struct InventoryRequest {
  std::string runner_id;
  friend bool operator==(const InventoryRequest&, const InventoryRequest&) = default;
};

struct AssignmentCreate {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  std::string runtime;
  std::optional<std::string> workdir;
  friend bool operator==(const AssignmentCreate&, const AssignmentCreate&) = default;
};

struct AssignmentStart {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  std::uint32_t launch_epoch = 0;
  LaunchConfig launch_config;
  std::string runtime_key;
  std::string acp_ws_url;

  // The one JSON form of a start command: the seven members in declared order, whatever order
  // the frame had. Start fingerprints are computed from it.
  base::Result<base::json::Value> serialize() const;

  friend bool operator==(const AssignmentStart&, const AssignmentStart&) = default;
};

struct AssignmentStop {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  friend bool operator==(const AssignmentStop&, const AssignmentStop&) = default;
};

struct AssignmentDelete {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  friend bool operator==(const AssignmentDelete&, const AssignmentDelete&) = default;
};

struct AssignmentFileRead {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  std::string path;
  std::uint64_t max_bytes = kDefaultFileReadMaxBytes;
  friend bool operator==(const AssignmentFileRead&, const AssignmentFileRead&) = default;
};

struct AssignmentFileWrite {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  std::string path;
  std::string content_base64;
  friend bool operator==(const AssignmentFileWrite&, const AssignmentFileWrite&) = default;
};

struct AssignmentFileList {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  std::string path;
  friend bool operator==(const AssignmentFileList&, const AssignmentFileList&) = default;
};

struct AssignmentFileDelete {
  std::string command_id;
  std::string assignment_id;
  std::string agent_id;
  std::string path;
  friend bool operator==(const AssignmentFileDelete&, const AssignmentFileDelete&) = default;
};

struct Ping {
  std::string at;
  friend bool operator==(const Ping&, const Ping&) = default;
};

// The message of every refused frame; the reader's description of the fault is its cause.
inline constexpr std::string_view kParseFrameError = "parse backend frame: unknown or invalid event";

struct BackendEvent {
  // In the declared order of the kinds.
  using Kind = std::variant<AssignmentFileTransfer, AssignmentLogTail, RunnerRegistered, HeartbeatAck,
                            InventoryRequest, AssignmentCreate, AssignmentStart, AssignmentStop, AssignmentDelete,
                            AssignmentFileRead, AssignmentFileWrite, AssignmentFileList, AssignmentFileDelete, Ping>;
  Kind kind;

  // Reads one control frame. Objects nested 128 levels deep (the frame being the first), trailing
  // text, an unknown kind and any member fault refuse it with kParseFrameError over the cause.
  static base::Result<BackendEvent> parse(std::string_view text);

  // The kind's wire name and, for the ten assignment commands, the command id.
  std::pair<std::string_view, std::optional<std::string_view>> diagnostic() const;

  // Whether the kind is one of the ten that carry a command id.
  bool is_assignment_command() const;

  friend bool operator==(const BackendEvent&, const BackendEvent&) = default;
};

}  // namespace runner::protocol
