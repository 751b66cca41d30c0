#include "relay/mirel_ws_client/message.hpp"

#include "base/json/json.hpp"
#include "relay/nostr/relay_url.hpp"

namespace relay::mirel_ws_client {

namespace {

using base::json::Value;

const std::string* string_at(const base::json::Array& items, std::size_t i) {
  return i < items.size() ? items[i].if_string() : nullptr;
}

}  // namespace

std::expected<RelayMessage, WsClientError> parse_relay_message(std::string_view frame) {
  auto parsed = base::json::parse(frame);
  if (!parsed) return std::unexpected(WsClientError::json(parsed.error().message));
  const auto* items = parsed->if_array();
  if (items == nullptr) return std::unexpected(WsClientError::json("expected a JSON array"));
  auto frame_error = [&] { return std::unexpected(WsClientError::unexpected_message(std::string(frame))); };
  const std::string* type = string_at(*items, 0);
  if (type == nullptr) return frame_error();
  const std::string* first = string_at(*items, 1);

  if (*type == "EVENT") {
    if (first == nullptr || items->size() < 3) return frame_error();
    auto event = nostr::event_from_json((*items)[2]);
    if (!event) return std::unexpected(WsClientError::json(event.error().message()));
    return EventMessage{*first, std::move(*event)};
  }
  if (*type == "OK") {
    if (first == nullptr) return frame_error();
    const bool* accepted = items->size() > 2 ? (*items)[2].if_bool() : nullptr;
    const std::string* message = string_at(*items, 3);
    return OkMessage{*first, accepted != nullptr && *accepted, message ? *message : std::string()};
  }
  if (*type == "EOSE") {
    if (first == nullptr) return frame_error();
    return EoseMessage{*first};
  }
  if (*type == "CLOSED") {
    if (first == nullptr) return frame_error();
    const std::string* message = string_at(*items, 2);
    return ClosedMessage{*first, message ? *message : std::string()};
  }
  if (*type == "NOTICE") return NoticeMessage{first ? *first : std::string()};
  if (*type == "AUTH") {
    if (first == nullptr) return frame_error();
    return AuthMessage{*first};
  }
  if (*type == "COUNT") {
    if (first == nullptr || items->size() < 3) return frame_error();
    const Value* count = (*items)[2].find("count");
    // Only a plain integer: "1.0" or "1e3" are not integers as written.
    const auto* number = count ? count->if_number() : nullptr;
    if (number == nullptr || !number->is_integer()) return frame_error();
    auto value = number->as_uint();
    if (!value) return frame_error();
    return CountMessage{*first, *value};
  }
  return std::unexpected(WsClientError::unexpected_message("unknown message type: " + *type));
}

std::expected<nostr::Event, WsClientError> build_auth_event(std::string_view challenge, std::string_view relay_url,
                                                            const nostr::Keys& keys, const nostr::Tag* extra_tag) {
  auto url = nostr::RelayUrl::parse(relay_url);
  if (!url) return std::unexpected(WsClientError::url(url.error().message()));
  std::string relay = url->href();
  if (!relay_url.ends_with('/'))
    while (relay.ends_with('/')) relay.pop_back();

  nostr::EventTemplate tmpl;
  tmpl.kind = 22242;
  tmpl.tags.push_back({"challenge", std::string(challenge)});
  tmpl.tags.push_back({"relay", std::move(relay)});
  if (extra_tag != nullptr) tmpl.tags.push_back(*extra_tag);
  auto event = nostr::sign_event(std::move(tmpl), keys);
  if (!event) return std::unexpected(WsClientError::event_builder(event.error().message()));
  return std::move(*event);
}

}  // namespace relay::mirel_ws_client
