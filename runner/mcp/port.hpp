#pragma once
// Loopback MCP ports for agent runtimes: the port a launch asks for, a stable port per host-process
// assignment, and the two variables that tell the runtime where to serve.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "runner/protocol/launch.hpp"

namespace runner::mcp {

inline constexpr std::uint16_t kFirstPort = 18521;
inline constexpr std::string_view kPortVar = "VRELL_ACP_MCP_PORT";
inline constexpr std::string_view kServerVar = "VRELL_ACP_MCP_SERVER";

// What the allocator needs to know of one persisted record.
struct PortClaim {
  std::string_view assignment_id;
  runner::protocol::Executor executor = runner::protocol::Executor::Process;
  std::optional<std::uint16_t> mcp_port;
};

// The record being started: its identity, executor and current port (replaced by allocate()).
struct PortSubject {
  std::string_view assignment_id;
  runner::protocol::Executor executor = runner::protocol::Executor::Process;
  std::optional<std::uint16_t> mcp_port;
};

// Whether something on this machine already holds the loopback port.
using PortProbe = std::function<bool(std::uint16_t)>;

// Tries to bind 127.0.0.1:port; a refused bind means the port is taken.
bool loopback_port_in_use(std::uint16_t port);

// VRELL_ACP_MCP_PORT of the launch (env first, then secrets), or none.
base::Result<std::optional<std::uint16_t>> requested_port(const runner::protocol::LaunchConfig& config);

// Settles subject.mcp_port against the other records. An automatic choice also skips ports that
// `in_use` reports taken on the machine, so a runtime is never told to serve on a bound port.
base::Result<void> allocate(PortSubject& subject, std::span<const PortClaim> all, std::optional<std::uint16_t> requested,
                            const PortProbe& in_use = loopback_port_in_use);

// Adds the port and server URL to the launch's env unless the configuration already names them.
base::Result<void> configure(runner::protocol::LaunchConfig& config, std::optional<std::uint16_t> port);

}  // namespace runner::mcp
