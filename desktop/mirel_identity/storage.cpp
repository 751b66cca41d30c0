/*
 * Converts the owner record and the bindings to and from strictly checked JSON, and keeps them in
 * one document file beside the secret keys in the keychain. A binding is sealed with NIP-44 before
 * it enters the document, under a key derived from the agent's own key pair. Loading therefore
 * runs in a fixed order: document, keychain secret, decryption, parsing, relay check. Saving a
 * binding reads the whole document, changes one entry and writes it all back without a lock of its
 * own, so calls on the same storage must not overlap.
 */
#include "desktop/mirel_identity/storage.hpp"

#include <cerrno>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/uuid/uuid.hpp"
#include "desktop/mirel_identity/relay_url.hpp"
#include "relay/nostr/nip44.hpp"

namespace desktop::mirel_identity {

namespace json = base::json;
namespace enc = base::encode;
using relay::nostr::Keys;

namespace {

// Repeated member names are refused, because otherwise one of two "identity" or "owner" members
// would have to win silently.
Outcome<json::Value> parse_strict(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicates = true;
  auto value = json::parse(text, options);
  if (!value) return failure(code::kInvalidLocalState);
  return std::move(*value);
}

Outcome<OwnerIdentity> owner_from_json(const json::Value& value) {
  const auto* object = value.if_object();
  // With exactly three members and all three names required below, an extra or unknown member
  // cannot slip through.
  if (object == nullptr || object->size() != 3) return failure(code::kInvalidLocalState);
  const auto* id = object->find("id");
  const auto* key = object->find("public_key");
  const auto* deleting = object->find("deleting");
  if (id == nullptr || !id->is_string() || key == nullptr || !key->is_string() || deleting == nullptr ||
      !deleting->is_bool())
    return failure(code::kInvalidLocalState);
  return OwnerIdentity{*id->if_string(), *key->if_string(), *deleting->if_bool()};
}

}  // namespace

// Upper-case digits are refused too: a scope is both a map key and part of a keychain account
// name, so one key must have a single spelling.
Outcome<void> require_hex_key(std::string_view text) {
  if (text.size() != 64) return failure(code::kInvalidBinding);
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return failure(code::kInvalidBinding);
  return {};
}

json::Value owner_to_json(const OwnerIdentity& owner) {
  return json::Object{{"id", owner.id}, {"public_key", owner.public_key}, {"deleting", owner.deleting}};
}

Outcome<Document> parse_document(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return failure(value.error());
  const auto* object = value->if_object();
  if (object == nullptr) return failure(code::kInvalidLocalState);
  Document document;
  // Tells "identity": null, which is a valid document without an owner, from a missing member,
  // which is refused. A missing "bindings" member is accepted and leaves the map empty.
  bool has_identity = false;
  for (const auto& [name, member] : object->members()) {
    if (name == "identity") {
      has_identity = true;
      if (member.is_null()) continue;
      auto owner = owner_from_json(member);
      if (!owner) return failure(owner.error());
      if (!base::uuid::Uuid::parse(owner->id)) return failure(code::kInvalidLocalState);
      document.identity = std::move(*owner);
    } else if (name == "bindings") {
      const auto* bindings = member.if_object();
      if (bindings == nullptr) return failure(code::kInvalidLocalState);
      for (const auto& [scope, sealed] : bindings->members()) {
        if (!sealed.is_string()) return failure(code::kInvalidLocalState);
        document.bindings[scope] = *sealed.if_string();
      }
    } else {
      // An unknown member fails the load. Ignoring it would lose it at the next save, since the
      // document is rewritten from these two fields alone.
      return failure(code::kInvalidLocalState);
    }
  }
  if (!has_identity) return failure(code::kInvalidLocalState);
  return document;
}

std::string write_document_text(const Document& document) {
  json::Object bindings;
  for (const auto& [scope, sealed] : document.bindings) bindings.set(scope, sealed);
  json::Object root;
  // The member is written as null when there is no owner, because parse_document refuses a
  // document without it.
  root.set("identity", document.identity ? owner_to_json(*document.identity) : json::Value());
  root.set("bindings", std::move(bindings));
  return json::write_compact(root);
}

Outcome<Binding> parse_binding(std::string_view text) {
  auto value = parse_strict(text);
  if (!value) return failure(value.error());
  const auto* object = value->if_object();
  if (object == nullptr) return failure(code::kInvalidLocalState);
  const auto* owner = object->find("owner");
  const auto* relay = object->find("relay");
  const auto* original = object->find("original");
  const auto* applied = object->find("applied");
  const auto* events = object->find("events");
  const auto* auth_tag = object->find("auth_tag");
  const auto* pending = object->find("pending");
  const auto* desired = object->find("desired_enabled");
  // "original" has to be present but may hold any JSON value, null included. "applied" is left out
  // of this check because it may be missing, and members with other names are ignored.
  if (owner == nullptr || relay == nullptr || !relay->is_string() || original == nullptr || events == nullptr ||
      !events->is_array() || auth_tag == nullptr || !auth_tag->is_string() || pending == nullptr ||
      !pending->is_bool() || desired == nullptr || !desired->is_bool())
    return failure(code::kInvalidLocalState);
  Binding binding;
  auto parsed_owner = owner_from_json(*owner);
  if (!parsed_owner) return failure(parsed_owner.error());
  binding.owner = std::move(*parsed_owner);
  binding.relay = *relay->if_string();
  binding.original = *original;
  // A missing "applied" reads as null and is written back as null, so both forms mean the same
  // after one save.
  binding.applied = applied ? *applied : json::Value();
  for (const auto& e : *events->if_array()) {
    auto event = relay::nostr::event_from_json(e);
    // One unreadable event refuses the whole binding rather than returning a shortened list.
    if (!event) return failure(code::kInvalidLocalState);
    binding.events.push_back(std::move(*event));
  }
  binding.auth_tag = *auth_tag->if_string();
  binding.pending = *pending->if_bool();
  binding.desired_enabled = *desired->if_bool();
  return binding;
}

std::string write_binding_text(const Binding& binding) {
  json::Array events;
  for (const auto& e : binding.events) events.push_back(relay::nostr::event_to_json(e));
  json::Object root;
  root.set("owner", owner_to_json(binding.owner));
  root.set("relay", binding.relay);
  root.set("original", binding.original);
  root.set("applied", binding.applied);
  root.set("events", std::move(events));
  root.set("auth_tag", binding.auth_tag);
  root.set("pending", binding.pending);
  root.set("desired_enabled", binding.desired_enabled);
  return json::write_compact(root);
}

Outcome<Document> load_document(const Storage& storage) {
  auto text = base::fs::read_file(storage.document, kMaxDocumentBytes);
  if (!text) {
    // A file that does not exist yet counts as an empty document, so the first save can create it.
    // Other read errors must fail: treating them as empty would let the next save replace the
    // existing bindings.
    if (base::fs::is_not_found(text.error())) return Document{};
    return failure(code::kLocalStateUnavailable);
  }
  return parse_document(*text);
}

Outcome<void> write_document(const Storage& storage, const Document& document) {
  const auto dir = storage.document.parent_path();
  if (dir.empty()) return failure(code::kLocalStateUnavailable);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return failure(code::kLocalStateUnavailable);
  // The file is replaced atomically, so a reader sees the old or the new document and not a
  // partial one. Mode 0600 limits access to the file's owner.
  base::fs::AtomicWriteOptions options;
  options.mode = 0600;
  options.hidden_temporary_name = true;
  options.keep_existing_owner = true;
  options.fault = storage.write_fault;
  if (!base::fs::write_atomic(storage.document, write_document_text(document), options))
    return failure(code::kLocalStateUnavailable);
  return {};
}

Outcome<void> store_binding(const Storage& storage, std::string_view scope, const Keys& agent,
                            const Binding& binding) {
  std::string plain = write_binding_text(binding);
  // The limit applies to the plain JSON before sealing: 65408 bytes pass, 65409 are refused. The
  // text is wiped on this path as well.
  if (plain.empty() || plain.size() > kMaxBindingBytes) {
    enc::secure_wipe(plain);
    return failure(code::kLaunchStateTooLarge);
  }
  // Both sides of the key agreement are the agent itself, so its secret key is enough to open the
  // binding again. load_local_state derives the same key.
  auto key = relay::nostr::nip44::conversation_key(agent, agent.public_key());
  auto sealed = key ? relay::nostr::nip44::encrypt(plain, *key) : base::Result<std::string>(std::unexpected(key.error()));
  // Wiped before the result is looked at, so a failed encryption leaves no plain copy behind
  // either.
  enc::secure_wipe(plain);
  if (!sealed) return failure(code::kLaunchStateTooLarge);
  // The document is read afresh so that bindings of other scopes survive the rewrite; an entry
  // already under this scope is replaced.
  auto document = load_document(storage);
  if (!document) return failure(document.error());
  document->bindings[std::string(scope)] = std::move(*sealed);
  return write_document(storage, *document);
}

Outcome<std::optional<LocalState>> load_local_state(const Storage& storage, std::string_view scope) {
  // The scope is checked before it is used to build the keychain account name "agent/" plus scope.
  if (auto r = require_hex_key(scope); !r) return failure(r.error());
  auto document = load_document(storage);
  if (!document) return failure(document.error());
  auto found = document->bindings.find(std::string(scope));
  if (found == document->bindings.end()) return std::optional<LocalState>{};
  auto secret = read_keychain_secret(storage, "agent/" + std::string(scope));
  if (!secret) return failure(secret.error());
  auto keys = parse_secret_key(*secret);
  // The secret text is wiped before the parse result is checked, so an invalid key is cleared too.
  // The decrypted binding below follows the same order.
  enc::secure_wipe(*secret);
  if (!keys) return failure(keys.error());
  auto key = relay::nostr::nip44::conversation_key(*keys, keys->public_key());
  if (!key) return failure(code::kInvalidLocalState);
  auto plain = relay::nostr::nip44::decrypt(found->second, *key);
  if (!plain) return failure(code::kInvalidLocalState);
  auto binding = parse_binding(*plain);
  enc::secure_wipe(*plain);
  if (!binding) return failure(binding.error());
  // The stored relay is checked again on each load, so a binding whose host is no longer accepted
  // fails here. The normal form replaces the stored text.
  auto relay = validate_relay_url(binding->relay);
  if (!relay) return failure(relay.error());
  binding->relay = std::move(*relay);
  return std::optional<LocalState>(LocalState{std::move(*keys), std::move(*binding)});
}

Code keychain_code(secret_store::SecretError error) {
  switch (error) {
    case secret_store::SecretError::kNoAccess: return code::kLockedKey;
    case secret_store::SecretError::kNoEntry: return code::kMissingKey;
    case secret_store::SecretError::kBadEncoding:
    case secret_store::SecretError::kAmbiguous: return code::kInvalidKey;
    case secret_store::SecretError::kPlatformFailure: return code::kSecureStoreUnavailable;
  }
  // Reached just for a value outside the enumerators, which the switch leaves without an answer.
  return code::kSecureStoreUnavailable;
}

Outcome<std::string> read_keychain_secret(const Storage& storage, std::string_view account) {
  // The keychain pointer is null in a default Storage and is not checked here, so it must be set
  // before any keychain call.
  auto secret = storage.keychain->get(storage.service, account);
  if (!secret) return failure(keychain_code(secret.error()));
  return std::move(*secret);
}

// Reads the entry back after writing, so success means that the store returns the same text. A
// mismatch is reported but the new entry stays in place.
Outcome<void> write_keychain_secret(const Storage& storage, std::string_view account, std::string_view secret) {
  if (auto r = storage.keychain->set(storage.service, account, secret); !r) return failure(keychain_code(r.error()));
  auto back = read_keychain_secret(storage, account);
  if (!back) return failure(back.error());
  const bool same = *back == secret;
  enc::secure_wipe(*back);
  if (!same) return failure(code::kSecureStoreReadbackFailed);
  return {};
}

Outcome<void> delete_keychain_secret(const Storage& storage, std::string_view account) {
  if (auto r = storage.keychain->remove(storage.service, account); !r) return failure(keychain_code(r.error()));
  return {};
}

Outcome<Keys> parse_secret_key(std::string_view text) {
  auto keys = Keys::parse(base::text::trim(text));
  if (!keys) return failure(code::kInvalidKey);
  return std::move(*keys);
}

std::string secret_key_hex(const Keys& keys) {
  Keys::SecretBytes secret;
  keys.copy_secret(secret);
  return enc::hex_encode(secret.bytes);
}

std::string secret_key_nsec(const Keys& keys) {
  Keys::SecretBytes secret;
  keys.copy_secret(secret);
  auto text = enc::bech32_encode_bytes("nsec", secret.bytes);
  // A failed encoding gives an empty string, not an error, so a caller has to test for empty text.
  return text ? std::move(*text) : std::string();
}

}  // namespace desktop::mirel_identity
