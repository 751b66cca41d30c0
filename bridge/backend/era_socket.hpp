#pragma once
// The message type of a socket era's outgoing queue: everything that reaches the backend socket
// goes through one bounded queue drained by the era's writer.

#include <cstdint>
#include <string>

#include "base/async/channel.hpp"

namespace bridge::backend {

struct WsMessage {
  enum class Kind { Text, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;              // text, or the ping/pong payload, or the close reason
  std::uint16_t close_code = 0;  // Close only

  static WsMessage text(std::string t) { return WsMessage{Kind::Text, std::move(t), 0}; }
  static WsMessage ping(std::string payload = {}) { return WsMessage{Kind::Ping, std::move(payload), 0}; }
  bool operator==(const WsMessage&) const = default;
};

// Capacity of an era's outgoing queue.
inline constexpr std::size_t kEraQueueCapacity = 256;

using EraSender = base::async::mpsc::Sender<WsMessage>;
using EraReceiver = base::async::mpsc::Receiver<WsMessage>;

}  // namespace bridge::backend
