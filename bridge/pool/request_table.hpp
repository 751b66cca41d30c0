#pragma once
// The pool's table of open exchanges with its workers: caller requests routed to a worker and not
// answered yet, agent requests (callbacks) shown to callers and not answered yet, and the requests
// the room flow sent itself (room waiters), each keyed by its id text.
//
// Threads: the io thread's tasks (the era reader, the workers' readers and writers, local callers)
// touch it; a test runtime may run them on several threads, hence the lock. The lock is a leaf: it
// is never held across a wait, and nothing taken under it (a slot's work count, `keep` of
// `route_outbound`, the broker's own lock inside it) takes the pool's, the session registry's or
// the table's lock again, so it cannot be part of a cycle.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json/value.hpp"
#include "bridge/pool/capacity.hpp"
#include "bridge/pool/rooms.hpp"

namespace bridge::pool {

class Worker;
using WorkerPtr = std::shared_ptr<Worker>;

// A caller request routed to a worker.
struct Request {
  std::string key;
  std::string method;
  bool setup = false;                 // a set-up request
  std::optional<std::string> native;  // the native session it names, if any
  Work work;
  WorkerPtr worker;
  bool local = false;
};

// An agent request shown to callers under `key`; `agent_id` is the id the agent gave it.
struct Callback {
  WorkerPtr worker;
  base::json::Value agent_id;
  Work work;
};

class RequestTable {
 public:
  // --- requests
  // Registers `request` under its key; false (and nothing taken) when the key is taken.
  bool add(Request request);
  // The worker a request is routed to, if it is open.
  WorkerPtr owner(const std::string& key) const;
  // An open request of `worker` answered by this id: what deliver needs before completing it.
  struct Answering {
    bool prompt = false;  // a `session/prompt` of `worker`
    bool waited = false;  // the room flow waits for it
  };
  Answering answering(const std::string& key, const WorkerPtr& worker) const;
  // Whether the request of `worker` under `key` is a local caller's set-up without a native
  // session named: its answer is delivered only after the backend confirmed the binding.
  bool awaits_binding(const std::string& key, const WorkerPtr& worker) const;
  // Takes the open request of `worker` under `key`, with the room waiter of that id when there is
  // one; nothing when no such request is open.
  struct Completed {
    Request request;
    std::optional<RoomWaiter> waiter;
  };
  std::optional<Completed> complete(const std::string& key, const WorkerPtr& worker);
  // Drops the open requests of `worker` among `keys`; the keys it dropped.
  std::vector<std::string> drop(const WorkerPtr& worker, const std::vector<std::string>& keys);

  // --- callbacks
  // Records an agent frame on its way to callers: a request gets a caller-side id (a fresh
  // "native-callback:" id, except a permission request when `keep_permission_ids`) and becomes a
  // callback of `worker`; a `$/cancel_request` of an agent request gets that request's caller-side
  // id. Nothing for other frames, or when the worker's slot is retiring.
  void record_outbound(const WorkerPtr& worker, base::json::Value& entry, bool keep_permission_ids);
  // Runs `keep` under the table's lock and, when it returns true, records `member` as
  // `record_outbound` does, under the same lock: a settlement of the request `keep` registered
  // cannot then overtake its record.
  template <class Keep>
  bool route_outbound(const WorkerPtr& worker, base::json::Value& member, bool keep_permission_ids, Keep&& keep) {
    std::lock_guard lock(mutex_);
    const bool kept = keep();
    if (kept && member.find("method")) record_outbound_locked(worker, member, keep_permission_ids);
    return kept;
  }
  // Takes the callback a caller answered.
  std::optional<Callback> take_callback(const std::string& key);
  // Forgets the callback under `key` if it is `worker`'s (its answer was settled on the host).
  void forget_callback(const std::string& key, const WorkerPtr& worker);
  WorkerPtr callback_owner(const std::string& key) const;

  // --- room waiters
  void add_waiter(const std::string& key, RoomWaiter waiter);
  void forget_waiter(const std::string& key);

  // --- a worker's end: its callbacks are forgotten, its room waiters fail with `message`, and
  // its requests are dropped. The ids of the dropped requests that the caller must still be
  // answered (all but `initialize` and the ones a room waiter took).
  std::vector<std::string> end_worker(const WorkerPtr& worker, const std::string& message);

  // --- counts
  std::size_t size() const;
  std::size_t remote_size() const;
  std::size_t callbacks() const;
  std::map<const Worker*, std::uint64_t> outstanding() const;

 private:
  void record_outbound_locked(const WorkerPtr& worker, base::json::Value& entry, bool keep_permission_ids);

  mutable std::mutex mutex_;
  std::map<std::string, Request> requests_;
  std::unordered_map<std::string, Callback> callbacks_;
  std::unordered_map<std::string, RoomWaiter> waiters_;
};

}  // namespace bridge::pool
