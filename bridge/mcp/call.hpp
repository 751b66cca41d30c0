#pragma once
// One decoded tool call: the tool name picks the variant, the arguments object its record.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json/value.hpp"
#include "sdk/host_access/host_access.hpp"

namespace bridge::mcp {

struct MaterializeArtifactArgs {
  std::string target_session_id;
  std::string request_id;
};
struct AttachFileArgs {
  std::string path;
  std::string session_id;
  bool overwrite = false;
};
struct ListChatsArgs {
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
struct GetChatArgs {
  std::string source;
};
struct ReadMessagesArgs {
  std::string source;
  std::optional<std::string> cursor;
  std::optional<std::uint32_t> limit;
};
struct VrellSoulArgs {};
struct VrellUserArgs {};
struct VrellPersonaResolveArgs {};

// In the declared order of the tools.
using ChatCall = std::variant<sdk::host_access::HostAccessRequest, sdk::host_access::ConnectRequest,
                              sdk::host_access::ExecRequest, MaterializeArtifactArgs, AttachFileArgs, ListChatsArgs,
                              GetChatArgs, ReadMessagesArgs, VrellSoulArgs, VrellUserArgs, VrellPersonaResolveArgs>;

// Decodes {"name": ..., "arguments": {...}}. The failure carries no detail.
std::optional<ChatCall> decode_call(const base::json::Value& call);

}  // namespace bridge::mcp
