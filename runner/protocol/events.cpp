#include "runner/protocol/events.hpp"

#include "base/json/json.hpp"

namespace runner::protocol {

namespace {

using base::json::Object;
using base::json::Value;

template <class T>
Value or_null(const std::optional<T>& v) {
  if (!v) return Value();
  return Value(*v);
}

Value strings(const std::vector<std::string>& list) {
  base::json::Array a;
  a.reserve(list.size());
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

Value entries(const std::vector<AssignmentFileEntry>& list) {
  base::json::Array a;
  a.reserve(list.size());
  for (const auto& e : list) a.push_back(to_value(e));
  return a;
}

void put_file_result(Object& o, const AssignmentFileResult& r) {
  o.set("command_id", r.command_id);
  o.set("assignment_id", r.assignment_id);
  o.set("agent_id", r.agent_id);
  o.set("ok", r.ok);
  if (r.content_base64) o.set("content_base64", *r.content_base64);
  if (r.entries) o.set("entries", entries(*r.entries));
  if (r.error) o.set("error", *r.error);
}

struct Render {
  Object& o;

  void operator()(const AssignmentFileTransferResult& r) const {
    put_file_result(o, r.result);
    o.set("transfer_id", r.transfer_id);
    o.set("offset", r.offset);
    o.set("total", r.total);
  }
  void operator()(const RunnerCapabilities& r) const {
    o.set("runner_id", r.runner_id);
    o.set("capabilities", strings(r.capabilities));
  }
  void operator()(const AssignmentLogResult& r) const {
    o.set("command_id", r.command_id);
    o.set("assignment_id", r.assignment_id);
    o.set("agent_id", r.agent_id);
    o.set("source", to_value(r.source));
    o.set("generation", to_value(r.generation));
    o.set("file_generation", or_null(r.file_generation));
    o.set("launch_epoch", r.launch_epoch ? Value(static_cast<std::uint64_t>(*r.launch_epoch)) : Value());
    o.set("content_base64", or_null(r.content_base64));
    o.set("truncated", r.truncated);
    o.set("unavailable", or_null(r.unavailable));
    o.set("capture", r.capture ? to_value(*r.capture) : Value());
    o.set("diagnostics_dropped", r.diagnostics_dropped);
    o.set("runner_version", r.runner_version);
    o.set("runner_revision", or_null(r.runner_revision));
    o.set("executable_sha256", or_null(r.executable_sha256));
  }
  void operator()(const RunnerRegister& r) const {
    o.set("runner_id", r.runner_id);
    o.set("name", r.name);
    o.set("tags", strings(r.tags));
    o.set("version", r.version);
    o.set("platform", to_value(r.platform));
  }
  void operator()(const RunnerHeartbeat& r) const {
    o.set("runner_id", r.runner_id);
    o.set("at", r.at);
  }
  void operator()(const RunnerInventory& r) const {
    o.set("runner_id", r.runner_id);
    base::json::Array a;
    a.reserve(r.entries.size());
    for (const auto& e : r.entries) a.push_back(to_value(e));
    o.set("entries", std::move(a));
  }
  void operator()(const AssignmentResult& r) const {
    o.set("command_id", r.command_id);
    o.set("assignment_id", r.assignment_id);
    o.set("agent_id", r.agent_id);
    if (r.launch_epoch) o.set("launch_epoch", static_cast<std::uint64_t>(*r.launch_epoch));
    o.set("ok", r.ok);
    if (r.error) o.set("error", *r.error);
  }
  void operator()(const AssignmentProjection& r) const {
    if (r.workdir) o.set("workdir", *r.workdir);
    o.set("assignment_id", r.assignment_id);
    o.set("agent_id", r.agent_id);
    o.set("state", to_value(r.state));
    if (r.executor) o.set("executor", to_value(*r.executor));
    if (r.pid) o.set("pid", static_cast<std::uint64_t>(*r.pid));
    if (r.exit_code) o.set("exit_code", static_cast<std::int64_t>(*r.exit_code));
    if (r.signal) o.set("signal", static_cast<std::int64_t>(*r.signal));
    o.set("at", r.at);
  }
  void operator()(const AssignmentFileResult& r) const { put_file_result(o, r); }
};

constexpr std::string_view kNames[] = {
    "assignment_file_transfer_result", "runner_capabilities", "assignment_log_result",
    "runner_register",                 "runner_heartbeat",    "runner_inventory",
    "assignment_result",               "assignment_projection", "assignment_file_result"};

}  // namespace

std::string_view RunnerEvent::name() const { return kNames[kind.index()]; }

base::json::Value RunnerEvent::to_value() const {
  Object o;
  o.set("event", name());
  std::visit(Render{o}, kind);
  return o;
}

base::Result<std::string> RunnerEvent::to_json() const { return base::json::write_compact(to_value()); }

}  // namespace runner::protocol
