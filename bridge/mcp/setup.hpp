#pragma once
// MCP server entries the host adds to a session set-up (`session/new`, `session/load`,
// `session/resume`): the loopback tool server, the product API's MCP endpoint, the documentation
// endpoint and extra servers from the environment, and their merge into the caller's request.
// Entries travel as JSON values; the typed reading of the ACP schema serves only as a test.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"

namespace bridge::mcp {

inline constexpr std::uint16_t kDefaultMcpPort = 18521;
inline constexpr std::string_view kSetupLogTarget = "vrell_acp::mcp::setup";

// The loopback MCP endpoint from VRELL_ACP_MCP_PORT and VRELL_ACP_MCP_SERVER.
struct LocalEndpoint {
  std::string server_url;  // always "http://127.0.0.1:{port}/mcp"
  std::uint16_t port = kDefaultMcpPort;

  static base::Result<LocalEndpoint> from_env();
  base::Result<void> validate() const;
  // The "quellan-agents" http entry with `token` as bearer.
  base::json::Value server(std::string_view token) const;
};

// VRELL_AGENTS_API_KEY trimmed; nothing when unset, not UTF-8 or blank. Read at each call.
std::optional<std::string> outbound_auth_token();

namespace setup {

// The documentation MCP endpoint.
inline constexpr std::string_view kDocsUrl = "https://docs.quellan.dev/mcp";

base::json::Value docs_server();
// The "quellan" entry: the product base's path without trailing "/" and "/agents", plus "/mcp".
std::optional<base::json::Value> product_server_from_base(std::string_view base, std::string_view key);
std::optional<base::json::Value> product_server();
base::Result<std::vector<base::json::Value>> additional_servers();
base::Result<void> validate_server(const base::json::Value& entry);
// The request with `params.mcpServers` = caller entries (duplicates dropped), then the host
// additions that survive; an error leaves the caller's request to be forwarded as it came.
base::Result<base::json::Value> augment_setup(const base::json::Value& request, const base::json::Value& negotiated,
                                              const std::vector<base::json::Value>& additions);

}  // namespace setup
}  // namespace bridge::mcp
