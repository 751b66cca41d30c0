#pragma once
// The relay identity's two stores: the document `mirel.json` (owner record and sealed bindings)
// and the keychain entries "owner/{id}" and "agent/{scope}" holding secret keys as hex.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs/fs.hpp"
#include "base/json/value.hpp"
#include "desktop/mirel_identity/codes.hpp"
#include "desktop/secret_store/secret_store.hpp"
#include "relay/nostr/event.hpp"
#include "relay/nostr/keys.hpp"

namespace desktop::mirel_identity {

inline constexpr std::size_t kMaxDocumentBytes = 8 * 1024 * 1024;
inline constexpr std::size_t kMaxBindingBytes = 65408;

// Where one action reads and writes.
struct Storage {
  std::filesystem::path document;  // <data dir>/mirel.json
  std::string service;             // "<identifier>.mirel"
  secret_store::SecretStore* keychain = nullptr;
  // Test seam handed to the atomic write.
  std::function<int(base::fs::AtomicWriteStep)> write_fault = nullptr;
};

struct OwnerIdentity {
  std::string id;
  std::string public_key;
  bool deleting = false;
  friend bool operator==(const OwnerIdentity&, const OwnerIdentity&) = default;
};

struct Document {
  std::optional<OwnerIdentity> identity;
  std::map<std::string, std::string> bindings;  // scope -> sealed binding; std::map keeps byte order
};

struct Binding {
  OwnerIdentity owner;
  std::string relay;
  base::json::Value original;
  base::json::Value applied;
  std::vector<relay::nostr::Event> events;
  std::string auth_tag;
  bool pending = false;
  bool desired_enabled = false;
};

struct LocalState {
  relay::nostr::Keys keys;
  Binding binding;
};

// 64 characters of 0-9 and a-f, else "invalid-binding".
Outcome<void> require_hex_key(std::string_view text);

// Document text and records.
Outcome<Document> parse_document(std::string_view text);
std::string write_document_text(const Document& document);
Outcome<Binding> parse_binding(std::string_view text);
std::string write_binding_text(const Binding& binding);
base::json::Value owner_to_json(const OwnerIdentity& owner);

Outcome<Document> load_document(const Storage& storage);
Outcome<void> write_document(const Storage& storage, const Document& document);
Outcome<void> store_binding(const Storage& storage, std::string_view scope, const relay::nostr::Keys& agent,
                            const Binding& binding);
// Nothing when no binding is stored under the scope (then the keychain is not read).
Outcome<std::optional<LocalState>> load_local_state(const Storage& storage, std::string_view scope);

// Keychain. Secret texts returned here are the caller's to wipe.
Outcome<std::string> read_keychain_secret(const Storage& storage, std::string_view account);
Outcome<void> write_keychain_secret(const Storage& storage, std::string_view account, std::string_view secret);
Outcome<void> delete_keychain_secret(const Storage& storage, std::string_view account);
Code keychain_code(secret_store::SecretError error);

// 64 hex digits or an "nsec" bech32 text, white space around ignored; else "invalid-key".
Outcome<relay::nostr::Keys> parse_secret_key(std::string_view text);
// 64 lower-case hex digits; the caller wipes it.
std::string secret_key_hex(const relay::nostr::Keys& keys);
// NIP-19 "nsec1…"; the caller wipes it.
std::string secret_key_nsec(const relay::nostr::Keys& keys);

}  // namespace desktop::mirel_identity
