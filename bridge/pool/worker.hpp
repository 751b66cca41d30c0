#pragma once
// One worker of the pool (an agent child bound to a backend session) as the pool's tables see it,
// the output items its reader hands the link, and the requests of a caller frame on their way to
// it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/error/error.hpp"
#include "base/json/scanner.hpp"
#include "base/json/value.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"
#include "bridge/permission/broker.hpp"
#include "bridge/pool/capacity.hpp"

namespace bridge::pool {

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

}  // namespace bridge::pool
