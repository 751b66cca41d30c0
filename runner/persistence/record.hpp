#pragma once
// One agent's assignment as the runner remembers it across restarts, the state machine it moves
// through, and the inventory file `agents.json` that holds all of them.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "runner/protocol/values.hpp"

namespace runner::persistence {

using runner::protocol::AssignmentState;
using runner::protocol::Executor;

inline constexpr std::string_view kAgentsFileName = "agents.json";
inline constexpr std::uint32_t kAgentsFileVersion = 1;

struct AssignmentRecord {
  std::string assignment_id;
  std::string agent_id;
  std::uint32_t launch_epoch = 0;
  Executor executor = Executor::Process;
  std::optional<std::uint16_t> mcp_port;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint32_t> pgid;
  std::optional<std::string> start_identity;
  std::optional<std::string> workdir;  // path bytes; must be UTF-8 to be written
  AssignmentState state = AssignmentState::Pending;
  std::string created_at;
  std::string updated_at;

  // A pending process record stamped with one clock reading.
  static AssignmentRecord make(std::string assignment_id, std::string agent_id, std::uint32_t launch_epoch);

  void touch();
  // Moves along the allowed table, stamping updated_at; a refused move leaves the record as it was.
  base::Result<void> transition_to(AssignmentState target);

  friend bool operator==(const AssignmentRecord&, const AssignmentRecord&) = default;
};

// Whether the table allows from -> to (never to the same state).
bool transition_allowed(AssignmentState from, AssignmentState to);

struct AgentsFile {
  std::uint32_t version = kAgentsFileVersion;
  std::vector<AssignmentRecord> assignments;
  friend bool operator==(const AgentsFile&, const AgentsFile&) = default;
};

// Fails when a working directory is not UTF-8 (nothing can be written then).
base::Result<base::json::Value> to_value(const AssignmentRecord& record);
base::Result<std::string> render_agents(const AgentsFile& file);
// Object or twelve-element array form; unknown members ignored, repeated ones refused.
base::Result<AssignmentRecord> record_from_value(const base::json::Value& value);
base::Result<AgentsFile> parse_agents(std::string_view text);

// state_dir/agent/{agent_id}: two plain joins, the id taken as it is.
std::filesystem::path default_agent_workdir(const std::filesystem::path& state_dir, std::string_view agent_id);

// A missing file is version 1 with no assignments.
base::Result<AgentsFile> load_agents(const std::filesystem::path& state_dir);

// The file operations on agents.json; caches nothing, every change rewrites the file atomically.
class AgentsStore {
 public:
  explicit AgentsStore(std::filesystem::path state_dir) : dir_(std::move(state_dir)) {}

  base::Result<std::optional<AssignmentRecord>> get(std::string_view agent_id) const;
  base::Result<void> save(const AgentsFile& file) const;
  base::Result<std::optional<AssignmentRecord>> remove(std::string_view agent_id) const;
  base::Result<void> upsert(const AssignmentRecord& record) const;

  // The same changes applied to an already loaded file (which is then saved); used by the
  // inventory thread, which keeps the file's content in memory.
  base::Result<std::optional<AssignmentRecord>> remove_in(AgentsFile& file, std::string_view agent_id) const;
  base::Result<void> upsert_in(AgentsFile& file, const AssignmentRecord& record) const;

  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace runner::persistence
