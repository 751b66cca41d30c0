#pragma once
// The identity plugin's core: the ticket state and the dispatcher that runs every action under
// its one mutex, against one storage location.

#include <mutex>
#include <string>

#include "base/json/value.hpp"
#include "desktop/mirel_identity/action.hpp"
#include "desktop/mirel_identity/codes.hpp"
#include "desktop/mirel_identity/storage.hpp"

namespace desktop::mirel_identity {

class IdentityState {
 public:
  // Tickets and the poisoned mark; read by tests, changed only by dispatch.
  std::string current_context() const;
  std::string current_ticket() const;
  bool poisoned() const;

 private:
  friend Outcome<base::json::Value> dispatch(IdentityState&, const Outcome<Storage>&, const Action&);
  mutable std::mutex mutex_;
  std::string context_;
  std::string ticket_;
  // C++ has no poisoned mutex: an action that ended by an exception marks it here.
  bool poisoned_ = false;
};

// Runs one action; the reply value or an error code. A storage location that could not be
// resolved answers "local-state-unavailable" (after the poisoned check).
Outcome<base::json::Value> dispatch(IdentityState& state, const Outcome<Storage>& storage, const Action& action);
inline Outcome<base::json::Value> dispatch(IdentityState& state, const Storage& storage, const Action& action) {
  return dispatch(state, Outcome<Storage>(storage), action);
}

// Operations shared by the actions (exposed for tests).
Outcome<base::json::Value> status_record(const Storage& storage);
Outcome<relay::nostr::Keys> check_owner_key(const Storage& storage, const OwnerIdentity& owner);
// The owner attestation tag text of `agent` signed by `owner`, re-read; nothing on any failure.
Outcome<std::string> build_auth_tag(const relay::nostr::Keys& owner, const relay::nostr::PublicKey& agent);

}  // namespace desktop::mirel_identity
