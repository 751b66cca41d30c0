#pragma once
// The routing tables of the in-process ACP hub: which local caller owns a request, a callback or a
// session, what the remote caller (the backend) is driving, and which chat turn may receive
// attachments for a session.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/permission/broker.hpp"

namespace bridge::local {

// A frame text for a caller connection; nullopt is the close marker.
using ReplySender = base::async::mpsc::Sender<std::optional<std::string>>;
using ReplyReceiver = base::async::mpsc::Receiver<std::optional<std::string>>;

inline constexpr std::size_t kMaxLocalRequests = 1024;
inline constexpr std::size_t kMaxCallbacks = 1024;
inline constexpr std::size_t kReplyQueue = 256;

struct SessionIdentity {
  std::string source;
  std::string external_url;
  friend bool operator==(const SessionIdentity&, const SessionIdentity&) = default;
};

// Which worker produced a frame: its ordinal and its native session, when bound. Keys the remote
// tables so that one worker's answer never clears another worker's entry with the same id text.
struct Origin {
  std::uint64_t worker = 0;
  std::optional<std::string> native;
};

// The outgoing-file interface of a chat turn that can receive the agent's files. The hub only
// stores references and compares them; the attachment service calls the operations. The defaults
// belong to a turn that takes no files.
class AttachmentTurn : public std::enable_shared_from_this<AttachmentTurn> {
 public:
  virtual ~AttachmentTurn() = default;
  // "mirel", "slack" or "telegram".
  virtual std::string_view source() const { return {}; }
  // Success only for the native session the turn is bound to; the error is the agent's text.
  virtual base::Result<void> validate_binding(std::string_view native) const;
  // Posts the file into the turn's conversation; the receipt object, or the error for the agent.
  virtual boost::asio::awaitable<base::Result<base::json::Value>> publish(std::string name, std::string mime,
                                                                          std::string bytes);
};

class LocalRouting;

class AttachmentGuard {
 public:
  AttachmentGuard(std::string key, std::shared_ptr<LocalRouting> routing, std::shared_ptr<AttachmentTurn> turn)
      : key_(std::move(key)), routing_(std::move(routing)), turn_(std::move(turn)) {}
  AttachmentGuard(AttachmentGuard&&) = default;
  AttachmentGuard& operator=(AttachmentGuard&&) = delete;
  AttachmentGuard(const AttachmentGuard&) = delete;
  ~AttachmentGuard();

 private:
  std::string key_;
  std::shared_ptr<LocalRouting> routing_;
  std::shared_ptr<AttachmentTurn> turn_;
};

class LocalRouting : public std::enable_shared_from_this<LocalRouting> {
 public:
  struct Pending {
    std::optional<std::string> session;
    std::optional<SessionIdentity> identity;
    base::json::Value caller_id;
    mutable std::optional<ReplySender> reply;
    std::uint64_t queue = 0;  // owner number of the connection whose queue `reply` is
    std::optional<base::async::watch::Sender<bool>> submitted;
    std::uint64_t connection = 0;
    bool superseded = false;
    std::optional<std::uint64_t> worker;  // for callbacks: the worker that asked
  };

  LocalRouting() : permissions_(permission::Permissions::create()) {}

  const std::shared_ptr<permission::Permissions>& permissions() const { return permissions_; }

  // The weak link to the worker pool, replaced by each pool built with this routing; it never
  // keeps the pool alive. Typed by the caller, since the pool sits above the hub.
  void set_pool(std::weak_ptr<void> pool) {
    std::lock_guard lock(pool_mutex_);
    pool_ = std::move(pool);
  }
  template <class T>
  std::shared_ptr<T> pool() const {
    std::lock_guard lock(pool_mutex_);
    return std::static_pointer_cast<T>(pool_.lock());
  }

  // Agent output: delivers what belongs to local callers; true when the (reduced) value must still
  // go to the backend.
  base::Result<bool> child_value(base::json::Value& value, const Origin* origin = nullptr);
  // A frame the link built for a local caller: none when consumed, else the text to send on.
  base::Result<std::optional<std::string>> child_frame(std::string_view text);
  std::optional<std::uint64_t> request_owner(const base::json::Value& id) const;
  std::optional<std::uint64_t> permission_owner(const base::json::Value& frame) const;
  std::optional<SessionIdentity> session_identity(const base::json::Value& id) const;
  void submitted(const base::json::Value& frame);
  // Hub bookkeeping of one backend caller frame, filtering it in place: records its prompt and load
  // turns, and keeps a caller answer only when the hub forwarded that callback id to the backend
  // (using the id up). False when nothing of the frame is left.
  bool remote_frame(base::json::Value& frame);

  // A failed worker's outstanding remote turns and callbacks will never be answered.
  void forget_worker(const Origin& origin);
  // The socket era ended: the callbacks it was shown will never be answered by it.
  void end_remote_era();

  // Attachment destinations.
  static base::Result<AttachmentGuard> begin_attachment(std::shared_ptr<LocalRouting> routing, std::string key,
                                                        std::string session, std::shared_ptr<AttachmentTurn> turn);
  std::shared_ptr<AttachmentTurn> attachment_candidate(const std::string& key) const;
  std::shared_ptr<AttachmentTurn> attachment_registered(const std::string& session) const;
  bool attachment_eligible(const std::string& session) const;
  bool attachment_is_active(const std::shared_ptr<AttachmentTurn>& turn, const std::string& session) const;

  // Inspection for tests and the link's inventory.
  std::size_t outstanding_requests() const;
  std::size_t outstanding_callbacks() const;

 private:
  friend class AttachmentGuard;
  friend class Connection;
  struct RemoteCallback {
    std::optional<std::uint64_t> worker;
    std::uint64_t era = 0;
  };
  struct Routes {
    std::unordered_map<std::string, Pending> requests;
    std::set<std::pair<std::string, std::string>> remote_turns;  // (session, id text)
    std::unordered_map<std::string, Pending> callbacks;
    std::multimap<std::string, RemoteCallback> remote_callbacks;
  };
  struct Destination {
    std::string session;
    std::shared_ptr<AttachmentTurn> turn;
  };

  base::Result<bool> child_entry(base::json::Value& entry, const Origin* origin);
  bool remote_turn_on(const Routes& routes, const std::string& session) const;
  void release_attachment(const std::string& key, const std::shared_ptr<AttachmentTurn>& turn);

  std::shared_ptr<permission::Permissions> permissions_;
  mutable std::mutex pool_mutex_;
  std::weak_ptr<void> pool_;
  mutable std::mutex routes_mutex_;
  Routes routes_;
  std::uint64_t era_ = 0;
  mutable std::mutex attachments_mutex_;
  std::unordered_map<std::string, Destination> attachments_;
};

// {"type":"sessionAllocate","id":…,"source":…,"params":…[,"external_url":…]}
base::json::Value session_allocation(base::json::Value id, const std::string& source,
                                     const std::optional<std::string>& external_url, base::json::Value params);

// Compact JSON text of a JSON-RPC id of any kind.
std::string id_text(const base::json::Value& id);

}  // namespace bridge::local
