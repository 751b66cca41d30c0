#pragma once
// The pool's record of backend sessions: set-up records waiting for their request, the backend
// connections attached to each session, the native bindings the backend confirmed for local
// callers, and each session's fingerprint.
//
// Threads: the io thread's tasks (the era reader, the workers' readers, local callers) touch it; a
// test runtime may run them on several threads, hence the lock. The lock is a leaf: never held
// across a wait, and nothing called under it takes another lock of the pool, so it cannot be part
// of a cycle.

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "base/uuid/uuid.hpp"
#include "bridge/fingerprint/fingerprint.hpp"

namespace bridge::pool {

struct SessionSetup {
  base::json::Value request_id;
  std::optional<base::uuid::Uuid> connection_id;
  base::uuid::Uuid session_id;
  std::optional<std::string> native_session_id;
  base::json::Value source;
  std::optional<std::string> session_mode;

  std::string session_key() const { return session_id.to_string(); }
};

// A native session a local caller may reach: the backend session it was bound to and its source.
struct NativeBinding {
  std::string session;
  base::json::Value source;
};

class SessionRegistry {
 public:
  // --- set-up records, by the id text of the request they authorise
  // Records `record` (and its connection); fails "duplicate setup context" when the key is taken.
  base::Result<void> add_setup(const std::string& key, SessionSetup record);
  std::optional<SessionSetup> take_setup(const std::string& key);
  void discard_setup(const std::string& key);
  // The backend session of the set-up record under `key`.
  std::optional<std::string> setup_session(const std::string& key) const;
  void discard_setups(const std::vector<std::string>& keys);

  // --- connections
  void detach_connection(const base::uuid::Uuid& connection, const base::uuid::Uuid& session);
  // Removes and returns the connections attached to `session`.
  std::vector<base::uuid::Uuid> take_connections(const std::string& session);

  // An era's end: its set-up records and connections are gone. How many of each were cleared.
  std::pair<std::size_t, std::size_t> clear_era();

  // --- native bindings confirmed for local callers
  std::optional<NativeBinding> binding(const std::string& native) const;
  void bind(const std::string& native, NativeBinding binding);

  // --- fingerprints, by backend session
  void begin(const std::string& session, const std::string& key, std::string_view method);
  // A request's answer; the session's fingerprint is made when it has none.
  void complete(const std::string& session, const std::string& key, bool success);
  // Requests that never reached the agent: failed, on a fingerprint the session already has.
  void abandon(const std::string& session, const std::vector<std::string>& keys);
  void observe(const std::string& session, const base::json::Value& update, const std::optional<std::string>& native);
  // Whether observe would read this update (the session it names, if a string): false when it
  // would leave the fingerprint as it is, so the update need not be read into a document.
  bool reads_update(const std::string& session, const std::optional<std::string_view>& update_session,
                    const std::optional<std::string>& native);
  void reset_after_failure(const std::string& session);
  std::optional<std::string> digest(const std::string& session) const;

  // --- counts
  std::size_t setups() const;
  std::size_t connections() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<base::uuid::Uuid, base::uuid::Uuid>> connections_;
  std::unordered_map<std::string, NativeBinding> native_bindings_;
  std::unordered_map<std::string, fingerprint::SessionState> fingerprints_;
  std::unordered_map<std::string, SessionSetup> setups_;
};

}  // namespace bridge::pool
