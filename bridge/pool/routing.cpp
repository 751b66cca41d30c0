// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Routing of caller entries to workers: the choice of a worker, the request table's records of
// what was routed, callback answers, batches that span workers, and requests that never reached
// their worker.

#include "bridge/pool/workers.hpp"

#include "base/json/json.hpp"
#include "base/json/scanner.hpp"
#include "bridge/pool/members.hpp"

namespace bridge::pool {

namespace {

using base::json::Array;
using base::json::Value;
using members::entries_of;
using members::error_answer;
using members::is_setup_method;
using members::param;
using members::session_param;
using members::str;

}  // namespace

// ---------------------------------------------------------------- failure before writing

std::optional<Value> Workers::take_failure(const WorkerPtr& worker, const Value& frame, const std::string& message) {
  // The two vectors run in parallel: keys[i] is the id text of *ids[i]. The pointers reach into
  // the frame, which must stay unchanged until the answers are built.
  std::vector<std::string> keys;
  std::vector<const Value*> ids;
  for (const Value* entry : entries_of(frame)) {
    auto key = id_key(entry->find("id"));
    if (!key) continue;
    keys.push_back(std::move(*key));
    ids.push_back(entry->find("id"));
  }
  if (keys.empty()) return std::nullopt;
  // The table decides what still needs an answer. A request that was already completed, or never
  // registered, is not among the dropped keys and gets no error here.
  std::vector<std::string> dropped = requests_.drop(worker, keys);
  if (dropped.empty()) return std::nullopt;
  sessions_.abandon(worker->session_id(), dropped);
  Array answers;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Each dropped request is answered once, at its first entry.
    auto it = std::find(dropped.begin(), dropped.end(), keys[i]);
    if (it == dropped.end()) continue;
    // For keys 1, 2, 1 the dropped list is 1, 2: the first two entries are answered and use it up,
    // and the third finds nothing left.
    dropped.erase(it);
    answers.push_back(error_answer(*ids[i], message));
  }
  if (frame.is_array()) return Value(std::move(answers));
  // There is at least one answer to take, since the dropped list was not empty and holds nothing
  // but keys from this frame.
  return std::move(answers.front());
}

// ---------------------------------------------------------------- routing

boost::asio::awaitable<base::Result<WorkerPtr>> Workers::select(const Value& entry, bool remote) {
  // The choice falls through in order: a cancellation follows the request it cancels, a set-up
  // record starts a set-up, a known native session leads to its worker, and a local load or resume
  // can be rebuilt from a confirmed binding. An entry that fits none of these is refused.
  const std::string* method = str(entry, "method");
  if (method && *method == "$/cancel_request") {
    auto key = id_key(param(entry, "requestId"));
    if (!key) co_return base::fail("cancellation request id required");
    // Works only while the request is open; once it has been completed or dropped there is no
    // owner and the cancellation fails.
    WorkerPtr owner = requests_.owner(*key);
    if (!owner) co_return base::fail("cancellation has no outstanding request owner");
    if (!owner->live()) co_return base::fail("cancellation peer unavailable");
    co_return owner;
  }
  std::optional<SessionSetup> record;
  // Taking removes the record, so it is spent even when a check below fails; a retry with the same
  // id needs a new one.
  if (auto key = id_key(entry.find("id"))) record = sessions_.take_setup(*key);
  const std::string* session = session_param(entry);
  if (record) {
    if (method && *method == "session/new") {
      if (record->native_session_id) co_return base::fail("new cannot replace an existing binding");
    } else if (method && (*method == "session/load" || *method == "session/resume")) {
      if (!session) co_return base::fail("native session id required");
      // A record bound to session A refuses an entry that names B. A record without a native
      // session takes over the one the entry names.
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
      // A remote caller needs just a live worker. A local one must also have a confirmed binding
      // whose backend session and source both equal the worker's.
      if (remote) co_return w;
      auto bound = sessions_.binding(*session);
      if (bound && bound->session == w->session_id() && bound->source == w->source()) co_return w;
      co_return base::fail("local session source conflict");
    }
    // No worker serves this native session now, but a confirmed binding still tells which backend
    // session and source it belongs to. The set-up is built from that, with no connection and no
    // session mode.
    if (!remote && method && (*method == "session/load" || *method == "session/resume")) {
      if (auto bound = sessions_.binding(*session)) {
        // The binding keeps the session as text while a set-up needs the parsed id; text that does
        // not parse is returned as the error.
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
  // register_request reports nothing back, so a slot that gives no work is turned into an error
  // here. This item lasts until route returns, while add takes a separate one to store with the
  // request.
  auto work = (*chosen)->slot()->work();
  if (!work) co_return std::unexpected(capacity_->full().error());
  register_request(*chosen, entry, !remote);
  co_return chosen;
}

void Workers::register_request(const WorkerPtr& worker, const Value& entry, bool local) {
  const std::string* method_ptr = str(entry, "method");
  // Only an entry with both a method and an id expects an answer; callback answers and
  // notifications leave no record.
  if (!entry.find("method")) return;
  auto key = id_key(entry.find("id"));
  if (!key) return;
  // A method that is present but not a string is recorded as an empty name.
  std::string method = method_ptr ? *method_ptr : std::string();
  Request request;
  request.key = *key;
  request.method = method;
  request.local = local;
  request.worker = worker;
  if (is_setup_method(method)) {
    request.setup = true;
    // For session/new the native session stays unset, which is how awaits_binding recognises a
    // local set-up whose binding has yet to be confirmed.
    if (method != "session/new") {
      if (const std::string* s = session_param(entry)) request.native = *s;
    }
  }
  // Must come before begin: a request the table refused would otherwise open an entry in the
  // fingerprint that no completion of it would close.
  if (!requests_.add(std::move(request))) return;
  if (method != "initialize") sessions_.begin(worker->session_id(), *key, method);
  std::lock_guard hold(worker->mutex_);
  // A HoldAny hold ends with whichever request is registered next; another kind of hold ends only
  // with a local session/prompt. The hold's work is released after add has stored the request's
  // own, so there is no gap between the two.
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
  // Indexed like the batch, as are targets and keys. The pointers reach into the frame.
  std::vector<const std::string*> natives(batch->size(), nullptr);
  std::vector<std::optional<std::string>> keys(batch->size());
  for (std::size_t i = 0; i < batch->size(); ++i) keys[i] = id_key((*batch)[i].find("id"));
  bool pending = false;
  for (std::size_t i = 0; i < batch->size(); ++i) {
    const Value& entry = (*batch)[i];
    // An id without a method is an answer, so it belongs to the worker that asked. An id with a
    // method may open a set-up record, which is only looked at here and stays for select to take.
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
    // Taken at most once, and not at all when the earlier lookups placed each entry or the rest
    // name no native session.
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
          // The cancelled request must already be in the table; one that arrives in this same
          // batch is not registered yet and gives no target.
          if (WorkerPtr w = requests_.owner(*rk)) targets[i] = w->session_id();
        }
      }
    }
    // An entry without a target never causes a refusal: A, none, A passes, while A, none, B is
    // refused at the third entry.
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
  // The requests of a refused batch will not go on to take their set-up records, so these are
  // removed and their keys become free. Ids without a record are simply ignored.
  sessions_.discard_setups(setups);
  return base::fail("batched ACP frame spans multiple native workers");
}

void Workers::note_outbound_request(const WorkerPtr& worker, Value& entry) {
  // Without a local hub a permission request keeps the agent's own id.
  requests_.record_outbound(worker, entry, !local_);
}

// Gives the worker a caller's answer is meant for, and puts the agent's own id back into the
// entry. Null means the entry is no answer to an open callback, or that its worker is no longer
// live.
WorkerPtr Workers::callback_target(Value& entry) {
  if (entry.find("method")) return nullptr;
  auto key = id_key(entry.find("id"));
  if (!key) return nullptr;
  // Taken before the liveness check, so an answer to a dead worker uses up the callback as well.
  std::optional<Callback> cb = requests_.take_callback(*key);
  if (!cb) return nullptr;
  auto agent_key = id_key(&cb->agent_id);
  if (!cb->worker->live() || !agent_key) return nullptr;
  {
    std::lock_guard lock(cb->worker->mutex_);
    // The work item passes to the worker, under the agent's id, and does not end with this
    // function, so the slot still counts the exchange after the table has let go of it.
    cb->worker->answered_callbacks_.insert_or_assign(*agent_key, std::move(cb->work));
  }
  entry.as_object().set("id", cb->agent_id);
  return cb->worker;
}

// Lists the requests of a frame that still have to be written. The returned object shares
// ownership of the pool, so its destructor can still reach the tables.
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
  // Copied into strings before the wait below: another coroutine on this thread may use the
  // scanner meanwhile, and the text itself is moved into the send.
  std::vector<std::string> written = scanned_id_keys(scanner, true);
  auto sent = co_await worker_->stdin_->send(std::move(text));
  // On failure ids_ is left untouched, so the destructor drops these requests too.
  if (!sent) co_return base::fail(base::Error("native worker stdin closed", base::Error("channel closed")));
  // With ids 1 and 2 outstanding, writing the text of 1 leaves 2, and only 2 is dropped at
  // destruction.
  for (const std::string& key : written) std::erase(ids_, key);
  co_return base::Result<void>{};
}

// Runs on each way out, including a coroutine destroyed while it waits, so no request stays open
// that its worker was never sent.
UnsentRequests::~UnsentRequests() {
  if (pool_ && !ids_.empty()) pool_->drop_unsent(worker_, ids_);
}

void Workers::drop_unsent(const WorkerPtr& worker, const std::vector<std::string>& ids) {
  // Only the keys drop really removed are marked failed; a request completed in the meantime keeps
  // its result. The table's lock is released before the registry's is taken, so the two never
  // nest.
  sessions_.abandon(worker->session_id(), requests_.drop(worker, ids));
}

}  // namespace bridge::pool
