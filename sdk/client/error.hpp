#pragma once
// Failures of backend requests and their display texts.

#include <string>
#include <string_view>

#include "sdk/config/config.hpp"

namespace sdk::client {

// "404 Not Found"; "<unknown status code>" after the number when HTTP names no reason.
std::string status_text(unsigned status);

struct QuellanError {
  enum class Kind { Transport, Status, FileStatus, InvalidResponse };
  Kind kind = Kind::Transport;
  std::string text;     // Transport and InvalidResponse
  unsigned status = 0;  // Status and FileStatus
  std::string code;     // FileStatus

  static QuellanError transport(std::string text) { return {Kind::Transport, std::move(text), 0, {}}; }
  static QuellanError http_status(unsigned status) { return {Kind::Status, {}, status, {}}; }
  static QuellanError file_status(unsigned status, std::string code) {
    return {Kind::FileStatus, {}, status, std::move(code)};
  }
  static QuellanError invalid_response(std::string text) { return {Kind::InvalidResponse, std::move(text), 0, {}}; }

  std::string display() const;
  // The trace's outcome word: "transport_error", "http_error" or "decode_error".
  std::string_view outcome() const;

  friend bool operator==(const QuellanError&, const QuellanError&) = default;
};

struct CreateApiKeyError {
  enum class Kind { Client, MissingToken, Config, MissingSecret };
  Kind kind = Kind::Client;
  QuellanError client;                                         // Client
  config::ConfigError config = config::ConfigError::InvalidApiBase;  // Config
};

}  // namespace sdk::client
