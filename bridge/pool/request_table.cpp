// The pool's table of open exchanges: routed caller requests, agent callbacks and room waiters,
// under the table's own lock.

#include "bridge/pool/request_table.hpp"

#include <set>

#include "base/json/json.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::pool {

namespace {

using base::json::Value;

// Each public method holds the one mutex for its whole body, so a lookup and the change that
// follows it are a single step to other threads. A request enters through add and leaves through
// complete, drop or end_worker, which all compare the worker as well as the key, so one worker
// cannot close another's request. Agent frames take the opposite path: recording swaps in a
// caller-side id and stores the agent's own, and take_callback hands that back with the answer.
// Waiters share the requests' key space, which lets complete hand over both at once.
const Value* param(const Value& v, std::string_view key) {
  const Value* p = v.find("params");
  return p ? p->find(key) : nullptr;
}

}  // namespace

bool RequestTable::add(Request request) {
  std::lock_guard lock(mutex_);
  if (requests_.contains(request.key)) return false;
  // The request carries its own work item for as long as it stays in the table. False therefore
  // has two causes, a taken key or a slot that gives no work, and in both the table is unchanged.
  // The worker must be set, as it is dereferenced here.
  auto work = request.worker->slot()->work();
  if (!work) return false;
  request.work = std::move(*work);
  // Copied, not moved out, so the stored request still carries its key.
  std::string key = request.key;
  requests_.emplace(std::move(key), std::move(request));
  return true;
}

WorkerPtr RequestTable::owner(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(key);
  return it == requests_.end() ? nullptr : it->second.worker;
}

RequestTable::Answering RequestTable::answering(const std::string& key, const WorkerPtr& worker) const {
  std::lock_guard lock(mutex_);
  Answering out;
  auto it = requests_.find(key);
  out.prompt = it != requests_.end() && it->second.worker == worker && it->second.method == "session/prompt";
  // Looked up by key alone: a waiter under this id counts even when the request is absent or
  // belongs to another worker, and then prompt is false while waited is true.
  out.waited = waiters_.contains(key);
  return out;
}

bool RequestTable::awaits_binding(const std::string& key, const WorkerPtr& worker) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(key);
  return it != requests_.end() && it->second.worker == worker && it->second.setup && !it->second.native &&
         it->second.local;
}

std::optional<RequestTable::Completed> RequestTable::complete(const std::string& key, const WorkerPtr& worker) {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(key);
  if (it == requests_.end() || it->second.worker != worker) return std::nullopt;
  // Moved out before the erase destroys the entry. The waiter is looked up only after the request
  // has matched, so an id that has just a waiter keeps it.
  std::optional<Completed> done(Completed{std::move(it->second), std::nullopt});
  requests_.erase(it);
  if (auto w = waiters_.find(key); w != waiters_.end()) {
    done->waiter = std::move(w->second);
    waiters_.erase(w);
  }
  return done;
}

std::vector<std::string> RequestTable::drop(const WorkerPtr& worker, const std::vector<std::string>& keys) {
  std::vector<std::string> dropped;
  std::lock_guard lock(mutex_);
  for (const std::string& key : keys) {
    if (requests_.empty()) break;
    auto it = requests_.find(key);
    // A key listed twice is reported once, because its first hit erased the entry: keys 1, 1 give
    // back a single 1. Workers::take_failure relies on this to answer each request once.
    if (it == requests_.end() || it->second.worker != worker) continue;
    requests_.erase(it);
    dropped.push_back(key);
  }
  return dropped;
}

void RequestTable::record_outbound(const WorkerPtr& worker, Value& entry, bool keep_permission_ids) {
  std::lock_guard lock(mutex_);
  record_outbound_locked(worker, entry, keep_permission_ids);
}

// The caller must already hold mutex_, which is not recursive; route_outbound uses this to join
// its own step and the record under one lock. The entry is edited in place.
void RequestTable::record_outbound_locked(const WorkerPtr& worker, Value& entry, bool keep_permission_ids) {
  const Value* method_value = entry.find("method");
  const std::string* method = method_value ? method_value->if_string() : nullptr;
  if (!method) return;
  if (*method == "$/cancel_request") {
    const Value* request_id = param(entry, "requestId");
    if (!request_id) return;
    // The map is keyed by caller-side id while the cancellation names the agent's own, so the
    // callbacks are searched one by one. Without a match the frame goes on unchanged.
    for (const auto& [key, cb] : callbacks_) {
      if (cb.worker == worker && cb.agent_id == *request_id) {
        // The key is id text, so it is parsed back to give requestId a JSON value again and not a
        // string holding that text.
        if (auto parsed = base::json::parse(key)) entry.as_object()["params"].as_object().set("requestId", *parsed);
        return;
      }
    }
    return;
  }
  const Value* id = entry.find("id");
  if (!id) return;
  // Copied before the id may be replaced below; Workers::callback_target puts it back into the
  // caller's answer.
  Value agent_id = *id;
  if (*method != "session/request_permission" || !keep_permission_ids) {
    entry.as_object().set("id", "native-callback:" + base::uuid::Uuid::v4().to_string());
  }
  auto work = worker->slot()->work();
  if (!work) return;
  // Read after the rewrite, so the key is the id callers will see and send back.
  auto key = id_key(entry.find("id"));
  if (!key) return;
  callbacks_.insert_or_assign(*key, Callback{worker, std::move(agent_id), std::move(*work)});
}

// An answer consumes the callback, so a second answer with the same id finds nothing.
std::optional<Callback> RequestTable::take_callback(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = callbacks_.find(key);
  if (it == callbacks_.end()) return std::nullopt;
  std::optional<Callback> cb = std::move(it->second);
  callbacks_.erase(it);
  return cb;
}

void RequestTable::forget_callback(const std::string& key, const WorkerPtr& worker) {
  std::lock_guard lock(mutex_);
  auto it = callbacks_.find(key);
  if (it != callbacks_.end() && it->second.worker == worker) callbacks_.erase(it);
}

WorkerPtr RequestTable::callback_owner(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = callbacks_.find(key);
  return it == callbacks_.end() ? nullptr : it->second.worker;
}

void RequestTable::add_waiter(const std::string& key, RoomWaiter waiter) {
  std::lock_guard lock(mutex_);
  // A second waiter under the same key replaces the first, whose reply sender is destroyed with
  // it.
  waiters_.insert_or_assign(key, std::move(waiter));
}

void RequestTable::forget_waiter(const std::string& key) {
  std::lock_guard lock(mutex_);
  waiters_.erase(key);
}

std::vector<std::string> RequestTable::end_worker(const WorkerPtr& worker, const std::string& message) {
  std::vector<std::string> unanswered;
  std::lock_guard lock(mutex_);
  std::erase_if(callbacks_, [&](const auto& kv) { return kv.second.worker == worker; });
  std::set<std::string> waited;
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (it->second.worker != worker) {
      ++it;
      continue;
    }
    // The key is noted before the erase, and this loop must run before the one over requests,
    // which needs the set to leave out what a waiter was already told.
    waited.insert(it->first);
    (void)it->second.reply.send(base::fail(message));
    it = waiters_.erase(it);
  }
  for (auto it = requests_.begin(); it != requests_.end();) {
    if (it->second.worker != worker) {
      ++it;
      continue;
    }
    // With open requests 1 (initialize), 2 (session/prompt) and 3 (which had a waiter), all three
    // are dropped but only 2 is returned.
    if (it->second.method != "initialize" && !waited.contains(it->first)) unanswered.push_back(it->first);
    it = requests_.erase(it);
  }
  return unanswered;
}

std::size_t RequestTable::size() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t RequestTable::remote_size() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& [key, request] : requests_) count += request.local ? 0 : 1;
  return count;
}

std::size_t RequestTable::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_.size();
}

std::map<const Worker*, std::uint64_t> RequestTable::outstanding() const {
  std::map<const Worker*, std::uint64_t> out;
  std::lock_guard lock(mutex_);
  // A worker without open requests is absent from the map, not present with zero. The raw pointers
  // own nothing and do not keep a worker alive.
  for (const auto& [key, request] : requests_) ++out[request.worker.get()];
  return out;
}

}  // namespace bridge::pool
