/*
 * Moves events between the in-memory struct, the JSON object used on the wire and the array text
 * whose SHA-256 is the id. Signing checks the texts, fills an Event from the template, hashes it
 * and then signs the hash, so the id comes after the fields it covers and the signature comes
 * last. Reading checks shape only and takes the id from the object rather than computing it again.
 * The functions share no state, and faults in the input come back as failed results.
 */
#include "relay/nostr/event.hpp"

#include <chrono>
#include <cstring>

#include "base/json/json.hpp"
#include "base/text/text.hpp"

namespace relay::nostr {

namespace {

// Refusing upper case means a value has one accepted spelling, the one the writer produces.
// Callers also rely on this test to decode the digits without checking again.
bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string fmt_missing(std::string_view name) { return "missing member " + std::string(name); }

const base::json::Value* member(const base::json::Object& object, std::string_view name) { return object.find(name); }

// The returned view borrows the string held by `object`, so it must be used before that JSON value
// changes or goes.
base::Result<std::string_view> hex_member(const base::json::Object& object, std::string_view name, std::size_t length) {
  const auto* v = member(object, name);
  if (v == nullptr) return base::fail(fmt_missing(name));
  const auto* s = v->if_string();
  if (s == nullptr || !is_lower_hex(*s, length))
    return base::fail(std::string(name) + " must be " + std::to_string(length) + " lower-case hex digits");
  return std::string_view(*s);
}

// Most event text is ASCII: skip it eight bytes at a time before the full check.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  // Everything before `i` is ASCII, so `i` sits on a character boundary and the full check can
  // start there. With 20 ASCII bytes, two words bring `i` to 16, the byte loop brings it to 20 and
  // the full check is skipped.
  return i == text.size() || base::text::is_valid_utf8(text.substr(i));
}

}  // namespace

std::string Event::id_hex() const { return base::encode::hex_encode(id); }
std::string Event::sig_hex() const { return base::encode::hex_encode(sig); }

std::string serialize_for_id(const PublicKey& pubkey, std::uint64_t created_at, std::uint16_t kind, const Tags& tags,
                             std::string_view content) {
  std::string out;
  // A size estimate for one allocation: the 3 per tag text stands for two quotes and a comma, and
  // the extra eighth below leaves room for escapes. A low estimate costs a reallocation, not
  // correctness.
  std::size_t size = content.size() + 96;
  for (const auto& tag : tags)
    for (const auto& s : tag) size += s.size() + 3;
  out.reserve(size + size / 8);
  // The pieces must join without spaces, because a single differing byte gives another id. Time 5,
  // kind 1, no tags and content hi give [0,"<64 digits>",5,1,[],"hi"].
  out += "[0,\"";
  out += pubkey.to_hex();
  out += "\",";
  out += std::to_string(created_at);
  out += ',';
  out += std::to_string(kind);
  out += ",[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out += ',';
    out += '[';
    for (std::size_t j = 0; j < tags[i].size(); ++j) {
      if (j) out += ',';
      base::json::quote(tags[i][j], out);
    }
    out += ']';
  }
  out += "],";
  base::json::quote(content, out);
  out += ']';
  return out;
}

EventId compute_event_id(const PublicKey& pubkey, std::uint64_t created_at, std::uint16_t kind, const Tags& tags,
                         std::string_view content) {
  return base::encode::sha256(serialize_for_id(pubkey, created_at, kind, tags, content));
}

// Reads the wall clock, which can be set back, so a later call may return a smaller number.
std::uint64_t unix_now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

base::Result<Event> sign_event(EventTemplate event, const Keys& keys, std::uint64_t created_at) {
  // Checked before anything is hashed, so no id or signature is ever made over text that JSON
  // cannot carry.
  if (!is_utf8(event.content)) return base::fail("event content is not valid UTF-8");
  for (const auto& tag : event.tags)
    for (const auto& s : tag)
      if (!is_utf8(s)) return base::fail("event tag is not valid UTF-8");
  Event out;
  out.pubkey = keys.public_key();
  out.created_at = created_at;
  out.kind = event.kind;
  out.tags = std::move(event.tags);
  out.content = std::move(event.content);
  // The hash covers pubkey, created_at, kind, tags and content, so all five must be set by now;
  // changing one later would leave the id and signature stale.
  out.id = compute_event_id(out);
  auto sig = keys.sign(out.id);
  if (!sig) return std::unexpected(std::move(sig.error()));
  out.sig = *sig;
  return out;
}

// Members are read in a fixed order and the first fault is the one reported; the partly filled
// event is then dropped.
base::Result<Event> event_from_json(const base::json::Value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return base::fail("event must be a JSON object");
  Event out;

  auto id = hex_member(*object, "id", 64);
  if (!id) return std::unexpected(std::move(id.error()));
  // Dereferenced without a check because hex_member has already ensured exactly 64 hex digits,
  // which make 32 bytes.
  out.id = *base::encode::hex_decode_array<32>(*id);

  auto pubkey = hex_member(*object, "pubkey", 64);
  if (!pubkey) return std::unexpected(std::move(pubkey.error()));
  out.pubkey = PublicKey(*base::encode::hex_decode_array<32>(*pubkey));

  const auto* created_at = member(*object, "created_at");
  if (created_at == nullptr) return base::fail(fmt_missing("created_at"));
  // A member that is not a number and a number that as_uint cannot give both end as an empty
  // optional, so one message serves both.
  auto created = created_at->if_number() ? created_at->if_number()->as_uint() : std::nullopt;
  if (!created) return base::fail("created_at must be a non-negative integer");
  out.created_at = *created;

  const auto* kind = member(*object, "kind");
  if (kind == nullptr) return base::fail(fmt_missing("kind"));
  auto k = kind->if_number() ? kind->if_number()->as_uint() : std::nullopt;
  // The range is tested on the wide value before narrowing; otherwise 65536 would be cast to kind
  // 0.
  if (!k || *k > 65535) return base::fail("kind must be an integer from 0 to 65535");
  out.kind = static_cast<std::uint16_t>(*k);

  const auto* tags = member(*object, "tags");
  if (tags == nullptr) return base::fail(fmt_missing("tags"));
  const auto* tag_array = tags->if_array();
  if (tag_array == nullptr) return base::fail("tags must be an array of arrays of strings");
  out.tags.reserve(tag_array->size());
  for (const auto& tag : *tag_array) {
    const auto* items = tag.if_array();
    if (items == nullptr) return base::fail("tags must be an array of arrays of strings");
    Tag t;
    t.reserve(items->size());
    for (const auto& item : *items) {
      const auto* s = item.if_string();
      if (s == nullptr) return base::fail("tags must be an array of arrays of strings");
      // An empty inner array passes and becomes an empty Tag, so code that reads a tag's first
      // element must check its size first.
      t.push_back(*s);
    }
    out.tags.push_back(std::move(t));
  }

  const auto* content = member(*object, "content");
  if (content == nullptr) return base::fail(fmt_missing("content"));
  if (!content->is_string()) return base::fail("content must be a string");
  out.content = content->as_string();

  auto sig = hex_member(*object, "sig", 128);
  if (!sig) return std::unexpected(std::move(sig.error()));
  out.sig = *base::encode::hex_decode_array<64>(*sig);
  return out;
}

base::json::Value event_to_json(const Event& event) {
  base::json::Array tags;
  tags.reserve(event.tags.size());
  for (const auto& tag : event.tags) {
    base::json::Array items;
    items.reserve(tag.size());
    for (const auto& s : tag) items.emplace_back(s);
    tags.emplace_back(std::move(items));
  }
  base::json::Object object;
  object.reserve(7);
  // The hex texts are written in lower case, the only form event_from_json accepts.
  object.set("id", event.id_hex());
  object.set("pubkey", event.pubkey.to_hex());
  object.set("created_at", event.created_at);
  object.set("kind", event.kind);
  object.set("tags", std::move(tags));
  object.set("content", event.content);
  object.set("sig", event.sig_hex());
  return object;
}

// This is the wire form, not the text that is hashed: it includes id and sig and names its
// members, so its SHA-256 is not the event id.
std::string event_to_json_text(const Event& event) { return base::json::write_compact(event_to_json(event)); }

}  // namespace relay::nostr
