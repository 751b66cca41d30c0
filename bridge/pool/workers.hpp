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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/task_set.hpp"
#include "base/error/error.hpp"
#include "base/json/scanner.hpp"
#include "base/json/value.hpp"
#include "base/process/process.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"
#include "bridge/fingerprint/fingerprint.hpp"
#include "bridge/local/routing.hpp"
#include "bridge/permission/broker.hpp"
#include "bridge/pool/backend_link.hpp"
#include "bridge/pool/capacity.hpp"
#include "bridge/pool/request_table.hpp"
#include "bridge/pool/rooms.hpp"
#include "bridge/pool/session_registry.hpp"
#include "bridge/room_gate/gate.hpp"

namespace bridge::pool {

// Every time-out and interval of the pool, so tests can shrink them.
struct Durations {
  std::chrono::milliseconds retire_period{1000};
  std::chrono::milliseconds stdin_close_grace{5000};
  std::chrono::milliseconds exit_grace{5000};
  // How long a discovery child may take to answer one request before it is ended.
  std::chrono::milliseconds discovery_timeout{60'000};

  // The defaults, changed by VRELL_ACP_TEST_DURATIONS ("discovery_timeout=300,exit_grace=100",
  // milliseconds), a knob for tests only. Unknown names and bad numbers are ignored.
  static Durations from_env();
  static Durations parse(std::string_view text);
};

namespace process {

// How a worker is launched, made once per pool from the agent command.
struct Template {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> cwd;

  static base::Result<Template> from_command(const base::process::Command& command);
  // The command with VRELL_SESSION_ID set to `session`, or removed when there is none.
  base::process::Command command(const std::optional<std::string>& session) const;
};

}  // namespace process

// A socket era's liveness flag: true from the era start to its end. It is also the handle the link
// binds to a worker's pending `session/load` calls (PodCapabilities::bind_replay_delivery): the
// interposer keeps it type-erased and the reader turns it back into a flag.
using DeliveryFlag = std::shared_ptr<std::atomic<bool>>;

// One item toward the backend link: a complete frame, the positions whose delivery is decided only
// when the era writes it, and the broker that governs its permission requests.
struct ChildOutput {
  std::string text;
  std::vector<std::pair<std::size_t, std::vector<DeliveryFlag>>> delivery_flags;
  std::shared_ptr<permission::Permissions> broker;
  // False when the pool knows that no member is a permission request (session/request_permission),
  // so that the era writes the text without looking for one.
  bool may_ask = true;

  // A pool-made envelope: no flags and a fresh broker of its own.
  static ChildOutput from(std::string text);
  // The text to write now, or nothing when the whole frame is withheld: members whose flags are
  // all cleared are dropped from a batch; a single frame whose flag is cleared is withheld.
  std::optional<std::string> deliver() &&;
};

using OutputSender = base::async::mpsc::Sender<ChildOutput>;

// Id text: compact JSON of a number or string id; nothing for other ids.
std::optional<std::string> id_key(const base::json::Value* id);
// The id texts of the requests (`requests`) or of the answers in the frame `scanner` last read,
// found without a document.
std::vector<std::string> scanned_id_keys(const base::json::Scanner& scanner, bool requests);

// One checked frame of an agent's output on its way to the callers.
struct AgentFrame {
  std::string text;  // as read
  // The frame read into a document, after the interposer took the callbacks it serves; none for a
  // notification that may go on as read, which delivery reads only if the fingerprint, a room turn
  // or a replayed history still acts on it by then.
  std::optional<base::json::Value> value;
  std::vector<capabilities::AgentCallback> served;
  bool batch = false;
  bool rewritten = false;  // the interposer took callbacks out of a batch
  // For a notification kept as text: whether it is a session/update, and the session it names.
  bool update = false;
  std::optional<std::string> session;
};

class Workers;

class Worker {
 public:
  struct HoldAny {};
  struct HoldLocal {
    std::uint64_t connection = 0;
  };
  using SetupHold = std::variant<std::monostate, HoldAny, HoldLocal>;

  // A worker with no child behind it: all the pool's tables see of one (their tests build them).
  static std::shared_ptr<Worker> unspawned(std::string session_id, std::shared_ptr<Slot> slot);

  const std::string& session_id() const { return session_id_; }
  const base::json::Value& source() const { return source_; }
  const std::shared_ptr<Slot>& slot() const { return slot_; }
  std::uint64_t ordinal() const { return ordinal_; }
  bool live() const { return live_.load(); }
  std::optional<std::string> native() const;
  void set_native(std::string native);
  SetupHold setup_hold() const;
  pid_t pid() const { return pid_; }
  // The worker's own permission broker and its registration on it.
  const std::shared_ptr<permission::Permissions>& permissions() const { return permissions_; }
  std::uint64_t owner_number() const { return owner_number_; }

  // The worker's capability interposer (it holds the worker's permission broker).
  const std::shared_ptr<capabilities::PodCapabilities>& capabilities() const { return capabilities_; }
  // The caller-initialize contract: the `params` of the first initialize the worker was given.
  // Records `params` when none is recorded; false when the recorded contract's protocolVersion or
  // clientCapabilities differ from those of `params` (missing counts as null).
  bool adopt_initialize_contract(const base::json::Value& params);
  std::optional<base::json::Value> initialize_contract() const;
  // Whether an initialize exchange of this worker completed with a result (initialize_peer): from
  // then on its contract, the agent's recorded answer and the slot's negotiation no longer change.
  bool peer_negotiated() const { return peer_negotiated_.load(std::memory_order_acquire); }
  void mark_peer_negotiated() { peer_negotiated_.store(true, std::memory_order_release); }

  // Queues one frame for the child; "native worker retiring" once the slot retires.
  boost::asio::awaitable<base::Result<void>> write(std::string frame);

  // The ordering handle: wait on the previous receiver, write, then fire or drop the sender.
  std::pair<std::optional<base::async::oneshot::Receiver<bool>>, base::async::oneshot::Sender<bool>> sequence();

 private:
  friend class Workers;
  friend class UnsentRequests;
  Worker() = default;

  std::string session_id_;
  base::json::Value source_;
  std::shared_ptr<Slot> slot_;
  // The lasting handle of the stdin queue; the interposer only holds it weakly.
  std::shared_ptr<capabilities::ChildInput> stdin_;
  std::uint64_t ordinal_ = 0;
  pid_t pid_ = -1;
  std::atomic<bool> live_{true};
  std::atomic<bool> peer_negotiated_{false};
  std::shared_ptr<permission::Permissions> permissions_;
  std::shared_ptr<capabilities::PodCapabilities> capabilities_;
  std::optional<permission::Owner> owner_;
  std::uint64_t owner_number_ = 0;

  mutable std::mutex mutex_;  // the worker's own short sections
  std::optional<std::string> native_;
  std::optional<base::json::Value> negotiated_;  // the agent's initialize result
  SetupHold hold_;
  Work hold_work_;
  std::unordered_map<std::string, Work> answered_callbacks_;
  std::optional<base::async::oneshot::Receiver<bool>> sequence_;
  std::optional<base::json::Value> initialize_contract_;
  // Frames read while a product call of an earlier frame (a set-up's binding) is outstanding: the
  // reader goes on reading, and they reach the callers after it, in the order read.
  bool draining_ = false;
  bool output_failed_ = false;
  std::deque<AgentFrame> held_frames_;
};

using WorkerPtr = std::shared_ptr<Worker>;

// Requests of a caller frame about to be written to a worker; fails those still held when dropped.
class UnsentRequests {
 public:
  UnsentRequests(std::vector<std::string> ids, std::shared_ptr<Workers> pool, WorkerPtr worker)
      : ids_(std::move(ids)), pool_(std::move(pool)), worker_(std::move(worker)) {}
  UnsentRequests(UnsentRequests&&) = default;
  UnsentRequests& operator=(UnsentRequests&&) = delete;
  ~UnsentRequests();

  const std::vector<std::string>& ids() const { return ids_; }
  boost::asio::awaitable<base::Result<void>> write(std::string text);

 private:
  std::vector<std::string> ids_;
  std::shared_ptr<Workers> pool_;
  WorkerPtr worker_;
};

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
