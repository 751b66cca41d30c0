#pragma once
// The pool of agent children bound one per backend session: spawning, routing of caller entries
// to workers, completion of their answers, and the end of a worker.
//
// Each worker carries its own capability interposer, made at spawn: caller frames are written
// through it by the link, and the worker's reader runs the agent's output through it. What the
// pool records besides its workers sits in two tables of its own: the session registry (set-ups,
// connections, native bindings, fingerprints) and the request table (routed requests, callbacks,
// room waiters). Product calls and the era's queue are the backend link's (BackendLink, which
// bridge/backend installs). Room conversations keep their tables in the pool state (bridge/rooms
// drives them).
//
// What a worker is to the pool is in worker.hpp; where a caller's frame goes is answered in one
// call (caller_route, caller_route.hpp).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/task_set.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "base/process/process.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"
#include "bridge/fingerprint/fingerprint.hpp"
#include "bridge/local/routing.hpp"
#include "bridge/permission/broker.hpp"
#include "bridge/pool/backend_link.hpp"
#include "bridge/pool/caller_route.hpp"
#include "bridge/pool/capacity.hpp"
#include "bridge/pool/launch.hpp"
#include "bridge/pool/request_table.hpp"
#include "bridge/pool/rooms.hpp"
#include "bridge/pool/session_registry.hpp"
#include "bridge/pool/worker.hpp"
#include "bridge/room_gate/gate.hpp"

namespace bridge::pool {

// Threads: the io thread's tasks (the era reader, every worker's three tasks, local callers, room
// turns) call it; a test runtime may run them on several threads, hence the locks. Each of the
// pool's own state lock, the session registry's and the request table's guards its own maps and is
// taken alone: a path that needs two takes one, lets it go, then takes the next, and none is held
// across a wait, so no order between them exists to be broken. A worker's own lock may be taken
// while the pool's is held (never the other way round) and the broker's inside the request table's.
class Workers : public std::enable_shared_from_this<Workers> {
 public:
  static base::Result<std::shared_ptr<Workers>> create(boost::asio::any_io_executor executor,
                                                       const base::process::Command& command, OutputSender output,
                                                       Settings settings, Durations durations = {},
                                                       std::shared_ptr<local::LocalRouting> local = nullptr,
                                                       std::shared_ptr<capabilities::Attachments> attachments = nullptr);
  // Reads the settings from the process environment first.
  static base::Result<std::shared_ptr<Workers>> from_env(boost::asio::any_io_executor executor,
                                                         const base::process::Command& command, OutputSender output,
                                                         Durations durations = {});
  ~Workers();

  Capacity& capacity() { return *capacity_; }
  const std::shared_ptr<Capacity>& shared_capacity() const { return capacity_; }
  const process::Template& launch_template() const { return template_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const Durations& durations() const { return durations_; }
  // The hub's routing when local callers share this pool; null otherwise.
  const std::shared_ptr<local::LocalRouting>& local_routing() const { return local_; }

  // The session registry (set-ups, connections, native bindings, fingerprints) and the table of
  // open requests, callbacks and room waiters.
  SessionRegistry& sessions() { return sessions_; }
  const SessionRegistry& sessions() const { return sessions_; }
  RequestTable& requests() { return requests_; }
  const RequestTable& requests() const { return requests_; }

  // --- set-up records and binding
  base::Result<void> record_setup(const base::json::Value& value, bool remote);
  base::Result<void> receive_setup(const base::json::Value& envelope) { return record_setup(envelope, true); }
  void discard_setup(const base::json::Value& entry);
  boost::asio::awaitable<base::Result<WorkerPtr>> setup(SessionSetup record);
  base::Result<void> receive_detached(const base::json::Value& envelope);
  void release_local_setup(std::uint64_t connection);
  // Error answers for the requests of `frame` registered on `worker` that never reached it.
  std::optional<base::json::Value> take_failure(const WorkerPtr& worker, const base::json::Value& frame,
                                                const std::string& message);

  // --- routing
  // Where a backend caller's frame goes (`text` as received, `frame` its validated value):
  // callback answers and cancellations at once to their worker, the rest to the worker routing
  // chooses, refused entries answered by the host; with `at_capacity` (the era's pending set is
  // full) requests are refused and notifications dropped.
  boost::asio::awaitable<CallerRoute> caller_route(std::string text, base::json::Value frame, bool at_capacity);
  boost::asio::awaitable<base::Result<WorkerPtr>> select(const base::json::Value& entry, bool remote);
  boost::asio::awaitable<base::Result<WorkerPtr>> route(const base::json::Value& entry, bool remote);
  base::Result<void> check_batch(const base::json::Value& frame);
  void register_request(const WorkerPtr& worker, const base::json::Value& entry, bool local);
  WorkerPtr callback_target(base::json::Value& entry);
  void note_outbound_request(const WorkerPtr& worker, base::json::Value& entry);
  UnsentRequests unsent(const WorkerPtr& worker, const base::json::Value& frame);

  // --- completion and failure
  boost::asio::awaitable<bool> complete_request(const WorkerPtr& worker, base::json::Value& message);
  boost::asio::awaitable<bool> note_response(const WorkerPtr& worker, base::json::Value& frame);
  boost::asio::awaitable<void> fail_keyed_worker(WorkerPtr worker, const char* cause);
  boost::asio::awaitable<base::Result<void>> detach(std::string_view session_id);

  // --- the backend link: product calls and the current socket era's queue. NoBackend (no era,
  // ever) until the link installs itself, which it does before the pool is shared.
  void link_backend(std::shared_ptr<BackendLink> link) { backend_ = std::move(link); }
  BackendLink& backend() const { return *backend_; }
  const std::shared_ptr<BackendLink>& backend_link() const { return backend_; }

  // --- room conversations: the pool's admission gate (none when admission is off) and its room
  // tables, under the state lock for `f` alone (which must not wait).
  const std::shared_ptr<room_gate::Gate>& gate() const { return gate_; }
  template <class F>
  auto with_rooms(F&& f) {
    std::lock_guard lock(state_mutex_);
    return f(state_.rooms);
  }
  std::string room_agent_id(const std::string& session) const;
  // Hands a `session/update` of a native session a room turn is prompting to that turn.
  void note_room_update(const base::json::Value& frame);
  // The worker bound to this backend session, live or not.
  WorkerPtr bound_worker(const std::string& session) const;

  // The shared attachment service every worker's interposer gets a share of.
  const std::shared_ptr<capabilities::Attachments>& attachments() const { return attachments_; }

  // --- queries
  WorkerPtr by_native(const std::string& native) const;
  // A unit of work on the live worker still bound to this local native session (a chat turn keeps
  // it while it may publish attachments): the worker's setup hold when it has one, else a new unit.
  std::optional<Work> hold_local_attachment(const std::string& native);
  std::vector<WorkerPtr> live_workers() const;

  // Logs the inventory and aborts every worker task; the children's process groups are killed.
  void shutdown();

 private:
  // The pool's own state: which worker serves each backend session and each native session, and
  // the room tables. Its lock comes first when a path takes it with the session registry's or the
  // request table's (none does today: each is taken alone, in turn).
  struct State {
    std::unordered_map<std::string, WorkerPtr> workers;
    std::unordered_map<std::string, WorkerPtr> native_workers;
    RoomTables rooms;
  };

  Workers(boost::asio::any_io_executor executor, process::Template tmpl, OutputSender output, Settings settings,
          Durations durations, std::shared_ptr<local::LocalRouting> local,
          std::shared_ptr<capabilities::Attachments> attachments);
  // The broker that governs a worker's output: the hub's with a local hub, else the worker's own.
  const std::shared_ptr<permission::Permissions>& output_broker(const WorkerPtr& worker) const;
  // Held-back replay of one forwarded member (a `session/update` of a session whose history the
  // agent is replaying); false when the member must be dropped. Adds the delivery flag of the
  // oldest pending load at `position`.
  bool hold_back_replay(const WorkerPtr& worker, base::json::Value& member, std::size_t position,
                        std::vector<std::pair<std::size_t, std::vector<DeliveryFlag>>>& flags, bool& changed);
  // Whether delivering a notification kept as text must read it into a document: the session
  // fingerprint, a room turn or a replayed history acts on it.
  bool reads_notification(const WorkerPtr& worker, const AgentFrame& frame);
  local::Origin origin_of(const WorkerPtr& worker) const { return local::Origin{worker->ordinal(), worker->native()}; }
  base::Result<WorkerPtr> spawn_worker(const SessionSetup& setup, std::shared_ptr<Slot> slot, Work work);
  boost::asio::awaitable<void> bind_setup(const WorkerPtr& worker, const Request& request, base::json::Value& message);
  void bind_room_session(const WorkerPtr& worker, base::json::Value& message);
  static boost::asio::awaitable<void> warm_gate(std::shared_ptr<room_gate::Gate> gate);
  void observe_session(const WorkerPtr& worker, const base::json::Value& entry);
  void permission_written(const WorkerPtr& worker, const std::string& relay_id);
  // Permission routing of one agent member; false when the broker settled or absorbed it.
  bool route_permission(const WorkerPtr& worker, base::json::Value& member, bool batch);
  void drop_unsent(const WorkerPtr& worker, const std::vector<std::string>& ids);

  static boost::asio::awaitable<void> retire_loop(std::weak_ptr<Workers> pool, std::chrono::milliseconds period);
  static boost::asio::awaitable<void> writer_task(std::shared_ptr<Workers> pool, WorkerPtr worker,
                                                  base::process::Pipe pipe,
                                                  base::async::mpsc::Receiver<std::string> frames,
                                                  base::async::mpsc::Receiver<permission::Settlement> settlements,
                                                  base::async::oneshot::Sender<bool> closed);
  static boost::asio::awaitable<void> forwarder_task(std::weak_ptr<Workers> pool, WorkerPtr worker,
                                                    base::async::mpsc::Receiver<std::string> retired);
  static boost::asio::awaitable<void> reader_task(std::shared_ptr<Workers> pool, WorkerPtr worker,
                                                  base::process::Pipe pipe);
  // Passes one frame through routing and the interposer onto the output; false when the output
  // failed and the worker with it. `held`: the reader's own delivery, queued without waking the
  // era writer, which the reader wakes once its whole read is queued (one write per read).
  static boost::asio::awaitable<bool> deliver_frame(std::shared_ptr<Workers> pool, WorkerPtr worker,
                                                    AgentFrame frame, bool held = false);
  // Delivers `first`, then the frames held behind it, until none is left.
  static boost::asio::awaitable<void> drain_held(std::shared_ptr<Workers> pool, WorkerPtr worker, AgentFrame first);
  // Whether delivering `frame` waits for a product call: it answers a set-up the backend must
  // confirm.
  bool awaits_product_call(const WorkerPtr& worker, const base::json::Value& frame) const;
  static boost::asio::awaitable<void> exit_task(std::shared_ptr<Workers> pool, WorkerPtr worker,
                                                std::shared_ptr<base::process::Child> child,
                                                base::async::oneshot::Receiver<bool> stdin_closed);
  friend class UnsentRequests;

  boost::asio::any_io_executor executor_;
  process::Template template_;
  std::shared_ptr<Capacity> capacity_;
  OutputSender output_;
  Durations durations_;
  std::shared_ptr<local::LocalRouting> local_;
  std::atomic<std::uint64_t> next_ordinal_{1};
  mutable std::mutex state_mutex_;
  State state_;
  SessionRegistry sessions_;
  RequestTable requests_;
  std::shared_ptr<capabilities::Attachments> attachments_;
  std::shared_ptr<BackendLink> backend_ = std::make_shared<NoBackend>();
  std::shared_ptr<room_gate::Gate> gate_;
  base::async::TaskSet tasks_;
  base::async::TaskSet background_;
};

}  // namespace bridge::pool
