// The pool's record of backend sessions: set-ups, attached connections, confirmed native bindings
// and fingerprints, under the registry's own lock.

#include "bridge/pool/session_registry.hpp"

namespace bridge::pool {

// Four tables under one mutex follow a backend session from its set-up to its digest. A set-up
// record is added under the id text of the request it authorises and taken once by that request;
// its connection is stored separately and outlives the record. Requests then open and close
// entries in the session's fingerprint, which agent updates also feed. Set-ups and connections end
// with an era, while bindings and fingerprints are kept. Results are returned by value, so a
// caller holds nothing that points into the tables.
base::Result<void> SessionRegistry::add_setup(const std::string& key, SessionSetup record) {
  std::lock_guard lock(mutex_);
  if (setups_.contains(key)) return base::fail("duplicate setup context");
  if (record.connection_id) connections_.emplace(*record.connection_id, record.session_id);
  setups_.emplace(key, std::move(record));
  return {};
}

// Lookup and removal share one lock, so of two callers with the same key only one gets the record.
std::optional<SessionSetup> SessionRegistry::take_setup(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = setups_.find(key);
  if (it == setups_.end()) return std::nullopt;
  // Moved out first, because the erase destroys the stored record.
  std::optional<SessionSetup> record = std::move(it->second);
  setups_.erase(it);
  return record;
}

void SessionRegistry::discard_setup(const std::string& key) {
  std::lock_guard lock(mutex_);
  setups_.erase(key);
}

std::optional<std::string> SessionRegistry::setup_session(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = setups_.find(key);
  if (it == setups_.end()) return std::nullopt;
  return it->second.session_key();
}

void SessionRegistry::discard_setups(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  for (const std::string& key : keys) setups_.erase(key);
}

void SessionRegistry::detach_connection(const base::uuid::Uuid& connection, const base::uuid::Uuid& session) {
  std::lock_guard lock(mutex_);
  // Removes this exact pair only; the same connection attached to another session stays.
  connections_.erase({connection, session});
}

std::vector<base::uuid::Uuid> SessionRegistry::take_connections(const std::string& session) {
  std::vector<base::uuid::Uuid> taken;
  std::lock_guard lock(mutex_);
  for (auto it = connections_.begin(); it != connections_.end();) {
    // The set is ordered by connection first, so finding a session means walking all of it. The
    // comparison is on text, so the argument must be in the form to_string gives, as session_key
    // does.
    if (it->second.to_string() == session) {
      taken.push_back(it->first);
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

std::pair<std::size_t, std::size_t> SessionRegistry::clear_era() {
  std::lock_guard lock(mutex_);
  // The sizes are read before the tables are emptied.
  std::pair<std::size_t, std::size_t> cleared{setups_.size(), connections_.size()};
  setups_.clear();
  connections_.clear();
  return cleared;
}

std::optional<NativeBinding> SessionRegistry::binding(const std::string& native) const {
  std::lock_guard lock(mutex_);
  auto it = native_bindings_.find(native);
  if (it == native_bindings_.end()) return std::nullopt;
  return it->second;
}

void SessionRegistry::bind(const std::string& native, NativeBinding binding) {
  std::lock_guard lock(mutex_);
  // A later confirmation for the same native session replaces the earlier binding.
  native_bindings_[native] = std::move(binding);
}

void SessionRegistry::begin(const std::string& session, const std::string& key, std::string_view method) {
  std::lock_guard lock(mutex_);
  // The first request of a session creates its fingerprint here.
  fingerprints_[session].begin(key, method);
}

void SessionRegistry::complete(const std::string& session, const std::string& key, bool success) {
  std::lock_guard lock(mutex_);
  fingerprints_[session].complete(key, success);
}

void SessionRegistry::abandon(const std::string& session, const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = fingerprints_.find(session);
  // Looked up with find so that a failure does not create a fingerprint for a session that has
  // none.
  if (it == fingerprints_.end()) return;
  // False closes each request as unsuccessful.
  for (const std::string& key : keys) it->second.complete(key, false);
}

void SessionRegistry::observe(const std::string& session, const base::json::Value& update,
                              const std::optional<std::string>& native) {
  std::lock_guard lock(mutex_);
  fingerprints_[session].observe(update, native);
}

bool SessionRegistry::reads_update(const std::string& session, const std::optional<std::string_view>& update_session,
                                   const std::optional<std::string>& native) {
  std::lock_guard lock(mutex_);
  // The entry is made as observe makes it.
  const fingerprint::SessionState& state = fingerprints_[session];
  // Without a known native session there is nothing to compare with, so the update has to be read.
  if (!native) return true;
  // With native session n1, an update that names n2, or that names no session as a string, is
  // skipped, and so is each update once the state is overlapped.
  if (!update_session || *update_session != *native || state.overlapped()) return false;
  // A matching update counts while a turn is open or after something was committed; before that it
  // can be skipped.
  return state.turn_open() || state.committed();
}

void SessionRegistry::reset_after_failure(const std::string& session) {
  std::lock_guard lock(mutex_);
  // A session without a fingerprint stays without one.
  if (auto it = fingerprints_.find(session); it != fingerprints_.end()) it->second.reset_after_failure();
}

std::optional<std::string> SessionRegistry::digest(const std::string& session) const {
  std::lock_guard lock(mutex_);
  auto it = fingerprints_.find(session);
  // No fingerprint gives no digest; asking does not create an entry, unlike begin and observe.
  if (it == fingerprints_.end()) return std::nullopt;
  return it->second.digest();
}

std::size_t SessionRegistry::setups() const {
  std::lock_guard lock(mutex_);
  return setups_.size();
}

std::size_t SessionRegistry::connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

}  // namespace bridge::pool
