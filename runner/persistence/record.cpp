/*
 * Converts assignment records to and from JSON and keeps them in one file per state directory.
 * Reading goes from load_agents through parse_agents to record_from_value; writing goes from a
 * changed copy through render_agents to an atomic file write. One bad record fails the whole read
 * or write, so entries are not dropped silently. The store keeps no records in memory: get, remove
 * and upsert load the file anew, and the _in variants work on a list the caller has already
 * loaded. State changes made through transition_to are checked against a fixed table.
 */
#include "runner/persistence/record.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

#include "base/fs/fs.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "runner/state/store.hpp"

namespace runner::persistence {

namespace json = base::json;
using runner::protocol::display_name;
using runner::protocol::wire_name;

namespace {

// The order matters: a record in array form is read by position, and apply and required use the
// same indexes. Moving or adding a name means changing both of them as well.
constexpr std::array<std::string_view, 12> kMembers = {
    "assignment_id", "agent_id", "launch_epoch", "executor", "mcp_port", "pid",
    "pgid", "start_identity", "workdir", "state", "created_at", "updated_at"};

std::unexpected<base::Error> invalid(std::string_view member, std::string_view what) {
  return base::fail(fmt::format("invalid value for `{}`: expected {}", member, what));
}

base::Result<std::string> text_of(std::string_view member, const json::Value& v) {
  if (const auto* s = v.if_string()) return *s;
  return invalid(member, "a string");
}

// The value is range-checked before the cast. For std::uint16_t, 65535 is accepted, while 65536
// gives an error instead of wrapping to 0; negative numbers and strings fail too.
template <class T>
base::Result<T> unsigned_of(std::string_view member, const json::Value& v) {
  if (const auto* n = v.if_number()) {
    if (auto u = n->as_uint(); u && *u <= std::numeric_limits<T>::max()) return static_cast<T>(*u);
  }
  return invalid(member, fmt::format("an unsigned integer of at most {}", std::numeric_limits<T>::max()));
}

// Null gives an empty optional. Any other value must pass the same check as a required number, so
// a wrong type is an error and not treated as absent.
template <class T>
base::Result<std::optional<T>> optional_unsigned(std::string_view member, const json::Value& v) {
  if (v.is_null()) return std::optional<T>();
  auto r = unsigned_of<T>(member, v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(*r);
}

base::Result<std::optional<std::string>> optional_text(std::string_view member, const json::Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  auto r = text_of(member, v);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(*r));
}

// The object form must have exactly one member with a null value, and its key is then used as the
// name. Both forms go through parse_executor, which rejects unknown names.
base::Result<Executor> executor_of(const json::Value& v) {
  // "process", or {"process": null}.
  std::string name;
  if (const auto* s = v.if_string()) {
    name = *s;
  } else if (const auto* o = v.if_object(); o && o->size() == 1 && o->members().front().second.is_null()) {
    name = o->members().front().first;
  } else {
    return invalid("executor", "\"process\" or \"docker\"");
  }
  auto e = runner::protocol::parse_executor(name);
  if (!e) return base::fail(e.error());
  return *e;
}

base::Result<AssignmentState> state_of(const json::Value& v) {
  const auto* s = v.if_string();
  if (!s) return invalid("state", "an assignment state name");
  auto st = runner::protocol::parse_assignment_state(*s);
  if (!st) return base::fail(st.error());
  return *st;
}

// Converts member `index`; the record is filled in place.
base::Result<void> apply(AssignmentRecord& r, std::size_t index, const json::Value& v) {
  // `index` must be below 12. Both loops in record_from_value are bounded by the size of kMembers.
  const std::string_view name = kMembers[index];
  // Assigns the field only on success and otherwise passes the error on.
  auto keep = [](auto&& result, auto& field) -> base::Result<void> {
    if (!result) return std::unexpected(result.error());
    field = std::move(*result);
    return {};
  };
  switch (index) {
    case 0: return keep(text_of(name, v), r.assignment_id);
    case 1: return keep(text_of(name, v), r.agent_id);
    case 2: return keep(unsigned_of<std::uint32_t>(name, v), r.launch_epoch);
    case 3: return keep(executor_of(v), r.executor);
    case 4: return keep(optional_unsigned<std::uint16_t>(name, v), r.mcp_port);
    case 5: return keep(optional_unsigned<std::uint32_t>(name, v), r.pid);
    case 6: return keep(optional_unsigned<std::uint32_t>(name, v), r.pgid);
    case 7: return keep(optional_text(name, v), r.start_identity);
    case 8: return keep(optional_text(name, v), r.workdir);
    case 9: return keep(state_of(v), r.state);
    case 10: return keep(text_of(name, v), r.created_at);
    // Stands for index 11, updated_at.
    default: return keep(text_of(name, v), r.updated_at);
  }
}

// Indexes 4 to 8 (mcp_port, pid, pgid, start_identity, workdir) may be missing from an object and
// then stay empty. The other seven must be present.
bool required(std::size_t index) { return index < 4 || index >= 9; }

}  // namespace

// Sets the identity and the times; the remaining fields keep the defaults of the type.
AssignmentRecord AssignmentRecord::make(std::string assignment_id, std::string agent_id, std::uint32_t launch_epoch) {
  AssignmentRecord r;
  r.assignment_id = std::move(assignment_id);
  r.agent_id = std::move(agent_id);
  r.launch_epoch = launch_epoch;
  r.created_at = runner::state::iso8601_now();
  // Copied instead of asking the clock twice, so a new record has equal times.
  r.updated_at = r.created_at;
  return r;
}

void AssignmentRecord::touch() { updated_at = runner::state::iso8601_now(); }

// The full list of legal steps. Staying in the same state is not one of them: Running to Running
// is refused. Starting can be reached from Pending and from the four ended states, but not
// directly from Running or Stopping.
bool transition_allowed(AssignmentState from, AssignmentState to) {
  using S = AssignmentState;
  switch (from) {
    case S::Pending: return to == S::Starting || to == S::StartingFailed;
    case S::Starting: return to == S::StartingFailed || to == S::Running;
    // A failed launch may be tried again without going through another state.
    case S::StartingFailed: return to == S::Starting;
    case S::Running: return to == S::Stopping || to == S::Exited;
    case S::Stopping: return to == S::Stopped || to == S::Failed;
    case S::Stopped: return to == S::Starting;
    case S::Exited: return to == S::Starting;
    // Failed also leads back to Stopping, since a runtime whose stop failed may still be alive.
    case S::Failed: return to == S::Starting || to == S::Stopping;
  }
  return false;
}

// On refusal neither state nor updated_at changes, so the caller may go on using the record as it
// was.
base::Result<void> AssignmentRecord::transition_to(AssignmentState target) {
  if (!transition_allowed(state, target)) {
    return base::fail(fmt::format("illegal assignment state transition {} -> {}", display_name(state),
                                  display_name(target)));
  }
  state = target;
  touch();
  return {};
}

base::Result<json::Value> to_value(const AssignmentRecord& r) {
  // JSON text has to be valid Unicode, so a path with other bytes is refused here instead of being
  // stored in altered form.
  if (r.workdir && !base::text::is_valid_utf8(*r.workdir)) {
    return base::fail("path contains invalid UTF-8 characters");
  }
  auto opt_u = [](const auto& o) { return o ? json::Value(*o) : json::Value(nullptr); };
  json::Object o;
  o.set("assignment_id", r.assignment_id);
  o.set("agent_id", r.agent_id);
  o.set("launch_epoch", r.launch_epoch);
  o.set("executor", std::string(wire_name(r.executor)));
  // mcp_port is left out when empty, while pid, pgid, start_identity and workdir are written as
  // null. Reading treats both forms as an empty optional.
  if (r.mcp_port) o.set("mcp_port", *r.mcp_port);
  o.set("pid", opt_u(r.pid));
  o.set("pgid", opt_u(r.pgid));
  o.set("start_identity", r.start_identity ? json::Value(*r.start_identity) : json::Value(nullptr));
  o.set("workdir", r.workdir ? json::Value(*r.workdir) : json::Value(nullptr));
  o.set("state", std::string(wire_name(r.state)));
  o.set("created_at", r.created_at);
  o.set("updated_at", r.updated_at);
  return json::Value(std::move(o));
}

// Stops at the first record that cannot be converted. save then returns before it writes, and the
// file on disk stays as it was.
base::Result<std::string> render_agents(const AgentsFile& file) {
  json::Array records;
  records.reserve(file.assignments.size());
  for (const auto& r : file.assignments) {
    auto v = to_value(r);
    if (!v) return std::unexpected(v.error());
    records.push_back(std::move(*v));
  }
  json::Object top;
  top.set("version", file.version);
  top.set("assignments", std::move(records));
  return json::write_pretty(json::Value(std::move(top)));
}

// Accepts an array with all members in kMembers order, or an object with the members in any order.
base::Result<AssignmentRecord> record_from_value(const json::Value& value) {
  AssignmentRecord r;
  if (const auto* a = value.if_array()) {
    // The array form has no optional members: empty values must be written as null to reach the
    // length of 12.
    if (a->size() != kMembers.size()) {
      return base::fail(fmt::format("invalid length {}, expected struct AssignmentRecord with 12 elements", a->size()));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (auto ok = apply(r, i, (*a)[i]); !ok) return std::unexpected(ok.error());
    }
    return r;
  }
  const auto* o = value.if_object();
  if (!o) return base::fail("invalid type: expected struct AssignmentRecord");
  std::array<bool, kMembers.size()> seen{};
  // A key that matches no name in kMembers is passed over, so extra members in the file do not
  // make it unreadable. They are not kept when the file is written again.
  for (const auto& [key, v] : o->members()) {
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (kMembers[i] != key) continue;
      // Checked here too, because this function also takes values that did not come through
      // parse_agents.
      if (seen[i]) return base::fail(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      if (auto ok = apply(r, i, v); !ok) return std::unexpected(ok.error());
    }
  }
  // Run after all members are read, since their order is free. The first missing required name in
  // kMembers order is reported.
  for (std::size_t i = 0; i < kMembers.size(); ++i) {
    if (!seen[i] && required(i)) return base::fail(fmt::format("missing field `{}`", kMembers[i]));
  }
  return r;
}

base::Result<AgentsFile> parse_agents(std::string_view text) {
  json::ParseOptions options;
  // A repeated key would leave open which value counts, so the parser refuses the text.
  options.reject_duplicates = true;
  auto doc = json::parse(text, options);
  if (!doc) return base::fail(doc.error().message);
  AgentsFile file;
  const json::Value* version = nullptr;
  const json::Value* assignments = nullptr;
  // The same two forms as for a record: [version, assignments] or an object with both names.
  if (const auto* a = doc->if_array()) {
    if (a->size() != 2) return base::fail(fmt::format("invalid length {}, expected struct AgentsFile with 2 elements", a->size()));
    version = &(*a)[0];
    assignments = &(*a)[1];
  } else if (const auto* o = doc->if_object()) {
    version = o->find("version");
    assignments = o->find("assignments");
    if (!version) return base::fail("missing field `version`");
    if (!assignments) return base::fail("missing field `assignments`");
  } else {
    return base::fail("invalid type: expected struct AgentsFile");
  }
  // The number is only read here; load_agents decides whether that version is supported.
  auto v = unsigned_of<std::uint32_t>("version", *version);
  if (!v) return std::unexpected(v.error());
  file.version = *v;
  const auto* list = assignments->if_array();
  if (!list) return base::fail("invalid type: `assignments` must be a sequence");
  for (const auto& item : *list) {
    auto r = record_from_value(item);
    if (!r) return std::unexpected(r.error());
    file.assignments.push_back(std::move(*r));
  }
  return file;
}

// Builds the path without creating it: state_dir /srv/run and agent a1 give /srv/run/agent/a1.
std::filesystem::path default_agent_workdir(const std::filesystem::path& state_dir, std::string_view agent_id) {
  return state_dir / "agent" / std::string(agent_id);
}

base::Result<AgentsFile> load_agents(const std::filesystem::path& state_dir) {
  const auto path = state_dir / kAgentsFileName;
  // The inventory is small; the bound only keeps a runaway file from exhausting memory.
  auto text = base::fs::read_file(path, std::size_t{1} << 30);
  if (!text) {
    // No file yet means no agents, as on a first run. Other read errors are returned, since taking
    // them for an empty list would let the next save overwrite existing records.
    if (base::fs::is_not_found(text.error())) return AgentsFile{};
    return std::unexpected(text.error().context(fmt::format("read {}", path.string())));
  }
  auto file = parse_agents(*text);
  if (!file) return std::unexpected(file.error().context(fmt::format("parse {}", path.string())));
  // Refused before a caller can use the content, so a file of another version is not rewritten in
  // this one.
  if (file->version != kAgentsFileVersion) {
    return base::fail(fmt::format("unsupported agents.json version {}; expected {}", file->version, kAgentsFileVersion));
  }
  return file;
}

// Loads the file on each call, so the answer reflects the last save. An unknown agent gives an
// empty optional, which is distinct from a read error.
base::Result<std::optional<AssignmentRecord>> AgentsStore::get(std::string_view agent_id) const {
  auto file = load_agents(dir_);
  if (!file) return std::unexpected(file.error());
  for (auto& r : file->assignments) {
    if (r.agent_id == agent_id) return std::optional<AssignmentRecord>(std::move(r));
  }
  return std::optional<AssignmentRecord>();
}

base::Result<void> AgentsStore::save(const AgentsFile& file) const {
  auto text = render_agents(file);
  if (!text) return std::unexpected(text.error());
  // Replaced atomically, so a reader finds the old or the new content and not a half-written file.
  return runner::state::write_file_atomic(dir_, kAgentsFileName, *text);
}

base::Result<std::optional<AssignmentRecord>> AgentsStore::remove_in(AgentsFile& file, std::string_view agent_id) const {
  for (auto it = file.assignments.begin(); it != file.assignments.end(); ++it) {
    if (it->agent_id != agent_id) continue;
    // The change is made on a copy, and `file` is replaced after the save succeeded. If the save
    // fails, the caller's list still matches the disk.
    AgentsFile next = file;
    // The iterator belongs to `file`, so its offset is used to find the same element in the copy:
    // the third record there is the third here.
    next.assignments.erase(next.assignments.begin() + (it - file.assignments.begin()));
    if (auto saved = save(next); !saved) return std::unexpected(saved.error());
    // Taken out before the assignment below, which invalidates `it`.
    AssignmentRecord removed = std::move(*it);
    file = std::move(next);
    return std::optional<AssignmentRecord>(std::move(removed));
  }
  // An unknown agent is not an error, and nothing is written.
  return std::optional<AssignmentRecord>();
}

// Loading and saving are separate steps with no lock between them here, so changes to one
// directory must take turns or the later save undoes the earlier one.
base::Result<std::optional<AssignmentRecord>> AgentsStore::remove(std::string_view agent_id) const {
  auto file = load_agents(dir_);
  if (!file) return std::unexpected(file.error());
  return remove_in(*file, agent_id);
}

// Keeps one record per agent: an entry with the same agent_id is replaced in its place, otherwise
// the record goes to the end. As in remove_in, the caller's list changes only after the save.
base::Result<void> AgentsStore::upsert_in(AgentsFile& file, const AssignmentRecord& record) const {
  // A relative path would depend on the runner's current directory, which may differ after a
  // restart.
  if (record.workdir && !std::filesystem::path(*record.workdir).is_absolute()) {
    return base::fail(fmt::format("workdir must be absolute when set: {}", *record.workdir));
  }
  AgentsFile next = file;
  bool replaced = false;
  for (auto& r : next.assignments) {
    if (r.agent_id == record.agent_id) {
      r = record;
      replaced = true;
      break;
    }
  }
  if (!replaced) next.assignments.push_back(record);
  if (auto saved = save(next); !saved) return std::unexpected(saved.error());
  file = std::move(next);
  return {};
}

base::Result<void> AgentsStore::upsert(const AssignmentRecord& record) const {
  // Checked before loading as well, so a bad workdir is reported without reading the file.
  if (record.workdir && !std::filesystem::path(*record.workdir).is_absolute()) {
    return base::fail(fmt::format("workdir must be absolute when set: {}", *record.workdir));
  }
  auto file = load_agents(dir_);
  if (!file) return std::unexpected(file.error());
  return upsert_in(*file, record);
}

}  // namespace runner::persistence
