#pragma once
// Values shared by the runner's events and the backend's commands, with their one JSON form.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.hpp"

namespace runner::protocol {

enum class AssignmentState { Pending, Starting, StartingFailed, Running, Stopping, Stopped, Exited, Failed };
enum class Executor { Process, Docker };
enum class LogSource { Stdout, Stderr };
enum class LogGeneration { Current, Previous };
enum class FileEntryKind { File, Directory };

std::string_view wire_name(AssignmentState v);
std::string_view wire_name(Executor v);
std::string_view wire_name(LogSource v);
std::string_view wire_name(LogGeneration v);
std::string_view wire_name(FileEntryKind v);
// "Pending", "StartingFailed", ...: the form used inside messages.
std::string_view display_name(AssignmentState v);

// Exact, case-sensitive names; anything else fails with "unknown variant `x`, expected ...".
std::expected<AssignmentState, std::string> parse_assignment_state(std::string_view name);
std::expected<Executor, std::string> parse_executor(std::string_view name);
std::expected<LogSource, std::string> parse_log_source(std::string_view name);
std::expected<LogGeneration, std::string> parse_log_generation(std::string_view name);

struct Platform {
  std::string os;
  std::string arch;
  friend bool operator==(const Platform&, const Platform&) = default;
};

struct InventoryEntry {
  std::optional<std::string> workdir;
  std::string assignment_id;
  std::string agent_id;
  AssignmentState state = AssignmentState::Pending;
  std::optional<Executor> executor;
  std::optional<std::uint32_t> pid;
  friend bool operator==(const InventoryEntry&, const InventoryEntry&) = default;
};

// `state` is free text: "capturing", "complete", "unavailable" or "unknown" by convention.
struct LogCaptureHealth {
  std::string state;
  std::uint64_t dropped_bytes = 0;
  friend bool operator==(const LogCaptureHealth&, const LogCaptureHealth&) = default;
};

struct AssignmentFileEntry {
  std::string name;
  FileEntryKind type = FileEntryKind::File;
  std::optional<std::uint64_t> size;
  friend bool operator==(const AssignmentFileEntry&, const AssignmentFileEntry&) = default;
};

base::json::Value to_value(AssignmentState v);
base::json::Value to_value(Executor v);
base::json::Value to_value(LogSource v);
base::json::Value to_value(LogGeneration v);
base::json::Value to_value(FileEntryKind v);
base::json::Value to_value(const Platform& v);
base::json::Value to_value(const InventoryEntry& v);
base::json::Value to_value(const LogCaptureHealth& v);
base::json::Value to_value(const AssignmentFileEntry& v);

}  // namespace runner::protocol
