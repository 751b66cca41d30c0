// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/pool/workers.hpp"

#include <csignal>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/json/json.hpp"
#include "base/json/scanner.hpp"
#include "base/log/log.hpp"
#include "base/async/time.hpp"

namespace bridge::pool {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

constexpr std::string_view kWorkersTarget = "vrell_acp::transport::workers";
constexpr std::string_view kLifecycle = "vrell_acp::lifecycle";

const std::string* str(const Value& v, std::string_view key) {
  const Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

const Value* param(const Value& v, std::string_view key) {
  const Value* p = v.find("params");
  return p ? p->find(key) : nullptr;
}

const std::string* session_param(const Value& v) {
  const Value* s = param(v, "sessionId");
  return s ? s->if_string() : nullptr;
}

std::vector<const Value*> entries_of(const Value& frame) {
  std::vector<const Value*> out;
  if (const Array* a = frame.if_array()) {
    for (const Value& e : *a) out.push_back(&e);
  } else {
    out.push_back(&frame);
  }
  return out;
}

Value error_answer(const Value& id, std::string_view message) {
  return Object{{"jsonrpc", "2.0"}, {"id", id}, {"error", Object{{"code", -32603}, {"message", std::string(message)}}}};
}

bool is_setup_method(std::string_view m) { return m == "session/new" || m == "session/load" || m == "session/resume"; }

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

std::optional<std::string> id_key(const Value* id) {
  if (!id || !(id->is_number() || id->is_string())) return std::nullopt;
  return base::json::write_compact(*id);
}

std::vector<std::string> scanned_id_keys(const base::json::Scanner& scanner, bool requests) {
  std::vector<std::string> keys;
  auto note = [&](const base::json::ScannedValue& entry) {
    if (entry.kind != base::json::Kind::Object || (entry.find("method") != nullptr) != requests) return;
    const base::json::MemberSpan* id = entry.find("id");
    if (!id) return;
    auto value = base::json::parse(id->value);
    if (!value) return;
    if (auto key = id_key(&*value)) keys.push_back(std::move(*key));
  };
  if (scanner.top().kind == base::json::Kind::Array) {
    for (const auto& entry : scanner.entries()) note(entry);
  } else {
    note(scanner.top());
  }
  return keys;
}

// ---------------------------------------------------------------- worker

std::shared_ptr<Worker> Worker::unspawned(std::string session_id, std::shared_ptr<Slot> slot) {
  auto worker = std::shared_ptr<Worker>(new Worker());
  worker->session_id_ = std::move(session_id);
  worker->slot_ = std::move(slot);
  return worker;
}

std::optional<std::string> Worker::native() const {
  std::lock_guard lock(mutex_);
  return native_;
}

void Worker::set_native(std::string native) {
  std::lock_guard lock(mutex_);
  native_ = std::move(native);
}

Worker::SetupHold Worker::setup_hold() const {
  std::lock_guard lock(mutex_);
  return hold_;
}

boost::asio::awaitable<base::Result<void>> Worker::write(std::string frame) {
  auto work = slot_->work();
  if (!work) co_return std::unexpected(work.error());
  auto sent = co_await stdin_->send(std::move(frame));
  if (!sent) co_return base::fail(base::Error("native worker stdin closed", base::Error("channel closed")));
  co_return base::Result<void>{};
}

std::pair<std::optional<base::async::oneshot::Receiver<bool>>, base::async::oneshot::Sender<bool>> Worker::sequence() {
  auto [tx, rx] = base::async::oneshot::make<bool>();
  std::lock_guard lock(mutex_);
  auto previous = std::move(sequence_);
  sequence_ = std::move(rx);
  return {std::move(previous), std::move(tx)};
}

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
  if (pool->local_) pool->local_->set_pool(std::weak_ptr<void>(pool));
  pool->gate_ = room_gate::Gate::from_env();
  if (pool->gate_) pool->background_.spawn(warm_gate(pool->gate_));
  pool->background_.spawn(retire_loop(pool, durations.retire_period));
  return pool;
}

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
    auto pool = weak.lock();
    if (!pool) co_return;
    auto retired = pool->capacity_->retire_idle(true);
    retired.clear();
  }
}

// ---------------------------------------------------------------- set-up records

base::Result<void> Workers::record_setup(const Value& value, bool remote) {
  if (!value.is_object() || !value.find("source")) return base::fail("setup requires explicit source authority");
  SessionSetup record;
  const std::string* type = str(value, "type");
  if (!value.find("type") || (!type && !value.find("type")->is_null())) {
    if (!value.find("type")) return base::fail("missing field `type`");
    return base::fail("invalid type for `type`, expected a string");
  }
  if (!value.find("requestId")) return base::fail("missing field `requestId`");
  record.request_id = *value.find("requestId");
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
  auto key = id_key(&record.request_id);
  if (!key) return base::fail("setup request id required");
  if (!record.source.is_null() && !record.source.is_string()) return base::fail("invalid session source");
  if (record.native_session_id && record.native_session_id->empty()) return base::fail("empty native binding");
  return sessions_.add_setup(*key, std::move(record));
}

void Workers::discard_setup(const Value& entry) {
  if (auto key = id_key(entry.find("id"))) sessions_.discard_setup(*key);
}

base::Result<void> Workers::receive_detached(const Value& envelope) {
  auto connection = read_uuid(envelope, "connectionId");
  if (!connection) return std::unexpected(connection.error());
  auto session = read_uuid(envelope, "sessionId");
  if (!session) return std::unexpected(session.error());
  sessions_.detach_connection(*connection, *session);
  return {};
}

boost::asio::awaitable<base::Result<WorkerPtr>> Workers::setup(SessionSetup record) {
  const std::string key = record.session_key();
  WorkerPtr reused;
  {
    std::lock_guard lock(state_mutex_);
    if (auto it = state_.workers.find(key); it != state_.workers.end()) {
      const WorkerPtr& w = it->second;
      if (!record.native_session_id) {
        co_return base::fail("conversation creation already attempted; do not replay session/new");
      }
      if (!(w->source() == record.source)) co_return base::fail("session source conflict");
      if (w->native() != record.native_session_id) co_return base::fail("native binding conflict");
      if (w->live()) reused = w;
    }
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
  std::lock_guard lock(state_mutex_);
  if (state_.workers.contains(key)) {
    auto existing = state_.workers.at(key);
    if (existing->live()) {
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
  if (auto native = worker->native()) state_.native_workers[*native] = worker;
  state_.workers[key] = worker;
  co_return worker;
}

base::Result<WorkerPtr> Workers::spawn_worker(const SessionSetup& setup, std::shared_ptr<Slot> slot, Work work) {
  const std::string session = setup.session_key();
  auto command = template_.command(session);
  auto [tx, rx] = base::async::mpsc::channel<std::string>(256);
  auto stdin_queue = std::make_shared<capabilities::ChildInput>(std::move(tx));
  auto permissions = permission::Permissions::create();
  permission::Owner owner = permissions->owner(true);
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
  worker->hold_ = Worker::HoldAny{};
  worker->hold_work_ = std::move(work);
  worker->stdin_ = std::move(stdin_queue);
  worker->permissions_ = std::move(permissions);
  worker->capabilities_ = std::move(*pod);
  worker->owner_number_ = owner.number();
  worker->owner_.emplace(std::move(owner));
  auto [closed_tx, closed_rx] = base::async::oneshot::make<bool>();
  auto settlements = worker->permissions_->take_settlements();
  auto self = shared_from_this();
  tasks_.spawn(forwarder_task(self, worker, std::move(retirements)));
  auto shared_child = std::make_shared<base::process::Child>(std::move(*child));
  tasks_.spawn(writer_task(self, worker, std::move(*in), std::move(rx), std::move(settlements), std::move(closed_tx)));
  tasks_.spawn(reader_task(self, worker, std::move(*out)));
  tasks_.spawn(exit_task(self, worker, shared_child, std::move(closed_rx)));
  return worker;
}

void Workers::release_local_setup(std::uint64_t connection) {
  for (const WorkerPtr& w : live_workers()) {
    std::lock_guard lock(w->mutex_);
    if (auto* local = std::get_if<Worker::HoldLocal>(&w->hold_); local && local->connection == connection) {
      w->hold_ = std::monostate{};
      w->hold_work_.reset();
    }
  }
}

std::optional<Value> Workers::take_failure(const WorkerPtr& worker, const Value& frame, const std::string& message) {
  std::vector<std::string> keys;
  std::vector<const Value*> ids;
  for (const Value* entry : entries_of(frame)) {
    auto key = id_key(entry->find("id"));
    if (!key) continue;
    keys.push_back(std::move(*key));
    ids.push_back(entry->find("id"));
  }
  if (keys.empty()) return std::nullopt;
  std::vector<std::string> dropped = requests_.drop(worker, keys);
  if (dropped.empty()) return std::nullopt;
  sessions_.abandon(worker->session_id(), dropped);
  Array answers;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each dropped request is answered once, at its first entry.
    auto it = std::find(dropped.begin(), dropped.end(), keys[i]);
    if (it == dropped.end()) continue;
    dropped.erase(it);
    answers.push_back(error_answer(*ids[i], message));
  }
  if (frame.is_array()) return Value(std::move(answers));
  return std::move(answers.front());
}

// ---------------------------------------------------------------- routing

boost::asio::awaitable<base::Result<WorkerPtr>> Workers::select(const Value& entry, bool remote) {
  const std::string* method = str(entry, "method");
  if (method && *method == "$/cancel_request") {
    auto key = id_key(param(entry, "requestId"));
    if (!key) co_return base::fail("cancellation request id required");
    WorkerPtr owner = requests_.owner(*key);
    if (!owner) co_return base::fail("cancellation has no outstanding request owner");
    if (!owner->live()) co_return base::fail("cancellation peer unavailable");
    co_return owner;
  }
  std::optional<SessionSetup> record;
  if (auto key = id_key(entry.find("id"))) record = sessions_.take_setup(*key);
  const std::string* session = session_param(entry);
  if (record) {
    if (method && *method == "session/new") {
      if (record->native_session_id) co_return base::fail("new cannot replace an existing binding");
    } else if (method && (*method == "session/load" || *method == "session/resume")) {
      if (!session) co_return base::fail("native session id required");
      if (record->native_session_id && *record->native_session_id != *session) {
        co_return base::fail("request differs from authorized native binding");
      }
      record->native_session_id = *session;
    } else {
      co_return base::fail("setup context requires a session setup operation");
    }
    co_return co_await setup(std::move(*record));
  }
  if (session) {
    if (WorkerPtr w = by_native(*session)) {
      if (!w->live()) co_return base::fail("native peer unavailable");
      if (remote) co_return w;
      auto bound = sessions_.binding(*session);
      if (bound && bound->session == w->session_id() && bound->source == w->source()) co_return w;
      co_return base::fail("local session source conflict");
    }
    if (!remote && method && (*method == "session/load" || *method == "session/resume")) {
      if (auto bound = sessions_.binding(*session)) {
        auto id = base::uuid::Uuid::parse(bound->session);
        if (!id) co_return std::unexpected(id.error());
        SessionSetup resume;
        resume.request_id = entry.find("id") ? *entry.find("id") : Value();
        resume.session_id = *id;
        resume.native_session_id = *session;
        resume.source = bound->source;
        co_return co_await setup(std::move(resume));
      }
    }
  }
  co_return base::fail("Backend session context required before execution");
}

boost::asio::awaitable<base::Result<WorkerPtr>> Workers::route(const Value& entry, bool remote) {
  auto chosen = co_await select(entry, remote);
  if (!chosen) co_return chosen;
  auto work = (*chosen)->slot()->work();
  if (!work) co_return std::unexpected(capacity_->full().error());
  register_request(*chosen, entry, !remote);
  co_return chosen;
}

void Workers::register_request(const WorkerPtr& worker, const Value& entry, bool local) {
  const std::string* method_ptr = str(entry, "method");
  if (!entry.find("method")) return;
  auto key = id_key(entry.find("id"));
  if (!key) return;
  std::string method = method_ptr ? *method_ptr : std::string();
  Request request;
  request.key = *key;
  request.method = method;
  request.local = local;
  request.worker = worker;
  if (is_setup_method(method)) {
    request.setup = true;
    if (method != "session/new") {
      if (const std::string* s = session_param(entry)) request.native = *s;
    }
  }
  if (!requests_.add(std::move(request))) return;
  if (method != "initialize") sessions_.begin(worker->session_id(), *key, method);
  std::lock_guard hold(worker->mutex_);
  if (std::holds_alternative<Worker::HoldAny>(worker->hold_) ||
      (local && method == "session/prompt" && !std::holds_alternative<std::monostate>(worker->hold_))) {
    worker->hold_ = std::monostate{};
    worker->hold_work_.reset();
  }
}

base::Result<void> Workers::check_batch(const Value& frame) {
  const Array* batch = frame.if_array();
  if (!batch) return {};
  // Each entry's worker, by the first of: the callback it answers or the set-up record it opens,
  // the native session it names, the request it cancels. The tables are asked in turn, the pool's
  // own once for the whole batch.
  std::vector<std::optional<std::string>> targets(batch->size());
  std::vector<const std::string*> natives(batch->size(), nullptr);
  std::vector<std::optional<std::string>> keys(batch->size());
  for (std::size_t i = 0; i < batch->size(); ++i) keys[i] = id_key((*batch)[i].find("id"));
  bool pending = false;
  for (std::size_t i = 0; i < batch->size(); ++i) {
    const Value& entry = (*batch)[i];
    if (keys[i] && !entry.find("method")) {
      if (WorkerPtr w = requests_.callback_owner(*keys[i])) targets[i] = w->session_id();
    } else if (keys[i]) {
      targets[i] = sessions_.setup_session(*keys[i]);
    }
    if (!targets[i]) {
      natives[i] = session_param(entry);
      pending = pending || natives[i];
    }
  }
  if (pending) {
    std::lock_guard lock(state_mutex_);
    for (std::size_t i = 0; i < batch->size(); ++i) {
      if (!natives[i]) continue;
      if (auto it = state_.native_workers.find(*natives[i]); it != state_.native_workers.end()) {
        targets[i] = it->second->session_id();
      }
    }
  }
  std::optional<std::string> first;
  bool refused = false;
  for (std::size_t i = 0; i < batch->size(); ++i) {
    const Value& entry = (*batch)[i];
    if (!targets[i]) {
      const std::string* method = str(entry, "method");
      if (method && *method == "$/cancel_request") {
        if (auto rk = id_key(param(entry, "requestId"))) {
          if (WorkerPtr w = requests_.owner(*rk)) targets[i] = w->session_id();
        }
      }
    }
    if (!targets[i]) continue;
    if (!first) {
      first = targets[i];
    } else if (*first != *targets[i]) {
      refused = true;
      break;
    }
  }
  if (!refused) return {};
  std::vector<std::string> setups;
  for (const auto& key : keys) {
    if (key) setups.push_back(*key);
  }
  sessions_.discard_setups(setups);
  return base::fail("batched ACP frame spans multiple native workers");
}

void Workers::note_outbound_request(const WorkerPtr& worker, Value& entry) {
  // Without a local hub a permission request keeps the agent's own id.
  requests_.record_outbound(worker, entry, !local_);
}

WorkerPtr Workers::callback_target(Value& entry) {
  if (entry.find("method")) return nullptr;
  auto key = id_key(entry.find("id"));
  if (!key) return nullptr;
  std::optional<Callback> cb = requests_.take_callback(*key);
  if (!cb) return nullptr;
  auto agent_key = id_key(&cb->agent_id);
  if (!cb->worker->live() || !agent_key) return nullptr;
  {
    std::lock_guard lock(cb->worker->mutex_);
    cb->worker->answered_callbacks_.insert_or_assign(*agent_key, std::move(cb->work));
  }
  entry.as_object().set("id", cb->agent_id);
  return cb->worker;
}

UnsentRequests Workers::unsent(const WorkerPtr& worker, const Value& frame) {
  std::vector<std::string> ids;
  for (const Value* e : entries_of(frame)) {
    if (!e->find("method")) continue;
    if (auto key = id_key(e->find("id"))) ids.push_back(*key);
  }
  return UnsentRequests(std::move(ids), shared_from_this(), worker);
}

boost::asio::awaitable<base::Result<void>> UnsentRequests::write(std::string text) {
  // Only the ids of the requests written are needed: read them without a document. The scanner
  // is the thread's own, used before this coroutine waits.
  thread_local base::json::Scanner scanner;
  if (auto scanned = scanner.scan(text); !scanned) co_return base::fail(scanned.error().message);
  std::vector<std::string> written = scanned_id_keys(scanner, true);
  auto sent = co_await worker_->stdin_->send(std::move(text));
  if (!sent) co_return base::fail(base::Error("native worker stdin closed", base::Error("channel closed")));
  for (const std::string& key : written) std::erase(ids_, key);
  co_return base::Result<void>{};
}

UnsentRequests::~UnsentRequests() {
  if (pool_ && !ids_.empty()) pool_->drop_unsent(worker_, ids_);
}

void Workers::drop_unsent(const WorkerPtr& worker, const std::vector<std::string>& ids) {
  sessions_.abandon(worker->session_id(), requests_.drop(worker, ids));
}

// ---------------------------------------------------------------- completion

boost::asio::awaitable<bool> Workers::complete_request(const WorkerPtr& worker, Value& message) {
  if (message.find("method")) co_return true;
  auto key = id_key(message.find("id"));
  if (!key) co_return true;
  auto completed = requests_.complete(*key, worker);
  if (!completed) co_return true;
  Request* request = &completed->request;
  std::optional<RoomWaiter>& waiter = completed->waiter;
  const bool failed = message.find("error") != nullptr;
  sessions_.complete(worker->session_id(), *key, !failed);
  if (waiter) {
    // The room flow waits for this answer itself; a room's session/new binds here.
    if (request->method == "session/new" && !failed) bind_room_session(worker, message);
    (void)waiter->reply.send(base::Result<Value>(message));
    co_return true;
  }
  if (request->method == "initialize") {
    // Stand-in for the interposer's record of the negotiated initialize.
    if (const Value* r = message.find("result"); r && r->is_object()) {
      std::lock_guard lock(worker->mutex_);
      worker->negotiated_ = *r;
    }
  }
  // The record's fields are built only when someone reads it: this runs for every answered prompt.
  if (request->method == "session/prompt" && base::log::enabled(base::log::Level::info, "vrell_acp::session")) {
    std::vector<base::log::Field> fields{{"session_id", worker->session_id()}};
    if (const Value* r = message.find("result")) {
      if (const std::string* stop = str(*r, "stopReason")) fields.emplace_back("stop_reason", *stop);
    }
    fields.emplace_back("failed", failed);
    base::log::emit(base::log::Level::info, "vrell_acp::session", "Native turn completed", fields);
  }
  if (request->setup) co_await bind_setup(worker, *request, message);
  // A local caller's successful set-up keeps the worker held for that caller's connection until its
  // next prompt. Only a set-up: a hold placed after every answer (the prompt's own included) would
  // keep the worker of a bound, idle conversation busy for as long as its connection lives, so idle
  // retirement could never reclaim it and every chat conversation would keep a slot.
  if (request->local && request->setup && !message.find("error") && local_) {
    const Value id = message.find("id") ? *message.find("id") : Value();
    if (auto connection = local_->request_owner(id)) {
      {
        std::lock_guard lock(worker->mutex_);
        worker->hold_ = Worker::HoldLocal{*connection};
        worker->hold_work_ = std::move(request->work);
      }
      if (local_->request_owner(id) != connection) release_local_setup(*connection);
    }
  }
  co_return true;
}

void Workers::bind_room_session(const WorkerPtr& worker, Value& message) {
  const Value id = message.find("id") ? *message.find("id") : Value();
  const Value* result = message.find("result");
  const std::string* native = result ? str(*result, "sessionId") : nullptr;
  if (!native) {
    message = error_answer(id, "native room creation returned no session id");
    return;
  }
  std::lock_guard lock(state_mutex_);
  auto other = state_.native_workers.find(*native);
  if (other != state_.native_workers.end() && other->second != worker) {
    message = error_answer(id, "Native binding conflict");
  } else if (worker->live()) {
    worker->set_native(*native);
    state_.native_workers[*native] = worker;
  } else {
    message = error_answer(id, "Native worker ended before binding");
  }
}

boost::asio::awaitable<void> Workers::bind_setup(const WorkerPtr& worker, const Request& request, Value& message) {
  const Value* result = message.find("result");
  if (message.find("error") || !result || !result->is_object()) {
    std::vector<base::log::Field> fields{{"worker", worker->session_id()}, {"reason", "native_setup_refusal"}};
    if (const Value* e = message.find("error")) {
      if (const Value* code = e->find("code"); code && code->is_number()) {
        if (auto c = code->as_number().as_int(); c && code->as_number().is_integer()) fields.emplace_back("rpc_code", *c);
      }
    }
    base::log::emit(base::log::Level::error, kWorkersTarget, "native session-setup call failed; conversation stays unbound",
                    fields);
    co_return;
  }
  std::optional<std::string> answered;
  if (const std::string* s = str(*result, "sessionId")) answered = *s;
  const Value id = message.find("id") ? *message.find("id") : Value();
  if (request.native && answered && *request.native != *answered) {
    message = error_answer(id, "Native setup returned a different existing-session binding");
    co_return;
  }
  const bool confirm = !request.native && request.local;
  std::optional<std::string> native = request.native ? request.native : answered;
  if (!native) {
    base::log::error(kWorkersTarget, "native session-setup response carried no session id; unbound",
                     {{"worker", worker->session_id()}});
    co_return;
  }
  {
    std::lock_guard lock(state_mutex_);
    auto other = state_.native_workers.find(*native);
    if (other != state_.native_workers.end() && other->second != worker) {
      base::log::warn(kLifecycle, "Host session operation failed",
                      {{"stage", "native_binding"},
                       {"reason", "native_binding_collision"},
                       {"worker_order", worker->ordinal()},
                       {"existing_worker_order", other->second->ordinal()}});
      message = error_answer(id, "Native binding conflict");
      co_return;
    }
    auto bound = state_.workers.find(worker->session_id());
    if (!worker->live() || bound == state_.workers.end() || bound->second != worker) {
      message = error_answer(id, "Native worker ended; binding outcome uncertain");
      co_return;
    }
    worker->set_native(*native);
    state_.native_workers[*native] = worker;
  }
  if (!confirm) co_return;
  Value bind = Object{{"type", "sessionBind"},
                      {"id", base::uuid::Uuid::v4().to_string()},
                      {"sessionId", worker->session_id()},
                      {"nativeSessionId", *native}};
  std::shared_ptr<BackendLink> link = backend_;
  auto confirmed = co_await link->product_call(std::move(bind));
  const Value* ok = confirmed ? confirmed->find("ok") : nullptr;
  if (!ok || !(*ok == Value(true))) {
    message = error_answer(id, "Backend binding not confirmed; native creation must not be retried");
    co_return;
  }
  sessions_.bind(*native, NativeBinding{worker->session_id(), worker->source()});
}

boost::asio::awaitable<bool> Workers::note_response(const WorkerPtr& worker, Value& frame) {
  if (Array* batch = frame.if_array()) {
    for (Value& e : *batch) co_await complete_request(worker, e);
    co_return true;
  }
  co_return co_await complete_request(worker, frame);
}

namespace {
const Value* member_or_null(const Value& object, std::string_view key) {
  static const Value null;
  const Value* v = object.is_object() ? object.find(key) : nullptr;
  return v ? v : &null;
}
}  // namespace

bool Worker::adopt_initialize_contract(const Value& params) {
  std::lock_guard lock(mutex_);
  if (!initialize_contract_) {
    initialize_contract_ = params;
    return true;
  }
  for (std::string_view key : {"protocolVersion", "clientCapabilities"}) {
    if (!(*member_or_null(*initialize_contract_, key) == *member_or_null(params, key))) return false;
  }
  return true;
}

std::optional<Value> Worker::initialize_contract() const {
  std::lock_guard lock(mutex_);
  return initialize_contract_;
}

ChildOutput ChildOutput::from(std::string text) {
  return ChildOutput{std::move(text), {}, permission::Permissions::create()};
}

std::optional<std::string> ChildOutput::deliver() && {
  std::vector<std::size_t> withheld;
  for (const auto& [index, flags] : delivery_flags) {
    bool set = false;
    for (const DeliveryFlag& flag : flags) set = set || (flag && flag->load());
    if (!set) withheld.push_back(index);
  }
  if (withheld.empty()) return std::move(text);
  auto parsed = base::json::parse(text);
  if (!parsed) throw std::logic_error("validated child output");
  Array* batch = parsed->if_array();
  if (!batch) return std::nullopt;
  Array kept;
  for (std::size_t i = 0; i < batch->size(); ++i) {
    if (std::find(withheld.begin(), withheld.end(), i) == withheld.end()) kept.push_back(std::move((*batch)[i]));
  }
  if (kept.empty()) return std::nullopt;
  return base::json::write_compact(Value(std::move(kept)));
}

// ---------------------------------------------------------------- failure

boost::asio::awaitable<base::Result<void>> Workers::detach(std::string_view session_view) {
  const std::string session_id(session_view);
  const std::vector<base::uuid::Uuid> connections = sessions_.take_connections(session_id);
  for (const auto& c : connections) {
    Value notice = Object{{"type", "sessionDetached"}, {"connectionId", c.to_string()}, {"sessionId", session_id}};
    ChildOutput item = ChildOutput::from(base::json::write_compact(notice));
    auto sent = co_await output_.send(std::move(item));
    if (!sent) co_return base::fail("detachment output unavailable");
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> Workers::fail_keyed_worker(WorkerPtr worker, const char* cause) {
  if (!worker->live_.exchange(false)) co_return;
  worker->slot()->mark_retiring();
  auto detached = co_await detach(worker->session_id());
  if (!detached) base::log::warn(kWorkersTarget, "native detachment output unavailable", {{"worker", worker->session_id()}});
  base::log::error(kWorkersTarget, "native worker ended; failing its pending calls",
                   {{"worker", worker->session_id()}, {"cause", cause}});
  sessions_.reset_after_failure(worker->session_id());
  {
    std::lock_guard lock(state_mutex_);
    if (auto it = state_.workers.find(worker->session_id()); it != state_.workers.end() && it->second == worker) {
      state_.workers.erase(it);
    }
    std::erase_if(state_.native_workers, [&](const auto& kv) { return kv.second == worker; });
    // Room entries of the worker: its session is no longer room-ready and its prompt's update
    // queue closes (the table below fails the room requests waiting on it).
    state_.rooms.ready.erase(worker->session_id());
    if (auto native = worker->native()) state_.rooms.updates.erase(*native);
  }
  Array answers;
  const std::string exited = "Native worker exited; request outcome uncertain";
  for (const std::string& key : requests_.end_worker(worker, exited)) {
    if (auto id = base::json::parse(key)) answers.push_back(error_answer(*id, exited));
  }
  (void)worker->permissions_->retire_remote_pending(worker->owner_number_);
  worker->capabilities_->retire_pending_calls();
  if (local_) local_->forget_worker(origin_of(worker));
  if (answers.empty()) co_return;
  if (local_) {
    Array aside;
    for (Value& answer : answers) {
      auto forward = local_->child_value(answer);
      if (!forward) {
        base::log::error(kWorkersTarget, "local routing closed while failing dead-worker calls", {{"error", forward.error()}});
      } else if (*forward) {
        aside.push_back(std::move(answer));
      }
    }
    answers = std::move(aside);
    if (answers.empty()) co_return;
  }
  Value out = answers.size() == 1 ? std::move(answers.front()) : Value(std::move(answers));
  // The failure answers are governed by the worker's own broker.
  ChildOutput item{base::json::write_compact(out), {}, worker->permissions_};
  auto sent = co_await output_.send(std::move(item));
  if (!sent) base::log::error(kWorkersTarget, "a dead worker's failure frames had no socket queue");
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
    sender = it->second;
  }
  if (sender->try_send(frame)) return;
  // The turn that listened is gone.
  std::lock_guard lock(state_mutex_);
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
  std::sort(out.begin(), out.end(), [](const WorkerPtr& a, const WorkerPtr& b) { return a->ordinal() < b->ordinal(); });
  return out;
}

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
