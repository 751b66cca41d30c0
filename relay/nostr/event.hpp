#pragma once
// NIP-01 events: the signed event, the template an event is built from, the id serialisation
// other implementations hash, signing, and the strict reader and the writer of event objects.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "relay/nostr/keys.hpp"

namespace relay::nostr {

// An ordered list of texts whose first element names it.
using Tag = std::vector<std::string>;
using Tags = std::vector<Tag>;
using EventId = Bytes32;

// What a builder assembles before signing.
struct EventTemplate {
  std::uint16_t kind = 0;
  std::string content;
  Tags tags;
  friend bool operator==(const EventTemplate&, const EventTemplate&) = default;
};

// A signed event. Nothing about holding one says it verifies: that is
// `mirel_core::verify_event`'s job.
struct Event {
  EventId id{};
  PublicKey pubkey;
  std::uint64_t created_at = 0;
  std::uint16_t kind = 0;
  Tags tags;
  std::string content;
  SignatureBytes sig{};

  std::string id_hex() const;
  std::string sig_hex() const;
  friend bool operator==(const Event&, const Event&) = default;
};

// The text whose SHA-256 is the event id: [0,"<pubkey>",created_at,kind,tags,"content"], compact,
// with JSON.stringify's string escaping.
std::string serialize_for_id(const PublicKey& pubkey, std::uint64_t created_at, std::uint16_t kind,
                             const Tags& tags, std::string_view content);
EventId compute_event_id(const PublicKey& pubkey, std::uint64_t created_at, std::uint16_t kind, const Tags& tags,
                         std::string_view content);
inline EventId compute_event_id(const Event& e) {
  return compute_event_id(e.pubkey, e.created_at, e.kind, e.tags, e.content);
}

// Seconds since the Unix epoch, now.
std::uint64_t unix_now();

// Signs the template with fresh auxiliary randomness. Fails on content or tag texts that are not
// valid UTF-8 (no peer could read them) and when the signature library refuses.
base::Result<Event> sign_event(EventTemplate event, const Keys& keys, std::uint64_t created_at);
inline base::Result<Event> sign_event(EventTemplate event, const Keys& keys) {
  return sign_event(std::move(event), keys, unix_now());
}

// Reads an event object strictly: the members id, pubkey and sig as 64, 64 and 128 lower-case
// hexadecimal digits, created_at a non-negative integer, kind an integer up to 65535, tags an
// array of arrays of strings, content a string. Other members are ignored. The id and signature
// are not checked here.
base::Result<Event> event_from_json(const base::json::Value& value);
// The event object with the members id, pubkey, created_at, kind, tags, content, sig in that order.
base::json::Value event_to_json(const Event& event);
std::string event_to_json_text(const Event& event);

}  // namespace relay::nostr
