#pragma once
// Which host MCP servers a session set-up gets, and for which agents.

#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "bridge/attachments/service.hpp"

namespace bridge::capabilities {

// The process's attachment service, as the interposer holds it.
using Attachments = ::bridge::attachments::Attachments;

// The loopback entry (when the attachment service offers one), the product entry, the
// documentation entry and the valid additional entries, in that order. Never fails.
std::vector<base::json::Value> host_mcp_additions(const Attachments& attachments);

// Only an agent program named "opencode" that reports the name "OpenCode" keeps its own MCP
// configuration alongside host entries.
bool native_mcp_configuration_preserved(std::string_view program, const base::json::Value& negotiated_result);

}  // namespace bridge::capabilities
