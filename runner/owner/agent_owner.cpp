#include "runner/owner/agent_owner.hpp"

// GCC 12 false positives in asio's coroutine frames and in std::expected results carried through
// the blocking pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "runner/files/files.hpp"
#include "runner/files/transfers.hpp"
#include "runner/logs/tail.hpp"
#include "runner/state/store.hpp"
#include "runner/workspace/workspace.hpp"

namespace runner::owner {

namespace asio = boost::asio;
namespace mpsc = base::async::mpsc;
using namespace runner::protocol;
using runner::persistence::default_agent_workdir;

namespace {

struct FinishedFlag {
  std::shared_ptr<std::atomic<bool>> flag;
  ~FinishedFlag() { flag->store(true); }
};

bool is_reply(const RunnerEvent& e) {
  return std::holds_alternative<AssignmentResult>(e.kind) || std::holds_alternative<AssignmentFileResult>(e.kind) ||
         std::holds_alternative<AssignmentFileTransferResult>(e.kind) ||
         std::holds_alternative<AssignmentLogResult>(e.kind);
}

std::optional<std::string> utf8_workdir(const AssignmentRecord& r) {
  if (r.workdir && base::text::is_valid_utf8(*r.workdir)) return r.workdir;
  return std::nullopt;
}

}  // namespace

base::Result<std::array<std::uint8_t, 32>> start_fingerprint(const AssignmentStart& start) {
  auto value = start.serialize();
  if (!value) return std::unexpected(value.error());
  if (auto* o = value->if_object()) o->erase("command_id");
  const auto digest = base::encode::sha256(base::json::write_compact(*value));
  std::array<std::uint8_t, 32> out{};
  std::copy(digest.begin(), digest.end(), out.begin());
  return out;
}

asio::awaitable<void> AgentOwner::run(std::shared_ptr<AgentOwner> self, mpsc::Receiver<Command> inbox,
                                      mpsc::Receiver<SupervisionTick> ticks, std::shared_ptr<std::atomic<bool>> quiet,
                                      std::shared_ptr<std::atomic<bool>> finished) {
  FinishedFlag done{std::move(finished)};
  AgentOwner& o = *self;
  LinkWatch connection = o.shared_.connection;
  bool connection_open = true;
  bool clock_running = true;

  // The first pass is due at once; later ones come from the registry's clock.
  {
    auto op1 = o.poll_children();
    auto polled = co_await std::move(op1);
    if (!polled) o.publish(std::nullopt);
    quiet->store(polled && o.idle_);
  }
  base::async::Rotation fair;  // the branches take turns
  for (;;) {
    if (LinkPtr link = connection.borrow(); link && o.pending_projection_) {
      RunnerEvent event = std::move(*o.pending_projection_);
      o.pending_projection_.reset();
      link->send(event);
    }
    auto got = co_await base::async::select(fair, base::async::when(connection_open, connection), inbox,
                                            base::async::when(clock_running, ticks));
    base::Result<void> work;
    if (got.index() == 0) {
      // A closed publisher means the session is over: stop watching it.
      if (!std::get<0>(got)) connection_open = false;
      continue;
    }
    if (got.index() == 2 && !std::get<2>(got)) {
      clock_running = false;  // the registry is going; its inbox closes next
      continue;
    }
    // Whatever this unit of work changes, the clock wakes the owner until a pass finds it idle.
    quiet->store(false);
    bool idle = false;
    if (got.index() == 1) {
      auto command = std::move(std::get<1>(got));
      if (!command) co_return;  // the registry is gone
      if (auto* backend = std::get_if<BackendCommand>(&*command)) {
        o.generation_ = backend->generation;
        auto op2 = o.handle_backend(std::move(backend->event));
        work = co_await std::move(op2);
      } else if (auto* snap = std::get_if<SnapshotCommand>(&*command)) {
        o.generation_ = snap->generation;
        auto op3 = o.snapshot(std::move(snap->reply));
        co_await std::move(op3);
        idle = o.idle_;
      } else {
        o.generation_ = 0;
        auto op4 = o.stop_owned_runtime(std::move(std::get<StopRuntimeCommand>(*command).reply));
        co_await std::move(op4);
      }
    } else {
      auto op5 = o.poll_children();
      auto polled = co_await std::move(op5);
      if (!polled) o.publish(std::nullopt);
      idle = polled && o.idle_;
    }
    quiet->store(idle);
    if (!work) {
      if (LinkPtr link = connection.borrow()) link->mark_closed();
    }
    if (o.retiring_) {
      if (inbox.size() > 0) {
        if (LinkPtr link = connection.borrow()) link->mark_closed();
      }
      co_return;
    }
  }
}

void AgentOwner::send(RunnerEvent event) {
  const auto* projection = std::get_if<AssignmentProjection>(&event.kind);
  if (projection) shared_.log.projection(*projection);
  LinkPtr link = shared_.connection.borrow();
  if (link) {
    if (is_reply(event) && link->generation() != generation_) return;
    link->send(event);
    return;
  }
  if (projection) pending_projection_ = std::move(event);
}

void AgentOwner::send_result(const std::string& command_id, const std::string& assignment_id,
                             const std::string& agent_id, std::optional<std::uint32_t> launch_epoch,
                             const base::Result<void>& outcome) {
  AssignmentResult r;
  r.command_id = command_id;
  r.assignment_id = assignment_id;
  r.agent_id = agent_id;
  r.launch_epoch = launch_epoch;
  r.ok = outcome.has_value();
  if (!outcome) r.error = full_text(outcome.error());
  send(RunnerEvent{std::move(r)});
}

void AgentOwner::send_projection(const AssignmentRecord& record, std::optional<std::uint32_t> pid,
                                 std::optional<std::int32_t> exit_code, std::optional<std::int32_t> signal) {
  AssignmentProjection p;
  p.workdir = utf8_workdir(record);
  p.assignment_id = record.assignment_id;
  p.agent_id = record.agent_id;
  p.state = record.state;
  p.executor = record.executor;
  p.pid = pid;
  p.exit_code = exit_code;
  p.signal = signal;
  p.at = runner::state::iso8601_now();
  send(RunnerEvent{std::move(p)});
}

InventoryEntry AgentOwner::entry(const AssignmentRecord& record) {
  InventoryEntry e;
  e.workdir = utf8_workdir(record);
  e.assignment_id = record.assignment_id;
  e.agent_id = record.agent_id;
  e.state = record.state;
  e.executor = record.executor;
  if (record.state == AssignmentState::Running) e.pid = record.pid;
  return e;
}

asio::awaitable<base::Result<std::optional<AssignmentRecord>>> AgentOwner::lookup_assignment(std::string assignment_id,
                                                                                           std::string agent_id) {
  if (agent_id != agent_id_ || assignment_id != assignment_id_) {
    co_return std::unexpected(base::Error("command differs from assignment owner identity"));
  }
  auto op6 = shared_.store.list();
  auto records = co_await std::move(op6);
  if (!records) co_return std::unexpected(records.error());
  for (auto& r : *records) {
    const bool same_assignment = r.assignment_id == assignment_id;
    const bool same_agent = r.agent_id == agent_id;
    if (same_assignment && same_agent) co_return std::optional<AssignmentRecord>(std::move(r));
    if (same_assignment != same_agent) {
      co_return std::unexpected(base::Error("assignment and agent identities do not match owned placement"));
    }
  }
  co_return std::optional<AssignmentRecord>();
}

asio::awaitable<base::Result<void>> AgentOwner::persist(AssignmentRecord record) {
  auto op7 = shared_.store.upsert(record);
  auto stored = co_await std::move(op7);
  if (!stored) co_return stored;
  publish(entry(record));
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> AgentOwner::handle_backend(BackendEvent event) {
  if (auto* c = std::get_if<AssignmentCreate>(&event.kind)) co_return co_await handle_create(std::move(*c));
  if (auto* c = std::get_if<AssignmentStart>(&event.kind)) co_return co_await handle_start_command(std::move(*c));
  if (auto* c = std::get_if<AssignmentStop>(&event.kind)) co_return co_await handle_stop(std::move(*c));
  if (auto* c = std::get_if<AssignmentDelete>(&event.kind)) co_return co_await delete_assignment(std::move(*c));
  if (auto* c = std::get_if<AssignmentLogTail>(&event.kind)) co_return co_await handle_log_tail(std::move(*c));
  if (auto* c = std::get_if<AssignmentFileTransfer>(&event.kind)) {
    auto op = handle_file_transfer(std::move(*c));
    co_return co_await std::move(op);
  }
  auto op = handle_file_command(std::move(event));
  co_return co_await std::move(op);
}

asio::awaitable<base::Result<void>> AgentOwner::handle_file_command(BackendEvent event) {
  auto op = base::async::spawn_blocking(
      [store = runner::persistence::AgentsStore(shared_.state_dir), kind = std::move(event.kind)]()
          -> std::optional<AssignmentFileResult> {
        if (const auto* c = std::get_if<AssignmentFileRead>(&kind)) return runner::files::read(store, *c);
        if (const auto* c = std::get_if<AssignmentFileWrite>(&kind)) return runner::files::write(store, *c);
        if (const auto* c = std::get_if<AssignmentFileList>(&kind)) return runner::files::list(store, *c);
        if (const auto* c = std::get_if<AssignmentFileDelete>(&kind)) return runner::files::remove(store, *c);
        return std::nullopt;
      });
  auto result = co_await std::move(op);
  if (result) send(RunnerEvent{std::move(*result)});
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> AgentOwner::handle_file_transfer(AssignmentFileTransfer c) {
  if (!shared_.transfers) {
    // Without a table no connection is ever the active one.
    AssignmentFileTransferResult r;
    r.result = runner::files::receipt(c.command_id, c.assignment_id, c.agent_id, runner::files::Failure{"unavailable"});
    r.transfer_id = c.transfer_id;
    r.offset = c.offset;
    r.total = c.total;
    send(RunnerEvent{std::move(r)});
    co_return base::Result<void>();
  }
  // The table's lock is taken only on the blocking pool, for this one exchange.
  auto op = base::async::spawn_blocking([table = shared_.transfers,
                                         store = runner::persistence::AgentsStore(shared_.state_dir),
                                         generation = generation_, c = std::move(c)] {
    std::lock_guard lock(table->mutex);
    return table->transfers.exchange(store, generation, c);
  });
  auto result = co_await std::move(op);
  send(RunnerEvent{std::move(result)});
  co_return base::Result<void>();
}

asio::awaitable<base::Result<std::filesystem::path>> AgentOwner::resolve_workdir(std::optional<std::string> retained,
                                                                                 std::optional<std::string> requested,
                                                                                 bool create) {
  auto op8 = base::async::spawn_blocking(
      [dir = shared_.state_dir, agent = agent_id_, retained = std::move(retained), requested = std::move(requested),
       create] { return runner::workspace::resolve(dir, agent, retained, requested, create); });
  auto r8 = co_await std::move(op8);
  co_return r8;
}

asio::awaitable<base::Result<void>> AgentOwner::handle_create(AssignmentCreate c) {
  auto steps = [](AgentOwner* self, AssignmentCreate c) -> asio::awaitable<base::Result<void>> {
    auto op9 = self->lookup_assignment(c.assignment_id, c.agent_id);
    auto found = co_await std::move(op9);
    if (!found) co_return std::unexpected(found.error());
    if (*found && !(*found)->workdir && (*found)->state != AssignmentState::Pending) {
      co_return std::unexpected(base::Error("CREATE cannot bind a missing workdir on an existing runtime"));
    }
    std::optional<std::string> retained = *found ? (*found)->workdir : std::nullopt;
    auto op10 = self->resolve_workdir(retained, c.workdir, true);
    auto workdir = co_await std::move(op10);
    if (!workdir) co_return std::unexpected(workdir.error());
    AssignmentRecord record = *found ? **found : AssignmentRecord::make(c.assignment_id, c.agent_id, 0);
    record.workdir = workdir->string();
    auto op11 = base::async::spawn_blocking(
        [agent_dir = default_agent_workdir(self->shared_.state_dir, c.agent_id), runtime = c.runtime] {
          return runner::workspace::create_runtime_config_dirs(agent_dir, runtime);
        });
    auto dirs = co_await std::move(op11);
    if (!dirs) co_return dirs;
    record.touch();
    auto op12 = self->persist(std::move(record));
    auto r12 = co_await std::move(op12);
    co_return r12;
  };
  auto op13 = steps(this, c);
  auto outcome = co_await std::move(op13);
  send_result(c.command_id, c.assignment_id, c.agent_id, std::nullopt, outcome);
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> AgentOwner::handle_start_command(AssignmentStart c) {
  auto op14 = start_assignment(c);
  auto started = co_await std::move(op14);
  if (started) {
    send_result(c.command_id, c.assignment_id, c.agent_id, c.launch_epoch, base::Result<void>());
    const auto pid = started->state == AssignmentState::Running ? started->pid : std::nullopt;
    send_projection(*started, pid, std::nullopt, std::nullopt);
    co_return base::Result<void>();
  }
  send_result(c.command_id, c.assignment_id, c.agent_id, c.launch_epoch, std::unexpected(started.error()));
  auto op15 = shared_.store.get(agent_id_);
  auto record = co_await std::move(op15);
  if (!record) co_return std::unexpected(record.error());
  if (!*record || (*record)->assignment_id != c.assignment_id) co_return base::Result<void>();
  AssignmentRecord r = std::move(**record);
  if (r.state == AssignmentState::Pending) {
    if (auto moved = r.transition_to(AssignmentState::StartingFailed); !moved) co_return moved;
    auto op16 = persist(r);
    auto stored = co_await std::move(op16);
    if (!stored) co_return stored;
  }
  send_projection(r, std::nullopt, std::nullopt, std::nullopt);
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> AgentOwner::handle_stop(AssignmentStop c) {
  auto op17 = stop_assignment(c);
  auto stopped = co_await std::move(op17);
  if (!stopped) {
    send_result(c.command_id, c.assignment_id, c.agent_id, std::nullopt, std::unexpected(stopped.error()));
  } else if (!*stopped) {
    retiring_ = true;
    send_result(c.command_id, c.assignment_id, c.agent_id, std::nullopt, base::Result<void>());
  } else {
    send_projection(**stopped, std::nullopt, std::nullopt, std::nullopt);
    send_result(c.command_id, c.assignment_id, c.agent_id, std::nullopt, base::Result<void>());
  }
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> AgentOwner::delete_assignment(AssignmentDelete c) {
  auto steps = [](AgentOwner* self, AssignmentDelete c) -> asio::awaitable<base::Result<void>> {
    auto op18 = self->lookup_assignment(c.assignment_id, c.agent_id);
    auto found = co_await std::move(op18);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return base::Result<void>();
    auto op19 = self->stop_assignment(AssignmentStop{c.command_id, c.assignment_id, c.agent_id});
    auto stopped = co_await std::move(op19);
    if (!stopped) co_return std::unexpected(stopped.error());
    auto op20 = self->shared_.store.get(self->agent_id_);
    auto record = co_await std::move(op20);
    if (!record) co_return std::unexpected(record.error());
    if (!*record) co_return base::Result<void>();
    auto op21 = base::async::spawn_blocking(
        [dir = self->shared_.state_dir, agent = c.agent_id] { return runner::workspace::remove_workspace(dir, agent); });
    auto removed = co_await std::move(op21);
    if (!removed) co_return removed;
    auto op22 = self->shared_.store.remove(c.agent_id);
    auto gone = co_await std::move(op22);
    if (!gone) co_return gone;
    self->publish(std::nullopt);
    self->accepted_start_.reset();
    co_return base::Result<void>();
  };
  auto op23 = steps(this, c);
  auto outcome = co_await std::move(op23);
  if (outcome) retiring_ = true;
  send_result(c.command_id, c.assignment_id, c.agent_id, std::nullopt, outcome);
  co_return base::Result<void>();
}

asio::awaitable<base::Result<void>> AgentOwner::handle_log_tail(AssignmentLogTail c) {
  auto op24 = shared_.store.get(agent_id_);
  auto record = co_await std::move(op24);
  if (!record) co_return std::unexpected(record.error());
  const bool current = *record && (*record)->assignment_id == c.assignment_id && (*record)->agent_id == c.agent_id;
  auto op25 = base::async::spawn_blocking(
      [rec = *record, c, agent_dir = default_agent_workdir(shared_.state_dir, agent_id_)] {
        return runner::logs::tail(rec, c, agent_dir);
      });
  auto result = co_await std::move(op25);
  if (current && capture_) {
    result.capture = runner::logs::snapshot(*(*capture_)[c.source == LogSource::Stdout ? 0 : 1]);
  }
  result.diagnostics_dropped = shared_.log.dropped();
  result.executable_sha256 = current ? executable_sha256_ : std::nullopt;
  send(RunnerEvent{std::move(result)});
  co_return base::Result<void>();
}

asio::awaitable<void> AgentOwner::snapshot(SnapshotReply reply) {
  auto op26 = poll_children();
  auto polled = co_await std::move(op26);
  if (!polled) {
    publish(std::nullopt);
    (void)reply.send(base::Result<void>());
    co_return;
  }
  auto op27 = shared_.store.get(agent_id_);
  auto record = co_await std::move(op27);
  if (!record) {
    (void)reply.send(std::unexpected(record.error()));
    co_return;
  }
  publish(*record ? std::optional<InventoryEntry>(entry(**record)) : std::nullopt);
  (void)reply.send(base::Result<void>());
}

asio::awaitable<void> AgentOwner::stop_owned_runtime(Reply reply) {
  auto op28 = stop_assignment(AssignmentStop{"", assignment_id_, agent_id_});
  auto stopped = co_await std::move(op28);
  if (!stopped) {
    (void)reply.send(full_text(stopped.error()));
    co_return;
  }
  if (*stopped) send_projection(**stopped, std::nullopt, std::nullopt, std::nullopt);
  (void)reply.send(std::nullopt);
}

}  // namespace runner::owner
