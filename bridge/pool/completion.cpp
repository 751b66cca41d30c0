// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Answers of workers to the requests routed to them (set-up bindings, room sessions, a local
// caller's hold), and the end of a worker: its detachment and the failure of what it still owed.

#include "bridge/pool/workers.hpp"

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/pool/members.hpp"

namespace bridge::pool {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using members::error_answer;
using members::str;

constexpr std::string_view kWorkersTarget = "vrell_acp::transport::workers";
constexpr std::string_view kLifecycle = "vrell_acp::lifecycle";

}  // namespace

// ---------------------------------------------------------------- completion

boost::asio::awaitable<bool> Workers::complete_request(const WorkerPtr& worker, Value& message) {
  // A message with a method is the worker's own request or notification, not an answer, so it
  // passes through untouched. The same goes for an answer without a usable id or with no matching
  // request of this worker.
  if (message.find("method")) co_return true;
  auto key = id_key(message.find("id"));
  if (!key) co_return true;
  auto completed = requests_.complete(*key, worker);
  if (!completed) co_return true;
  Request* request = &completed->request;
  std::optional<RoomWaiter>& waiter = completed->waiter;
  // Records what the worker itself answered, before a binding step below may replace the message
  // with an error answer.
  const bool failed = message.find("error") != nullptr;
  sessions_.complete(worker->session_id(), *key, !failed);
  // The room binding runs before the reply is sent, so the waiter receives the error answer if
  // binding fails. Returning here keeps room requests out of the set-up and hold steps below.
  if (waiter) {
    // The room flow waits for this answer itself; a room's session/new binds here.
    if (request->method == "session/new" && !failed) bind_room_session(worker, message);
    (void)waiter->reply.send(base::Result<Value>(message));
    co_return true;
  }
  if (request->method == "initialize") {
    // Stand-in for the interposer's record of the negotiated initialize.
    if (const Value* r = message.find("result"); r && r->is_object()) {
      // The negotiated result is shared worker state and is written under the worker's mutex.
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
  // Must finish before the hold is considered: it can turn a successful answer into an error,
  // which is why the next condition looks at the message again and does not use failed.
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
        // Moving the request's unit of work into the worker keeps it counted after the request is
        // gone, so the slot does not become idle.
        worker->hold_work_ = std::move(request->work);
      }
      // The connection may have gone between the first lookup and the placing of the hold, when
      // there was nothing yet to release. Asking again afterwards catches that case and drops the
      // hold.
      if (local_->request_owner(id) != connection) release_local_setup(*connection);
    }
  }
  co_return true;
}

void Workers::bind_room_session(const WorkerPtr& worker, Value& message) {
  const Value id = message.find("id") ? *message.find("id") : Value();
  const Value* result = message.find("result");
  const std::string* native = result ? str(*result, "sessionId") : nullptr;
  // The caller learns of each failure through the message, which is replaced in place by an error
  // answer with the same id.
  if (!native) {
    message = error_answer(id, "native room creation returned no session id");
    return;
  }
  // The conflict check, the liveness check and the insertion share one lock. fail_keyed_worker()
  // clears the live flag before it takes this lock to erase entries, so a dying worker is either
  // refused here or its new entry is erased afterwards.
  std::lock_guard lock(state_mutex_);
  auto other = state_.native_workers.find(*native);
  // An entry that already points to this worker is no conflict, so binding the same id again
  // succeeds.
  if (other != state_.native_workers.end() && other->second != worker) {
    message = error_answer(id, "Native binding conflict");
  } else if (worker->live()) {
    worker->set_native(*native);
    state_.native_workers[*native] = worker;
  } else {
    message = error_answer(id, "Native worker ended before binding");
  }
}

// Ties the worker to the native session its set-up answer names, in steps: check the answer, enter
// it in the shared tables, then ask the backend to confirm if needed. A failed check after a
// successful answer mostly rewrites the message, so the caller does not see success.
boost::asio::awaitable<void> Workers::bind_setup(const WorkerPtr& worker, const Request& request, Value& message) {
  const Value* result = message.find("result");
  // The worker's answer is left as it is, so a refusal reaches the caller in the worker's own
  // words.
  if (message.find("error") || !result || !result->is_object()) {
    std::vector<base::log::Field> fields{{"worker", worker->session_id()}, {"reason", "native_setup_refusal"}};
    if (const Value* e = message.find("error")) {
      if (const Value* code = e->find("code"); code && code->is_number()) {
        // The code is logged only if it is a whole number that fits the integer type.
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
  // A request for an existing session must not end up on another: asking for "a" and getting "b"
  // is an error. An answer without an id is accepted here, and the requested id is used.
  if (request.native && answered && *request.native != *answered) {
    message = error_answer(id, "Native setup returned a different existing-session binding");
    co_return;
  }
  // Backend confirmation is needed only when a local caller created a new session, not when the
  // request named an existing one.
  const bool confirm = !request.native && request.local;
  std::optional<std::string> native = request.native ? request.native : answered;
  // Reached only for a new session whose answer lacks an id; this is logged and the message stays
  // unchanged.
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
    // Being live is not enough: the worker must still be the one registered under its session id,
    // since another may have taken that entry.
    if (!worker->live() || bound == state_.workers.end() || bound->second != worker) {
      message = error_answer(id, "Native worker ended; binding outcome uncertain");
      co_return;
    }
    worker->set_native(*native);
    state_.native_workers[*native] = worker;
  }
  // The state lock was released with the block above, so it is not held during the backend call
  // below.
  if (!confirm) co_return;
  Value bind = Object{{"type", "sessionBind"},
                      {"id", base::uuid::Uuid::v4().to_string()},
                      {"sessionId", worker->session_id()},
                      {"nativeSessionId", *native}};
  // The local shared_ptr keeps the link alive while the coroutine is suspended, even if backend_
  // is replaced.
  std::shared_ptr<BackendLink> link = backend_;
  auto confirmed = co_await link->product_call(std::move(bind));
  const Value* ok = confirmed ? confirmed->find("ok") : nullptr;
  // Only an explicit true confirms. A failed call, a missing field or another value gives an error
  // answer, and sessions_.bind() is skipped, though the worker's table entries made above stay.
  if (!ok || !(*ok == Value(true))) {
    message = error_answer(id, "Backend binding not confirmed; native creation must not be retried");
    co_return;
  }
  sessions_.bind(*native, NativeBinding{worker->session_id(), worker->source()});
}

boost::asio::awaitable<bool> Workers::note_response(const WorkerPtr& worker, Value& frame) {
  // The elements of a batch are completed one after another in place, so an error answer replaces
  // just its own element.
  if (Array* batch = frame.if_array()) {
    for (Value& e : *batch) co_await complete_request(worker, e);
    co_return true;
  }
  co_return co_await complete_request(worker, frame);
}

// ---------------------------------------------------------------- failure

boost::asio::awaitable<base::Result<void>> Workers::detach(std::string_view session_view) {
  // An owned copy is needed because the id is used again after the coroutine has suspended, when
  // the viewed text might be gone.
  const std::string session_id(session_view);
  const std::vector<base::uuid::Uuid> connections = sessions_.take_connections(session_id);
  for (const auto& c : connections) {
    Value notice = Object{{"type", "sessionDetached"}, {"connectionId", c.to_string()}, {"sessionId", session_id}};
    ChildOutput item = ChildOutput::from(base::json::write_compact(notice));
    auto sent = co_await output_.send(std::move(item));
    // The first refused send ends the loop, so the remaining connections get no notice.
    if (!sent) co_return base::fail("detachment output unavailable");
  }
  co_return base::Result<void>{};
}

boost::asio::awaitable<void> Workers::fail_keyed_worker(WorkerPtr worker, const char* cause) {
  // The exchange lets one caller through: the first sees true and does the clean-up, a later one
  // sees false and returns. Without it the pending calls could be failed twice.
  if (!worker->live_.exchange(false)) co_return;
  // From here on work() on this slot is refused, so no new unit starts on the ended worker.
  worker->slot()->mark_retiring();
  // Detachment notices are queued before the failure answers at the end. If they cannot be sent,
  // that is only logged, because the tables and pending requests must still be cleared.
  auto detached = co_await detach(worker->session_id());
  if (!detached) base::log::warn(kWorkersTarget, "native detachment output unavailable", {{"worker", worker->session_id()}});
  base::log::error(kWorkersTarget, "native worker ended; failing its pending calls",
                   {{"worker", worker->session_id()}, {"cause", cause}});
  sessions_.reset_after_failure(worker->session_id());
  {
    std::lock_guard lock(state_mutex_);
    // Compared by worker and not just by id, so a replacement already registered under the same
    // session id is kept.
    if (auto it = state_.workers.find(worker->session_id()); it != state_.workers.end() && it->second == worker) {
      state_.workers.erase(it);
    }
    // Searched by value, which removes each native id that points to this worker.
    std::erase_if(state_.native_workers, [&](const auto& kv) { return kv.second == worker; });
    // Room entries of the worker: its session is no longer room-ready and its prompt's update
    // queue closes (the table below fails the room requests waiting on it).
    state_.rooms.ready.erase(worker->session_id());
    if (auto native = worker->native()) state_.rooms.updates.erase(*native);
  }
  Array answers;
  const std::string exited = "Native worker exited; request outcome uncertain";
  for (const std::string& key : requests_.end_worker(worker, exited)) {
    // The key is the JSON text of the request id. Parsing it back keeps the type, so the number 7
    // and the string "7" are answered as different ids.
    if (auto id = base::json::parse(key)) answers.push_back(error_answer(*id, exited));
  }
  (void)worker->permissions_->retire_remote_pending(worker->owner_number_);
  worker->capabilities_->retire_pending_calls();
  if (local_) local_->forget_worker(origin_of(worker));
  if (answers.empty()) co_return;
  // Local routing sees each answer first. Those it reports as still to be forwarded are collected
  // in aside for the shared output; the others end here, including those for which routing failed.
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
  // A single answer goes out as a plain object and several as one batch array: 1 gives an object,
  // 3 give an array of 3.
  Value out = answers.size() == 1 ? std::move(answers.front()) : Value(std::move(answers));
  // The failure answers are governed by the worker's own broker.
  ChildOutput item{base::json::write_compact(out), {}, worker->permissions_};
  auto sent = co_await output_.send(std::move(item));
  if (!sent) base::log::error(kWorkersTarget, "a dead worker's failure frames had no socket queue");
}

}  // namespace bridge::pool
