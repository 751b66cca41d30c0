#include "runner/mcp/port.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>

namespace runner::mcp {

using runner::protocol::Executor;
using runner::protocol::LaunchConfig;

namespace {

constexpr std::string_view kPortRule = "VRELL_ACP_MCP_PORT must be an integer from 1 to 65535";

// Decimal digits with at most one leading '+', as an unsigned 16-bit number.
base::Result<std::uint16_t> parse_u16(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return base::fail("cannot parse integer from empty string");
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::fail("invalid digit found in string");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return base::fail("number too large to fit in target type");
  }
  return static_cast<std::uint16_t>(value);
}

const std::string* lookup(const LaunchConfig& c, std::string_view name) {
  if (auto it = c.env.find(std::string(name)); it != c.env.end()) return &it->second;
  if (auto it = c.secrets.find(std::string(name)); it != c.secrets.end()) return &it->second;
  return nullptr;
}

}  // namespace

bool loopback_port_in_use(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SO_REUSEADDR as a server would set it: only a live listener or bound socket counts as taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0;
  ::close(fd);
  return taken;
}

base::Result<std::optional<std::uint16_t>> requested_port(const LaunchConfig& config) {
  const std::string* value = lookup(config, kPortVar);
  if (!value) return std::optional<std::uint16_t>();
  auto port = parse_u16(*value);
  if (!port) return std::unexpected(port.error().context(std::string(kPortRule)));
  if (*port == 0) return base::fail(std::string(kPortRule));
  return std::optional<std::uint16_t>(*port);
}

base::Result<void> allocate(PortSubject& subject, std::span<const PortClaim> all, std::optional<std::uint16_t> requested,
                            const PortProbe& in_use) {
  if (subject.executor == Executor::Docker) {
    subject.mcp_port.reset();
    return {};
  }
  std::set<std::uint16_t> taken;
  for (const auto& claim : all) {
    if (claim.assignment_id == subject.assignment_id || claim.executor != Executor::Process || !claim.mcp_port) continue;
    if (*claim.mcp_port == 0 || !taken.insert(*claim.mcp_port).second) {
      return base::fail("invalid or conflicting persisted MCP port allocation");
    }
  }
  if (requested || subject.mcp_port) {
    const std::uint16_t port = requested ? *requested : *subject.mcp_port;
    if (port == 0 || taken.contains(port)) {
      return base::fail(fmt::format("MCP port {} is invalid or reserved by another process assignment", port));
    }
    subject.mcp_port = port;
    return {};
  }
  for (std::uint32_t port = kFirstPort; port <= 65535; ++port) {
    const auto p = static_cast<std::uint16_t>(port);
    if (taken.contains(p)) continue;
    if (in_use && in_use(p)) continue;
    subject.mcp_port = p;
    return {};
  }
  return base::fail("no MCP ports available in runner inventory");
}

base::Result<void> configure(LaunchConfig& config, std::optional<std::uint16_t> port) {
  auto requested = requested_port(config);
  if (!requested) return std::unexpected(requested.error());
  const std::uint16_t chosen = requested->value_or(port.value_or(kFirstPort));
  if (!lookup(config, kPortVar)) config.env[std::string(kPortVar)] = fmt::format("{}", chosen);
  if (!lookup(config, kServerVar)) config.env[std::string(kServerVar)] = fmt::format("http://127.0.0.1:{}/mcp", chosen);
  return {};
}

}  // namespace runner::mcp
