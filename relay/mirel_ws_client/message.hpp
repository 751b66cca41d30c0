#pragma once
// Relay-to-client messages (NIP-01 frames) and the NIP-42 authentication event.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "relay/mirel_ws_client/error.hpp"
#include "relay/nostr/event.hpp"

namespace relay::mirel_ws_client {

struct EventMessage {
  std::string subscription_id;
  nostr::Event event;  // as read; neither its id nor its signature has been checked
  friend bool operator==(const EventMessage&, const EventMessage&) = default;
};
struct OkMessage {
  std::string event_id;  // exactly as the relay sent it
  bool accepted = false;
  std::string message;
  friend bool operator==(const OkMessage&, const OkMessage&) = default;
};
struct EoseMessage {
  std::string subscription_id;
  friend bool operator==(const EoseMessage&, const EoseMessage&) = default;
};
struct ClosedMessage {
  std::string subscription_id;
  std::string message;
  friend bool operator==(const ClosedMessage&, const ClosedMessage&) = default;
};
struct NoticeMessage {
  std::string message;
  friend bool operator==(const NoticeMessage&, const NoticeMessage&) = default;
};
struct AuthMessage {
  std::string challenge;
  friend bool operator==(const AuthMessage&, const AuthMessage&) = default;
};
struct CountMessage {
  std::string subscription_id;
  std::uint64_t count = 0;
  friend bool operator==(const CountMessage&, const CountMessage&) = default;
};

// One relay message; owns all its data and can be moved and queued.
using RelayMessage =
    std::variant<EventMessage, OkMessage, EoseMessage, ClosedMessage, NoticeMessage, AuthMessage, CountMessage>;

// Reads one text frame. Json when the text is not exactly one JSON array (or an "EVENT" carries
// no readable event object); UnexpectedMessage with the frame text itself when the array is empty,
// does not start with a string or lacks a required element; UnexpectedMessage "unknown message
// type: {type}" for other types. Elements beyond those used are ignored.
std::expected<RelayMessage, WsClientError> parse_relay_message(std::string_view frame);

// The NIP-42 answer to `challenge`: kind 22242, empty content, tags ["challenge", challenge],
// ["relay", relay URL as serialised, without final slashes unless `relay_url` ends with one], then
// a copy of `extra_tag` when given; signed now with `keys`. Url errors: "Multiple scheme
// separators" (checked before parsing), the URL parser's message, "Unsupported scheme" (not ws or
// wss).
std::expected<nostr::Event, WsClientError> build_auth_event(std::string_view challenge, std::string_view relay_url,
                                                            const nostr::Keys& keys,
                                                            const nostr::Tag* extra_tag = nullptr);

}  // namespace relay::mirel_ws_client
