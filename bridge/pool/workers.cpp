// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// The pool itself: construction, set-up records and the spawning of workers, room tables and the
// queries over its workers. Routing is in routing.cpp and caller_route.cpp, answers and the end of
// a worker in completion.cpp, the worker's own state in worker.cpp, its tasks in tasks.cpp.

#include "bridge/pool/workers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/async/time.hpp"
#include "bridge/pool/members.hpp"

namespace bridge::pool {

namespace {

using base::json::Value;
using members::session_param;
using members::str;

constexpr std::string_view kLifecycle = "vrell_acp::lifecycle";

// Gives three distinct errors: absent key, value that is not a string, and text that does not
// parse. A JSON null counts as a wrong type, so a caller with an optional id must test for null
// before calling.
base::Result<base::uuid::Uuid> read_uuid(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  if (!m) return base::fail(fmt::format("missing field `{}`", key));
  const std::string* s = m->if_string();
  if (!s) return base::fail(fmt::format("invalid type for `{}`, expected a formatted UUID string", key));
  auto id = base::uuid::Uuid::parse(*s);
  if (!id) return base::fail(fmt::format("invalid `{}`: expected a formatted UUID string", key), id.error());
  return *id;
}

}  // namespace

// ---------------------------------------------------------------- construction

Workers::Workers(boost::asio::any_io_executor executor, process::Template tmpl, OutputSender output,
                 Settings settings, Durations durations, std::shared_ptr<local::LocalRouting> local,
                 std::shared_ptr<capabilities::Attachments> attachments)
    : executor_(executor),
      template_(std::move(tmpl)),
      capacity_(std::make_shared<Capacity>(settings)),
      output_(std::move(output)),
      durations_(durations),
      local_(std::move(local)),
      attachments_(attachments ? std::move(attachments) : std::make_shared<capabilities::Attachments>()),
      tasks_(executor),
      background_(executor) {}

// shutdown() aborts only the workers' tasks; the gate warm-up and the retire loop run in
// background_ and are ended here.
Workers::~Workers() {
  background_.abort_all();
  tasks_.abort_all();
}

base::Result<std::shared_ptr<Workers>> Workers::create(boost::asio::any_io_executor executor,
                                                       const base::process::Command& command, OutputSender output,
                                                       Settings settings, Durations durations,
                                                       std::shared_ptr<local::LocalRouting> local,
                                                       std::shared_ptr<capabilities::Attachments> attachments) {
  auto tmpl = process::Template::from_command(command);
  if (!tmpl) return std::unexpected(tmpl.error());
  std::shared_ptr<Workers> pool(new Workers(executor, std::move(*tmpl), std::move(output), settings, durations,
                                            std::move(local), std::move(attachments)));
  // The hub gets a weak handle, so it does not keep the pool alive. This has to follow
  // construction, because a weak pointer needs the shared owner to exist first.
  if (pool->local_) pool->local_->set_pool(std::weak_ptr<void>(pool));
  pool->gate_ = room_gate::Gate::from_env();
  if (pool->gate_) pool->background_.spawn(warm_gate(pool->gate_));
  // The loop's parameter is a weak pointer, so the strong `pool` passed here is not kept by the
  // task.
  pool->background_.spawn(retire_loop(pool, durations.retire_period));
  return pool;
}

// Passes neither a hub nor an attachment service, so the pool has no local routing and the
// constructor makes an attachment service of its own.
base::Result<std::shared_ptr<Workers>> Workers::from_env(boost::asio::any_io_executor executor,
                                                         const base::process::Command& command, OutputSender output,
                                                         Durations durations) {
  auto settings = Settings::from_process_env();
  if (!settings) return std::unexpected(settings.error());
  return create(executor, command, std::move(output), *settings, durations);
}

boost::asio::awaitable<void> Workers::retire_loop(std::weak_ptr<Workers> weak, std::chrono::milliseconds period) {
  for (;;) {
    co_await base::async::sleep(period);
    // The strong reference lasts for one pass and is dropped before the next sleep, so a waiting
    // loop does not extend the pool's life. Once the pool is gone, the loop ends at its next
    // wake-up.
    auto pool = weak.lock();
    if (!pool) co_return;
    auto retired = pool->capacity_->retire_idle(true);
    retired.clear();
  }
}

// ---------------------------------------------------------------- set-up records

base::Result<void> Workers::record_setup(const Value& value, bool remote) {
  // `source` must be present even when it is null: an explicit null passes here and again at the
  // later type check, while a missing key is refused.
  if (!value.is_object() || !value.find("source")) return base::fail("setup requires explicit source authority");
  SessionSetup record;
  const std::string* type = str(value, "type");
  // Only shape is judged here, the value further down. With no `type` the error is "missing
  // field", with `type` 5 it is "invalid type", and a null `type` passes on to fail as "invalid
  // setup type" if the other fields read well.
  if (!value.find("type") || (!type && !value.find("type")->is_null())) {
    if (!value.find("type")) return base::fail("missing field `type`");
    return base::fail("invalid type for `type`, expected a string");
  }
  if (!value.find("requestId")) return base::fail("missing field `requestId`");
  record.request_id = *value.find("requestId");
  // A null connectionId is treated like an absent one. That is accepted for a local set-up and
  // refused below for a remote one.
  if (const Value* c = value.find("connectionId"); c && !c->is_null()) {
    auto id = read_uuid(value, "connectionId");
    if (!id) return std::unexpected(id.error());
    record.connection_id = *id;
  }
  auto session = read_uuid(value, "sessionId");
  if (!session) return std::unexpected(session.error());
  record.session_id = *session;
  if (const Value* n = value.find("nativeSessionId"); n && !n->is_null()) {
    if (!n->is_string()) return base::fail("invalid type for `nativeSessionId`, expected a string");
    record.native_session_id = n->as_string();
  }
  record.source = *value.find("source");
  if (const Value* m = value.find("sessionMode"); m && !m->is_null()) {
    if (!m->is_string()) return base::fail("invalid type for `sessionMode`, expected a string");
    record.session_mode = m->as_string();
  }
  if (remote && !record.connection_id) return base::fail("remote setup requires an exact connectionId");
  if (!type || *type != "sessionSetup") return base::fail("invalid setup type");
  // The record is filed under the id's JSON text, so the number 7 and the string "7" are different
  // keys. A null requestId passes the presence check above but yields no key and fails here.
  auto key = id_key(&record.request_id);
  if (!key) return base::fail("setup request id required");
  if (!record.source.is_null() && !record.source.is_string()) return base::fail("invalid session source");
  // An absent or null native id means a new conversation, so an empty string is refused rather
  // than taken for either case.
  if (record.native_session_id && record.native_session_id->empty()) return base::fail("empty native binding");
  return sessions_.add_setup(*key, std::move(record));
}

// Looks up by the caller entry's own `id`, which finds a record only if the set-up's requestId had
// the same JSON text. An entry without a usable id discards nothing.
void Workers::discard_setup(const Value& entry) {
  if (auto key = id_key(entry.find("id"))) sessions_.discard_setup(*key);
}

// Both ids are read before the registry is touched, so a malformed envelope changes nothing.
base::Result<void> Workers::receive_detached(const Value& envelope) {
  auto connection = read_uuid(envelope, "connectionId");
  if (!connection) return std::unexpected(connection.error());
  auto session = read_uuid(envelope, "sessionId");
  if (!session) return std::unexpected(session.error());
  sessions_.detach_connection(*connection, *session);
  return {};
}

// Returns the live worker already bound to the session, or spawns one. It checks the tables, waits
// for capacity with no lock held, then checks the session again, since another set-up may have run
// during the wait.
boost::asio::awaitable<base::Result<WorkerPtr>> Workers::setup(SessionSetup record) {
  const std::string key = record.session_key();
  WorkerPtr reused;
  {
    std::lock_guard lock(state_mutex_);
    if (auto it = state_.workers.find(key); it != state_.workers.end()) {
      const WorkerPtr& w = it->second;
      // A record without a native id asks for a new conversation. If the session has an entry at
      // all, even for a dead worker, it is refused, because sending session/new twice could create
      // two conversations.
      if (!record.native_session_id) {
        co_return base::fail("conversation creation already attempted; do not replay session/new");
      }
      if (!(w->source() == record.source)) co_return base::fail("session source conflict");
      if (w->native() != record.native_session_id) co_return base::fail("native binding conflict");
      // A worker that is no longer live passes the same source and binding checks but is not
      // reused; the code goes on towards a fresh spawn.
      if (w->live()) reused = w;
    }
    // One native session belongs to one worker. If the session's old worker is dead but its native
    // entry is still in the table, this refuses the set-up too.
    if (!reused && record.native_session_id && state_.native_workers.contains(*record.native_session_id)) {
      co_return base::fail("native binding collision");
    }
  }
  if (reused) {
    if (record.session_mode == "MULTI") reused->capabilities()->use_room_guidance();
    co_return reused;
  }
  auto acquired = co_await capacity_->acquire();
  if (!acquired) co_return std::unexpected(acquired.error());
  auto [slot, work] = std::move(*acquired);
  // Held until the return, through the spawn and both table inserts, so other threads find either
  // no new worker or a fully registered one. Nothing below may co_await, as the lock must not be
  // held across a wait.
  std::lock_guard lock(state_mutex_);
  if (state_.workers.contains(key)) {
    auto existing = state_.workers.at(key);
    if (existing->live()) {
      // The unit of work goes first, then the slot is handed back: no child was started for it, so
      // no exit task will do so.
      work.reset();
      capacity_->reaped(slot);
      co_return base::fail("conversation setup already in progress");
    }
  }
  auto spawned = spawn_worker(record, slot, std::move(work));
  if (!spawned) {
    capacity_->reaped(slot);
    co_return std::unexpected(spawned.error());
  }
  WorkerPtr worker = *spawned;
  // A new conversation has no native id yet, so its worker is entered under the backend session
  // alone.
  if (auto native = worker->native()) state_.native_workers[*native] = worker;
  state_.workers[key] = worker;
  co_return worker;
}

// Runs with the pool's state lock held by setup(), so it must not take that lock or wait. Every
// step that can fail comes before the first task is spawned, so an error leaves no task behind;
// the caller then gives the slot back.
base::Result<WorkerPtr> Workers::spawn_worker(const SessionSetup& setup, std::shared_ptr<Slot> slot, Work work) {
  const std::string session = setup.session_key();
  auto command = template_.command(session);
  auto [tx, rx] = base::async::mpsc::channel<std::string>(256);
  auto stdin_queue = std::make_shared<capabilities::ChildInput>(std::move(tx));
  auto permissions = permission::Permissions::create();
  permission::Owner owner = permissions->owner(true);
  // Taken while `owner` is still a local; it is moved into the worker further down, and its number
  // is read before that move for the same reason.
  auto retirements = owner.take_retirements();

  // The worker's own interposer: it queues host-served answers on the worker's stdin and relays
  // permission requests through the worker's own broker.
  auto pod = capabilities::PodCapabilities::from_env(executor_, stdin_queue);
  if (!pod) return std::unexpected(pod.error());
  (*pod)->program = template_.program;
  (*pod)->attachments = attachments_;
  (*pod)->permissions = permissions;
  // Form questions go to a worker's callers (the backend, the chat turns), which answer them; the
  // stdio child is not offered them.
  (*pod)->form_elicitation = true;
  if (setup.session_mode == "MULTI" && (*pod)->guidance) (*pod)->guidance->set_kind("MULTI");

  auto child = base::process::spawn(executor_, command);
  if (!child) {
    auto error = child.error().context("spawn ACP child process");
    base::log::warn(kLifecycle, "native worker launch failed", {{"worker", session}, {"error", error}});
    return std::unexpected(error);
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  auto worker = std::shared_ptr<Worker>(new Worker());
  worker->session_id_ = session;
  worker->source_ = setup.source;
  worker->slot_ = std::move(slot);
  worker->ordinal_ = next_ordinal_.fetch_add(1);
  worker->pid_ = child->id();
  worker->native_ = setup.native_session_id;
  // The worker starts out held, with the unit of work from capacity kept in hold_work_, so it is
  // not without work between its spawn and its first request.
  worker->hold_ = Worker::HoldAny{};
  worker->hold_work_ = std::move(work);
  worker->stdin_ = std::move(stdin_queue);
  worker->permissions_ = std::move(permissions);
  worker->capabilities_ = std::move(*pod);
  worker->owner_number_ = owner.number();
  worker->owner_.emplace(std::move(owner));
  // Links two tasks: the writer gets the sending end and the exit task the receiving end, which is
  // how the latter learns that the child's stdin is closed.
  auto [closed_tx, closed_rx] = base::async::oneshot::make<bool>();
  auto settlements = worker->permissions_->take_settlements();
  // Needs the pool to be owned by a shared_ptr, which create() ensures. The writer, reader and
  // exit tasks take strong references and keep the pool alive until they finish or shutdown()
  // aborts them; the forwarder takes a weak one.
  auto self = shared_from_this();
  tasks_.spawn(forwarder_task(self, worker, std::move(retirements)));
  auto shared_child = std::make_shared<base::process::Child>(std::move(*child));
  tasks_.spawn(writer_task(self, worker, std::move(*in), std::move(rx), std::move(settlements), std::move(closed_tx)));
  tasks_.spawn(reader_task(self, worker, std::move(*out)));
  tasks_.spawn(exit_task(self, worker, shared_child, std::move(closed_rx)));
  return worker;
}

void Workers::release_local_setup(std::uint64_t connection) {
  // live_workers() returns a copy with the pool's lock already released, so each worker's lock is
  // taken alone. Only a HoldLocal with this connection number is cleared: for connection 7, a
  // HoldAny or a HoldLocal of 8 stays.
  for (const WorkerPtr& w : live_workers()) {
    std::lock_guard lock(w->mutex_);
    if (auto* local = std::get_if<Worker::HoldLocal>(&w->hold_); local && local->connection == connection) {
      w->hold_ = std::monostate{};
      w->hold_work_.reset();
    }
  }
}

// ---------------------------------------------------------------- rooms

boost::asio::awaitable<void> Workers::warm_gate(std::shared_ptr<room_gate::Gate> gate) { co_await gate->warm(); }

std::string Workers::room_agent_id(const std::string& session) const {
  std::lock_guard lock(state_mutex_);
  auto it = state_.rooms.agent_ids.find(session);
  return it == state_.rooms.agent_ids.end() ? std::string() : it->second;
}

void Workers::note_room_update(const Value& frame) {
  const std::string* method = str(frame, "method");
  const std::string* native = method && *method == "session/update" ? session_param(frame) : nullptr;
  if (!native) return;
  std::optional<base::async::mpsc::Sender<Value>> sender;
  {
    std::lock_guard lock(state_mutex_);
    auto it = state_.rooms.updates.find(*native);
    if (it == state_.rooms.updates.end()) return;
    // The sender is copied out so that the send happens without the state lock.
    sender = it->second;
  }
  if (sender->try_send(frame)) return;
  // The turn that listened is gone.
  std::lock_guard lock(state_mutex_);
  // Looked up again because a new turn may have put its own sender here while the lock was free.
  // Only a closed sender is erased; a failed send alone does not remove a listener.
  if (auto it = state_.rooms.updates.find(*native); it != state_.rooms.updates.end() && it->second.is_closed()) {
    state_.rooms.updates.erase(it);
  }
}

WorkerPtr Workers::bound_worker(const std::string& session) const {
  std::lock_guard lock(state_mutex_);
  auto it = state_.workers.find(session);
  return it == state_.workers.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- queries

WorkerPtr Workers::by_native(const std::string& native) const {
  std::lock_guard lock(state_mutex_);
  auto it = state_.native_workers.find(native);
  return it == state_.native_workers.end() ? nullptr : it->second;
}

std::vector<WorkerPtr> Workers::live_workers() const {
  std::vector<WorkerPtr> out;
  {
    std::lock_guard lock(state_mutex_);
    for (const auto& [k, w] : state_.workers) out.push_back(w);
  }
  // The map has no useful order; ordinals are handed out at spawn, so this gives the oldest worker
  // first.
  std::sort(out.begin(), out.end(), [](const WorkerPtr& a, const WorkerPtr& b) { return a->ordinal() < b->ordinal(); });
  return out;
}

// The inventory is gathered and logged before the abort, as the tasks' end would change the
// figures. The `workers` copies also keep the raw pointers used as keys in `outstanding` valid.
void Workers::shutdown() {
  auto workers = live_workers();
  std::map<const Worker*, std::uint64_t> outstanding = requests_.outstanding();
  std::uint64_t busy = 0, retiring = 0, unreaped = 0;
  std::vector<std::vector<base::log::Field>> held;
  for (const auto& w : workers) {
    Activity a = w->slot()->activity();
    if (a.in_flight > 0) ++busy;
    if (a.retiring) ++retiring;
    if (!w->slot()->reaped()) ++unreaped;
    // Wider than the busy count: a worker with nothing in flight but one outstanding request is
    // not counted as busy, yet still gets its own warning.
    if (a.in_flight > 0 || outstanding[w.get()] > 0) {
      held.push_back({{"worker", w->session_id()},
                      {"busy", a.in_flight},
                      {"outstanding_requests", outstanding[w.get()]},
                      {"retiring", a.retiring}});
    }
  }
  base::log::info(kLifecycle, "transport end: worker inventory at abort",
                  {{"workers", workers.size()},
                   {"capacity_occupied", capacity_->live()},
                   {"capacity_max", capacity_->max()},
                   {"busy", busy},
                   {"retiring", retiring},
                   {"unreaped", unreaped}});
  for (const auto& fields : held) {
    base::log::emit(base::log::Level::warn, kLifecycle, "worker still held activity at shutdown", fields);
  }
  // Aborting the exit supervisors kills each child's process group: children never outlive us.
  tasks_.abort_all();
  // The gate's kept connection belongs to the runtime that is about to go.
  if (gate_) gate_->close_idle();
}

}  // namespace bridge::pool
