/*
 * Carries out decoded actions: it keeps one owner identity, binds agent keys to that owner and a
 * relay, and builds signed requests. dispatch holds the state's lock and calls run, which answers
 * identity and ticket actions directly and sends the binding actions through gate. Begin issues
 * the ticket those actions must repeat. The owner record, the binding of each scope and the
 * keychain secrets are written one after another, so the order of writes decides what a failed
 * action leaves behind.
 */
#include "desktop/mirel_identity/identity.hpp"

#include <optional>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/url/url.hpp"
#include "base/uuid/uuid.hpp"
#include "desktop/mirel_identity/relay_url.hpp"
#include "relay/mirel_sdk/nip_oa.hpp"
#include "relay/nostr/event.hpp"

namespace desktop::mirel_identity {

namespace json = base::json;
namespace enc = base::encode;
using relay::nostr::Keys;
using relay::nostr::PublicKey;

// Returns a copy made under the lock, so it stays valid when the context changes. dispatch holds
// the same lock for a whole action, so this call waits for a running one.
std::string IdentityState::current_context() const {
  std::lock_guard lock(mutex_);
  return context_;
}
std::string IdentityState::current_ticket() const {
  std::lock_guard lock(mutex_);
  return ticket_;
}
bool IdentityState::poisoned() const {
  std::lock_guard lock(mutex_);
  return poisoned_;
}

namespace {

// Wipes a secret text on every path out of a scope.
struct Wiped {
  std::string text;
  explicit Wiped(std::string t) : text(std::move(t)) {}
  // Deleting the copy also keeps the compiler from adding a move, so the object cannot leave the
  // scope that wipes it.
  Wiped(const Wiped&) = delete;
  ~Wiped() { enc::secure_wipe(text); }
};

// Named after the record id, not the public key: an import after a removal gets a new id and so a
// new account.
std::string owner_account(const OwnerIdentity& owner) { return "owner/" + owner.id; }
std::string agent_account(std::string_view scope) { return "agent/" + std::string(scope); }

// The fields handed out for a binding; its auth tag and events are not among them.
json::Value agent_record(const Binding& b) {
  return json::Object{{"owner_public_key", b.owner.public_key}, {"relay", b.relay},
                      {"pending", b.pending},                   {"desired_enabled", b.desired_enabled},
                      {"original", b.original},                 {"applied", b.applied}};
}

// The gate of the binding actions: the current ticket, then the scope's form.
Outcome<void> gate(std::string_view current_ticket, const Action& a) {
  // The empty check matters after Remove or Invalidate: the current ticket is then empty, and an
  // action with an empty ticket would otherwise match it.
  if (a.ticket.empty() || a.ticket != current_ticket) return failure(code::kAccountChanged);
  return require_hex_key(a.scope);
}

// A failed load keeps its own code; a load that succeeds but finds nothing becomes
// missing-binding.
Outcome<LocalState> require_binding(const Storage& storage, std::string_view scope) {
  auto local = load_local_state(storage, scope);
  if (!local) return failure(local.error());
  if (!*local) return failure(code::kMissingBinding);
  return std::move(**local);
}

// --- owner identity

Outcome<json::Value> import_key(const Storage& storage, const Action& a) {
  const std::string_view text = base::text::trim(a.nsec);
  if (!text.starts_with("nsec1")) return failure(code::kInvalidKey);
  auto keys = parse_secret_key(text);
  if (!keys) return failure(keys.error());
  auto document = load_document(storage);
  if (!document) return failure(document.error());
  const std::string public_key = keys->public_key().to_hex();
  OwnerIdentity record;
  if (document->identity) {
    // Importing the same key again keeps the record id, so its keychain entry is rewritten under
    // the same name. A different key, or a record marked deleting, is refused until a remove has
    // completed.
    if (document->identity->public_key != public_key || document->identity->deleting)
      return failure(code::kRemoveConnectionBeforeReplacement);
    record = *document->identity;
  } else {
    record = OwnerIdentity{base::uuid::Uuid::v4().to_string(), public_key, false};
  }
  document->identity = record;
  // Written before the secret. If the keychain write then fails, importing the same key again
  // completes the pair; the reverse order could leave a secret under an id that no document
  // records.
  if (auto r = write_document(storage, *document); !r) return failure(r.error());
  Wiped hex(secret_key_hex(*keys));
  if (auto r = write_keychain_secret(storage, owner_account(record), hex.text); !r) return failure(r.error());
  return status_record(storage);
}

Outcome<json::Value> remove_identity(const Storage& storage) {
  auto document = load_document(storage);
  if (!document) return failure(document.error());
  if (!document->identity) return status_record(storage);
  // Saved before the secret is deleted. If a later step fails, check_owner_key answers
  // delete-pending and another remove can start again from the recorded id.
  document->identity->deleting = true;
  if (auto r = write_document(storage, *document); !r) return failure(r.error());
  // A secret that is already gone counts as deleted, so a removal that stopped after this step can
  // be repeated to its end.
  if (auto r = delete_keychain_secret(storage, owner_account(*document->identity)); !r && r.error() != code::kMissingKey)
    return failure(r.error());
  document->identity.reset();
  if (auto r = write_document(storage, *document); !r) return failure(r.error());
  return status_record(storage);
}

// --- bindings

Outcome<json::Value> agent(const Storage& storage, const Action& a) {
  auto local = load_local_state(storage, a.scope);
  if (!local) return failure(local.error());
  // No binding is an ordinary answer here, given as null, unlike in the actions that use
  // require_binding.
  if (!*local) return json::Value();
  return agent_record((*local)->binding);
}

Outcome<json::Value> applied(const Storage& storage, const Action& a) {
  auto local = require_binding(storage, a.scope);
  if (!local) return failure(local.error());
  const json::Value* relay = a.launch.find("env");
  relay = relay ? relay->find("MIREL_RELAY_URL") : nullptr;
  // The launch record must carry the binding's relay character for character; an absent or
  // non-string entry is refused the same way, before applied is changed.
  if (relay == nullptr || !relay->is_string() || *relay->if_string() != local->binding.relay)
    return failure(code::kAgentRelayMismatch);
  local->binding.applied = a.launch;
  if (auto r = store_binding(storage, a.scope, local->keys, local->binding); !r) return failure(r.error());
  return json::Value();
}

// Disabling passes false, which sets pending to true and desired_enabled to false. Finish passes
// no value, which sets pending to false and leaves desired_enabled as it was.
Outcome<json::Value> set_flags(const Storage& storage, const Action& a, std::optional<bool> desired) {
  auto local = require_binding(storage, a.scope);
  if (!local) return failure(local.error());
  local->binding.pending = desired.has_value();
  if (desired) local->binding.desired_enabled = *desired;
  if (auto r = store_binding(storage, a.scope, local->keys, local->binding); !r) return failure(r.error());
  return json::Value();
}

Outcome<json::Value> request(const Storage& storage, const Action& a) {
  auto local = require_binding(storage, a.scope);
  if (!local) return failure(local.error());
  auto document = load_document(storage);
  if (!document) return failure(document.error());
  if (!document->identity) return failure(code::kNotConfigured);
  // The owner identity can be removed and another imported after a binding was made; such a
  // binding cannot be used with the new owner.
  if (document->identity->public_key != local->binding.owner.public_key) return failure(code::kAgentConnectionMismatch);
  auto relay = validate_relay_url(a.relay);
  if (!relay) return failure(relay.error());
  if (*relay != local->binding.relay) return failure(code::kAgentConnectionMismatch);
  auto owner = check_owner_key(storage, *document->identity);
  if (!owner) return failure(owner.error());
  // The index comes from the caller. A binding made by prepare holds three events, so 0 to 2 pass
  // and 3 is refused.
  if (a.index >= local->binding.events.size()) return failure(code::kInvalidOperation);
  const auto& event = local->binding.events[a.index];
  // The author of the event also signs the authorization. In a binding made by prepare, event 1 is
  // the owner's and gets a null delegation; events 0 and 2 are the agent's and go out with the
  // auth tag.
  const bool by_owner = event.pubkey == owner->public_key();
  const Keys& signer = by_owner ? *owner : local->keys;
  std::string body = relay::nostr::event_to_json_text(event);
  const std::string url = "https://" + local->binding.relay.substr(std::string_view("wss://").size()) + "/events";
  if (!base::url::Url::parse(url)) return failure(code::kInvalidRelay);
  relay::nostr::EventTemplate auth;
  auth.kind = 27235;
  // Ties the authorization to this url, method and body hash, so the body must be sent byte for
  // byte as returned. The nonce sets apart two authorizations for the same event.
  auth.tags = {{"u", url},
               {"method", "POST"},
               {"payload", enc::hex_encode(enc::sha256(body))},
               {"nonce", base::uuid::Uuid::v4().to_string()}};
  auto signed_auth = relay::nostr::sign_event(std::move(auth), signer);
  if (!signed_auth) return failure(code::kSigningFailed);
  const std::string auth_json = relay::nostr::event_to_json_text(*signed_auth);
  return json::Object{{"url", url},
                      {"body", std::move(body)},
                      {"event_id", event.id_hex()},
                      {"authorization", "Nostr " + enc::base64_encode(enc::as_bytes(auth_json))},
                      {"delegation", by_owner ? json::Value() : json::Value(local->binding.auth_tag)}};
}

Outcome<relay::nostr::Event> sign(relay::nostr::EventTemplate t, const Keys& keys) {
  auto e = relay::nostr::sign_event(std::move(t), keys);
  if (!e) return failure(code::kSigningFailed);
  return std::move(*e);
}

// Creates the binding of a scope or reopens an existing one, then returns what the agent is
// launched with. The relay, name, owner key and local state are checked before the first write
// made here.
Outcome<json::Value> prepare(const Storage& storage, const Action& a) {
  if (auto r = require_hex_key(a.scope); !r) return failure(r.error());
  auto relay = validate_relay_url(a.relay);
  if (!relay) return failure(relay.error());
  // The size is counted in bytes, so a name with non-ASCII letters reaches the limit of 128 with
  // fewer characters.
  if (a.name.empty() || a.name.size() > 128) return failure(code::kInvalidAgentName);
  auto document = load_document(storage);
  if (!document) return failure(document.error());
  if (!document->identity) return failure(code::kNotConfigured);
  auto owner = check_owner_key(storage, *document->identity);
  if (!owner) return failure(owner.error());
  auto local = load_local_state(storage, a.scope);
  if (!local) return failure(local.error());

  std::optional<Keys> agent_keys;
  Binding binding;
  // An existing binding keeps its keys, auth tag and signed events; nothing is signed again.
  if (*local) {
    binding = std::move((*local)->binding);
    agent_keys.emplace((*local)->keys);
    if (binding.owner.public_key != document->identity->public_key) return failure(code::kAgentConnectionMismatch);
    if (binding.pending && binding.relay != *relay) return failure(code::kFinishPendingSetupBeforeChangingRelay);
    // While setup is pending, a repeated prepare keeps the first original and the same relay.
    // After finish, the next prepare records a new original, clears applied and may change the
    // relay.
    if (!binding.pending) {
      binding.original = a.original;
      binding.applied = json::Value();
    }
  } else {
    // A key can remain from an attempt that stopped before its binding was stored; reusing it
    // keeps the agent's public key. Only missing-key leads to a new key, since after another error
    // a generated one could overwrite a key that still exists.
    auto stored = read_keychain_secret(storage, agent_account(a.scope));
    if (stored) {
      Wiped text(std::move(*stored));
      auto parsed = parse_secret_key(text.text);
      if (!parsed) return failure(parsed.error());
      agent_keys.emplace(std::move(*parsed));
    } else if (stored.error() == code::kMissingKey) {
      agent_keys.emplace(Keys::generate());
    } else {
      return failure(stored.error());
    }
    {
      Wiped hex(secret_key_hex(*agent_keys));
      if (auto r = write_keychain_secret(storage, agent_account(a.scope), hex.text); !r) return failure(r.error());
    }
    // The text form is kept in the binding, while its parsed form goes into the two events the
    // agent signs.
    auto tag_text = build_auth_tag(*owner, agent_keys->public_key());
    if (!tag_text) return failure(code::kSigningFailed);
    auto tag = relay::mirel_sdk::nip_oa::parse_auth_tag(*tag_text);
    if (!tag) return failure(code::kSigningFailed);
    const std::string agent_hex = agent_keys->public_key().to_hex();
    const std::string owner_hex = owner->public_key().to_hex();
    auto profile = sign({0, json::write_compact(json::Object{{"display_name", a.name}, {"name", a.name}}), {*tag}},
                        *agent_keys);
    if (!profile) return failure(profile.error());
    auto registration = sign({30177,
                              json::write_compact(json::Object{{"name", a.name}, {"parallelism", 1},
                                                               {"respond_to", "owner-only"}}),
                              {{"d", agent_hex}}},
                             *owner);
    if (!registration) return failure(registration.error());
    auto enrollment = sign({41010, "", {{"p", owner_hex}, *tag}}, *agent_keys);
    if (!enrollment) return failure(enrollment.error());
    binding.owner = *document->identity;
    binding.relay = *relay;
    binding.original = a.original;
    binding.applied = json::Value();
    // The order matters to callers of request, whose index picks from this list: 0 profile, 1
    // registration, 2 enrollment.
    binding.events = {std::move(*profile), std::move(*registration), std::move(*enrollment)};
    binding.auth_tag = std::move(*tag_text);
  }
  // Both paths meet here. The binding stays pending until finish clears the flag.
  binding.relay = *relay;
  binding.pending = true;
  binding.desired_enabled = true;
  // Stored before the secret is returned, so a caller gets no key for a binding that failed to
  // save.
  if (auto r = store_binding(storage, a.scope, *agent_keys, binding); !r) return failure(r.error());
  Wiped nsec(secret_key_nsec(*agent_keys));
  return json::Object{{"privateKeyNsec", nsec.text},
                      {"relayUrl", binding.relay},
                      {"authTag", binding.auth_tag},
                      {"respondTo", "owner-only"}};
}

Outcome<json::Value> run(std::string& context, std::string& ticket, const Storage& storage, const Action& a) {
  using K = Action::Kind;
  switch (a.kind) {
    case K::Status: {
      auto record = status_record(storage);
      // A failed read becomes a normal answer with the code as its status, where import and remove
      // would return it as an error.
      if (!record) return json::Object{{"supported", true}, {"status", std::string(record.error())}};
      return record;
    }
    case K::Import: return import_key(storage, a);
    case K::Remove:
      // Cleared before the removal is tried, so earlier tickets are refused even when it fails
      // partway.
      ticket.clear();
      return remove_identity(storage);
    case K::Begin:
      if (auto r = require_hex_key(a.context); !r) return failure(r.error());
      // Repeating Begin with the same context returns the same ticket. Another context, or a
      // ticket cleared by Remove or Invalidate, leads to a new one and so shuts out holders of the
      // old.
      if (a.context != context || ticket.empty()) {
        context = a.context;
        ticket = base::uuid::Uuid::v4().to_string();
      }
      return json::Value(ticket);
    case K::Invalidate: ticket.clear(); return json::Value();
    default: break;
  }
  // The actions below work on a scope, so each first passes the ticket and scope checks.
  if (auto r = gate(ticket, a); !r) return failure(r.error());
  switch (a.kind) {
    case K::Agent: return agent(storage, a);
    case K::Prepare: return prepare(storage, a);
    case K::Applied: return applied(storage, a);
    case K::Disabling: return set_flags(storage, a, false);
    case K::Request: return request(storage, a);
    case K::Finish: return set_flags(storage, a, std::nullopt);
    // The kinds not listed here have returned above; a kind added without a handler would end
    // here.
    default: return failure(code::kSignerUnavailable);
  }
}

}  // namespace

Outcome<json::Value> status_record(const Storage& storage) {
  auto document = load_document(storage);
  if (!document) return failure(document.error());
  if (!document->identity) return json::Object{{"supported", true}, {"status", std::string(code::kNotConfigured)}};
  auto keys = check_owner_key(storage, *document->identity);
  // A key that fails its check is reported as the status, next to the public key, and not as a
  // failure of the call.
  const Code status = keys ? code::kReady : keys.error();
  return json::Object{{"supported", true}, {"public_key", document->identity->public_key}, {"status", std::string(status)}};
}

Outcome<Keys> check_owner_key(const Storage& storage, const OwnerIdentity& owner) {
  if (owner.deleting) return failure(code::kDeletePending);
  auto stored = read_keychain_secret(storage, owner_account(owner));
  if (!stored) return failure(stored.error());
  Wiped text(std::move(*stored));
  auto keys = parse_secret_key(text.text);
  if (!keys) return failure(keys.error());
  // The record and the keychain are stored apart, so the key read back must still produce the
  // recorded public key.
  if (keys->public_key().to_hex() != owner.public_key) return failure(code::kIdentityMismatch);
  return std::move(*keys);
}

Outcome<std::string> build_auth_tag(const Keys& owner, const PublicKey& agent) {
  if (owner.public_key() == agent) return failure(code::kSigningFailed);  // no self-attestation
  const std::string conditions;
  if (!relay::mirel_sdk::nip_oa::validate_conditions(conditions)) return failure(code::kSigningFailed);
  // The signature covers the agent's key and the conditions, so the tag does not hold for another
  // agent. The conditions signed here must be the same text that goes into the tag.
  const auto digest = enc::sha256("nostr:agent-auth:" + agent.to_hex() + ":" + conditions);
  auto signature = owner.sign(digest);
  if (!signature) return failure(code::kSigningFailed);
  std::string text = json::write_compact(
      json::Array{json::Value("auth"), json::Value(owner.public_key().to_hex()), json::Value(conditions),
                  json::Value(enc::hex_encode(*signature))});
  // Reads the finished text back, so a tag the parser would refuse is not returned.
  if (!relay::mirel_sdk::nip_oa::parse_auth_tag(text)) return failure(code::kSigningFailed);
  return text;
}

Outcome<json::Value> dispatch(IdentityState& state, const Outcome<Storage>& storage, const Action& action) {
  // Held for the whole action, storage work included, so actions on one state run one at a time
  // and run may change the context and ticket by reference.
  std::lock_guard lock(state.mutex_);
  if (state.poisoned_) return failure(code::kSignerUnavailable);
  if (!storage) return failure(code::kLocalStateUnavailable);
  try {
    return run(state.context_, state.ticket_, *storage, action);
  } catch (...) {
    // An exception may have interrupted an action between two writes, so later calls are refused
    // at the check above. Failures returned as codes do not set this.
    state.poisoned_ = true;
    return failure(code::kSignerUnavailable);
  }
}

}  // namespace desktop::mirel_identity
