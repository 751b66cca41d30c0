#pragma once
// The part of the chat bridge's attachment service that the interposer needs: the flag the
// WebSocket host's loopback MCP listener sets once it is bound, and the local MCP entry built from
// it. The full service joins this type when the chat bridge lands.

#include <atomic>
#include <optional>

#include "base/json/value.hpp"

namespace bridge::capabilities {

class Attachments {
 public:
  // Set while the loopback MCP listener serves.
  std::atomic<bool> listener_bound{false};

  // The "quellan-agents" entry for the loopback MCP server, with the agents API key as bearer;
  // nothing (silently) while the listener is unbound, without a key, or when the endpoint settings
  // are invalid. Reads the environment on every call.
  std::optional<base::json::Value> setup_server() const;
};

}  // namespace bridge::capabilities
