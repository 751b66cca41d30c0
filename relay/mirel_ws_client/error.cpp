/*
 * Renders a WsClientError as display text, as a debug form and as the general base::Error. The
 * methods only read the kind and the payload, and to_error builds on message().
 */
#include "relay/mirel_ws_client/error.hpp"

#include "base/log/log.hpp"

namespace relay::mirel_ws_client {

std::string WsClientError::message() const {
  // There is no default label, so a compiler that checks enum switches can point out a kind added
  // without a text. The return after the switch covers values outside the enumerators.
  switch (kind_) {
    case Kind::WebSocket: return "WebSocket error: " + payload_;
    case Kind::Json: return "JSON error: " + payload_;
    case Kind::EventBuilder: return "Nostr event builder error: " + payload_;
    case Kind::Url: return "URL parse error: " + payload_;
    case Kind::Timeout: return "Timeout waiting for relay message";
    case Kind::ConnectionClosed: return "Connection closed unexpectedly";
    case Kind::UnexpectedMessage: return "Unexpected relay message: " + payload_;
    case Kind::AuthFailed: return "Authentication failed: " + payload_;
    case Kind::EventRejected: return "Event rejected by relay: " + payload_;
    case Kind::NoAuthChallenge: return "No AUTH challenge received from relay";
  }
  return {};
}

std::string WsClientError::debug() const {
  // For url("bad port") this gives Url("bad port"), where message() gives "URL parse error: bad
  // port".
  auto with = [this](const char* name) { return std::string(name) + "(" + base::log::quote(payload_) + ")"; };
  switch (kind_) {
    case Kind::WebSocket: return with("WebSocket");
    case Kind::Json: return with("Json");
    case Kind::EventBuilder: return with("EventBuilder");
    case Kind::Url: return with("Url");
    case Kind::Timeout: return "Timeout";
    case Kind::ConnectionClosed: return "ConnectionClosed";
    case Kind::UnexpectedMessage: return with("UnexpectedMessage");
    case Kind::AuthFailed: return with("AuthFailed");
    case Kind::EventRejected: return with("EventRejected");
    case Kind::NoAuthChallenge: return "NoAuthChallenge";
  }
  return {};
}

base::Error WsClientError::to_error() const {
  // The payload is in the display text and is also the cause, so code that walks the causes can
  // read it without the prefix.
  if (kind_ == Kind::WebSocket || kind_ == Kind::Json) return base::Error(message(), base::Error(payload_));
  return base::Error(message());
}

}  // namespace relay::mirel_ws_client
