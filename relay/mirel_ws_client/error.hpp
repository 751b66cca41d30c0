#pragma once
// The relay client's one error type: what every relay message, authentication-event and
// connection operation returns on failure.

#include <string>

#include "base/error/error.hpp"

namespace relay::mirel_ws_client {

class WsClientError {
 public:
  enum class Kind {
    WebSocket,          // the WebSocket layer failed: "WebSocket error: {0}"
    Json,               // JSON reading or writing failed: "JSON error: {0}"
    EventBuilder,       // the event could not be built or signed: "Nostr event builder error: {0}"
    Url,                // "URL parse error: {0}"
    Timeout,            // "Timeout waiting for relay message"
    ConnectionClosed,   // "Connection closed unexpectedly"
    UnexpectedMessage,  // "Unexpected relay message: {0}"
    AuthFailed,         // "Authentication failed: {0}"
    EventRejected,      // "Event rejected by relay: {0}"
    NoAuthChallenge,    // "No AUTH challenge received from relay"
  };

  static WsClientError web_socket(std::string error) { return {Kind::WebSocket, std::move(error)}; }
  static WsClientError json(std::string error) { return {Kind::Json, std::move(error)}; }
  static WsClientError event_builder(std::string text) { return {Kind::EventBuilder, std::move(text)}; }
  static WsClientError url(std::string text) { return {Kind::Url, std::move(text)}; }
  static WsClientError timeout() { return {Kind::Timeout, {}}; }
  static WsClientError connection_closed() { return {Kind::ConnectionClosed, {}}; }
  static WsClientError unexpected_message(std::string text) { return {Kind::UnexpectedMessage, std::move(text)}; }
  static WsClientError auth_failed(std::string text) { return {Kind::AuthFailed, std::move(text)}; }
  static WsClientError event_rejected(std::string text) { return {Kind::EventRejected, std::move(text)}; }
  static WsClientError no_auth_challenge() { return {Kind::NoAuthChallenge, {}}; }

  Kind kind() const { return kind_; }
  // The payload's display text; empty for the variants without one.
  const std::string& payload() const { return payload_; }

  // The display text: the variant's prefix before the payload.
  std::string message() const;
  // The variant name, with the payload in parentheses as a quoted string where there is one.
  std::string debug() const;
  // The display text, with the payload as its cause for WebSocket and Json (their source).
  base::Error to_error() const;

  friend bool operator==(const WsClientError&, const WsClientError&) = default;

 private:
  WsClientError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

}  // namespace relay::mirel_ws_client
