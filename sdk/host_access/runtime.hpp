#pragma once
// The host-access runtime an agent holds for the life of the program: the relay base and the
// identity that authenticates every relay connection. The relay client's operations take it.

#include <string>

#include "sdk/config/secret.hpp"

namespace sdk::host_access {

// Who the relay sees: the bearer and proof are wiped when the identity goes and never logged.
struct Identity {
  std::string base_url;  // the relay base: no query, no fragment
  sdk::config::SecretString bearer;
  std::string role = "runtime";  // a publisher uses "host"
  sdk::config::SecretString proof;
};

// Built once at MCP set-up and shared read-only.
struct HostRuntime {
  std::string relay_base;  // the backend WebSocket URL without query and fragment
  Identity identity;
};

}  // namespace sdk::host_access
