// Drives the relay libraries for the node interop tests: one JSON request per input line, one
// JSON answer per output line ({"error": text} on failure).

#include <iostream>
#include <string>

#include "base/json/json.hpp"
#include "relay/mirel_core/tenant.hpp"
#include "relay/mirel_core/verification.hpp"
#include "relay/mirel_sdk/nip_oa.hpp"
#include "relay/mirel_ws_client/message.hpp"
#include "relay/nostr/event.hpp"

namespace {

using base::json::Object;
using base::json::Value;

// A missing or non-string field comes back as an empty string, so the library call that receives
// the text decides whether to accept or refuse it.
std::string text_of(const Value& request, std::string_view name) {
  const Value* v = request.find(name);
  return v && v->is_string() ? v->as_string() : std::string();
}

Value error(std::string message) { return Object{{"error", std::move(message)}}; }

// The items keep their order because position carries meaning in a Nostr tag: in ["p", "ab"] the
// first item is the name and the second its value.
relay::nostr::Tag tag_of(const Value& value) {
  relay::nostr::Tag tag;
  for (const auto& item : value.as_array()) tag.push_back(item.as_string());
  return tag;
}

// A null pointer and a non-array value both give an empty list, so a sign request may leave "tags"
// out.
relay::nostr::Tags tags_of(const Value* value) {
  relay::nostr::Tags tags;
  if (value == nullptr || !value->is_array()) return tags;
  for (const auto& tag : value->as_array()) tags.push_back(tag_of(tag));
  return tags;
}

Value handle(const Value& request) {
  std::string op = text_of(request, "op");
  if (op == "pubkey") {
    auto keys = relay::nostr::Keys::parse(text_of(request, "key"));
    if (!keys) return error(keys.error().message());
    return Object{{"pubkey", keys->public_key().to_hex()}};
  }
  if (op == "sign") {
    auto keys = relay::nostr::Keys::parse(text_of(request, "key"));
    if (!keys) return error(keys.error().message());
    relay::nostr::EventTemplate tmpl;
    tmpl.kind = static_cast<std::uint16_t>(*request.find("kind")->as_number().as_uint());
    tmpl.content = text_of(request, "content");
    tmpl.tags = tags_of(request.find("tags"));
    auto created_at = *request.find("created_at")->as_number().as_uint();
    auto event = relay::nostr::sign_event(std::move(tmpl), *keys, created_at);
    if (!event) return error(event.error().message());
    return Object{{"event", relay::nostr::event_to_json(*event)}};
  }
  if (op == "verify") {
    const Value* raw = request.find("event");
    auto event = relay::nostr::event_from_json(raw ? *raw : Value());
    // The "read: " prefix tells an event that could not be decoded from one that was decoded but
    // failed verification, as both answer with an error.
    if (!event) return error("read: " + event.error().message());
    auto verified = relay::mirel_core::verify_event(*event);
    if (!verified) return error(verified.error().message());
    return Object{{"ok", true}};
  }
  if (op == "auth") {
    auto keys = relay::nostr::Keys::parse(text_of(request, "key"));
    if (!keys) return error(keys.error().message());
    const Value* extra_value = request.find("extra");
    relay::nostr::Tag extra = extra_value ? tag_of(*extra_value) : relay::nostr::Tag{};
    // An absent "extra" is passed as a null pointer, while an empty array is passed as an empty
    // tag, so the builder can tell the two apart.
    auto event = relay::mirel_ws_client::build_auth_event(text_of(request, "challenge"), text_of(request, "url"), *keys,
                                                          extra_value ? &extra : nullptr);
    if (!event) return error(event.error().message());
    return Object{{"event", relay::nostr::event_to_json(*event)}};
  }
  if (op == "oa") {
    auto agent = relay::nostr::PublicKey::from_hex(text_of(request, "agent"));
    if (!agent) return error(agent.error().message());
    // The tag is expected as a JSON string, not as a JSON array: text_of would turn an array into
    // an empty string.
    auto owner = relay::mirel_sdk::nip_oa::verify_auth_tag(text_of(request, "tag"), *agent);
    if (!owner) return error(owner.error().message());
    return Object{{"owner", owner->to_hex()}};
  }
  if (op == "authority") return Object{{"authority", relay::mirel_core::relay_url_authority(text_of(request, "url"))}};
  return error("unknown op " + op);
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    auto request = base::json::parse(line, {.max_depth = 512, .reject_duplicates = false});
    Value answer = request ? handle(*request) : error("bad request: " + request.error().message);
    // No explicit flush is needed because std::cin is tied to std::cout: the next getline flushes
    // this answer before it blocks. Untying the two would leave a caller that waits for each
    // answer hanging.
    std::cout << base::json::write_compact(answer) << '\n';
  }
  return 0;
}
