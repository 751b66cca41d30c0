/*
 * Builds the list of MCP servers the host adds, and recognises one agent by its program name
 * together with the name it reports. Configuration errors are logged and cost only the entries
 * concerned.
 */
#include "bridge/capabilities/host_mcp.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "bridge/mcp/setup.hpp"

namespace bridge::capabilities {

using base::json::Value;

namespace {
constexpr std::string_view kTarget = "vrell_acp::capabilities";
constexpr std::string_view kAdditionalVar = "VRELL_ADDITIONAL_MCP_SERVERS";
}  // namespace

std::vector<Value> host_mcp_additions(const Attachments& attachments) {
  std::vector<Value> out;
  if (auto local = attachments.setup_server()) out.push_back(std::move(*local));
  if (auto product = mcp::setup::product_server()) out.push_back(std::move(*product));
  // Added unconditionally, so the list is never empty.
  out.push_back(mcp::setup::docs_server());
  auto extra = mcp::setup::additional_servers();
  if (!extra) {
    base::log::warn(kTarget, fmt::format("ignoring {}: {}", kAdditionalVar, extra.error().message()));
    // A variable that cannot be read as a whole still leaves the servers collected above.
    return out;
  }
  for (Value& entry : *extra) {
    if (!mcp::setup::validate_server(entry)) {
      // The warning leaves out the entry's content.
      base::log::warn(kTarget, fmt::format("skipping invalid {} entry", kAdditionalVar));
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

bool native_mcp_configuration_preserved(std::string_view program, const Value& negotiated_result) {
  std::string_view component = program;
  std::string_view trimmed = program;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  // "/usr/bin/opencode/" loses its slash above and gives "opencode" here; a name without any slash
  // is taken whole.
  std::string_view last = trimmed.substr(trimmed.rfind('/') == std::string_view::npos ? 0 : trimmed.rfind('/') + 1);
  // ".." and a bare "/" have no last component; a non-UTF-8 one counts as the whole text.
  if (!last.empty() && last != ".." && base::text::is_valid_utf8(last)) component = last;
  if (component != "opencode") return false;
  const Value* info = negotiated_result.find("agentInfo");
  const Value* name = info ? info->find("name") : nullptr;
  // Both names must match exactly, including case; a missing or non-string name gives false.
  return name && name->is_string() && name->as_string() == "OpenCode";
}

}  // namespace bridge::capabilities
