#include "runner/protocol/values.hpp"

#include <array>

#include "sdk/types/wording.hpp"

namespace runner::protocol {

namespace {

constexpr std::array<std::string_view, 8> kStateNames = {
    "pending", "starting", "starting_failed", "running", "stopping", "stopped", "exited", "failed"};
constexpr std::array<std::string_view, 8> kStateDisplay = {
    "Pending", "Starting", "StartingFailed", "Running", "Stopping", "Stopped", "Exited", "Failed"};
constexpr std::array<std::string_view, 2> kExecutorNames = {"process", "docker"};
constexpr std::array<std::string_view, 2> kSourceNames = {"stdout", "stderr"};
constexpr std::array<std::string_view, 2> kGenerationNames = {"current", "previous"};
constexpr std::array<std::string_view, 2> kEntryKindNames = {"file", "directory"};

template <class E, std::size_t N>
std::expected<E, std::string> parse_name(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return std::unexpected(sdk::types::unknown_variant(name, names));
}

}  // namespace

std::string_view wire_name(AssignmentState v) { return kStateNames[static_cast<std::size_t>(v)]; }
std::string_view wire_name(Executor v) { return kExecutorNames[static_cast<std::size_t>(v)]; }
std::string_view wire_name(LogSource v) { return kSourceNames[static_cast<std::size_t>(v)]; }
std::string_view wire_name(LogGeneration v) { return kGenerationNames[static_cast<std::size_t>(v)]; }
std::string_view wire_name(FileEntryKind v) { return kEntryKindNames[static_cast<std::size_t>(v)]; }
std::string_view display_name(AssignmentState v) { return kStateDisplay[static_cast<std::size_t>(v)]; }

std::expected<AssignmentState, std::string> parse_assignment_state(std::string_view name) {
  return parse_name<AssignmentState>(name, kStateNames);
}
std::expected<Executor, std::string> parse_executor(std::string_view name) {
  return parse_name<Executor>(name, kExecutorNames);
}
std::expected<LogSource, std::string> parse_log_source(std::string_view name) {
  return parse_name<LogSource>(name, kSourceNames);
}
std::expected<LogGeneration, std::string> parse_log_generation(std::string_view name) {
  return parse_name<LogGeneration>(name, kGenerationNames);
}

base::json::Value to_value(AssignmentState v) { return base::json::Value(wire_name(v)); }
base::json::Value to_value(Executor v) { return base::json::Value(wire_name(v)); }
base::json::Value to_value(LogSource v) { return base::json::Value(wire_name(v)); }
base::json::Value to_value(LogGeneration v) { return base::json::Value(wire_name(v)); }
base::json::Value to_value(FileEntryKind v) { return base::json::Value(wire_name(v)); }

base::json::Value to_value(const Platform& v) {
  base::json::Object o;
  o.set("os", v.os);
  o.set("arch", v.arch);
  return o;
}

base::json::Value to_value(const InventoryEntry& v) {
  base::json::Object o;
  if (v.workdir) o.set("workdir", *v.workdir);
  o.set("assignment_id", v.assignment_id);
  o.set("agent_id", v.agent_id);
  o.set("state", to_value(v.state));
  if (v.executor) o.set("executor", to_value(*v.executor));
  if (v.pid) o.set("pid", static_cast<std::uint64_t>(*v.pid));
  return o;
}

base::json::Value to_value(const LogCaptureHealth& v) {
  base::json::Object o;
  o.set("state", v.state);
  o.set("dropped_bytes", v.dropped_bytes);
  return o;
}

base::json::Value to_value(const AssignmentFileEntry& v) {
  base::json::Object o;
  o.set("name", v.name);
  o.set("type", to_value(v.type));
  if (v.size) o.set("size", *v.size);
  return o;
}

}  // namespace runner::protocol
