#pragma once
// The MCP tool server's state, `ChatService`: four shared handles that every MCP session clones,
// and the answer shapes of its two operations, the tool list and the tool call.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "base/net/headers.hpp"

namespace bridge::attachments {
class Attachments;
}
namespace sdk::host_access {
struct HostRuntime;
}

namespace bridge::mcp {

class ChatAdapter;
class ContextService;

inline constexpr std::string_view kServerName = "quellan-agents";
inline constexpr std::string_view kServerVersion = "0.14.0";

// The strictly decoded artifact of a `materialize_artifact` request body.
using Dictionary = std::shared_ptr<const base::json::Value>;

// What a tool call may read of its HTTP request: the head, and the captured artifact.
struct RequestHead {
  std::string method;
  std::string uri;
  base::net::Headers headers;
  Dictionary dictionary;  // the head's own extension; null when nothing was captured
};

struct RequestContext {
  const RequestHead* head = nullptr;
};

// A tool result: exactly one text block and `isError`.
struct ToolResult {
  std::string text;
  bool is_error = false;

  static ToolResult success(std::string text) { return {std::move(text), false}; }
  static ToolResult failure(std::string text) { return {std::move(text), true}; }
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

// A JSON-RPC error object; the tool call only ever yields -32602.
struct RpcError {
  int code = -32602;
  std::string message;
  friend bool operator==(const RpcError&, const RpcError&) = default;
};

using CallAnswer = std::variant<ToolResult, RpcError>;

inline constexpr std::string_view kArgumentsNull = "Tool arguments cannot be null";
inline constexpr std::string_view kUndecodable = "Invalid chat tool or arguments";
inline constexpr std::string_view kMissingArtifact = "Missing validated artifact";
inline constexpr std::string_view kLimitRange = "Expected limit 1..=200";
inline constexpr std::string_view kHostedRuntimeRequired = "Hosted runtime required";

struct ChatService {
  std::shared_ptr<ChatAdapter> chats;
  std::shared_ptr<::bridge::attachments::Attachments> attachments;
  std::shared_ptr<ContextService> context;
  std::shared_ptr<const sdk::host_access::HostRuntime> host;  // null without a host runtime

  // The `tools/list` result: {"tools":[...]} with the eleven entries.
  base::json::Value list_tools() const;
  // One `tools/call`. `arguments` is absent when the request had none (or null).
  boost::asio::awaitable<CallAnswer> call_tool(std::string name, std::optional<base::json::Object> arguments,
                                               RequestContext context) const;
};

}  // namespace bridge::mcp
