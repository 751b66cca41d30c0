#pragma once
// The backend link's listener branch: builds the MCP router and serves it on the loopback port.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace bridge::attachments {
class Attachments;
}

namespace bridge::mcp {

inline constexpr std::string_view kListenerLogTarget = "vrell_acp::transport::outbound_ws";
inline constexpr std::string_view kMcpLogTarget = "vrell_acp::mcp";

// Never completes. Without an agents API key, or after any failure of the set-up (logged as
// "local attachment listener unavailable", the cause dropped), it stays pending and serves nothing.
boost::asio::awaitable<void> serve_attachments(std::string ws_url, std::shared_ptr<::bridge::attachments::Attachments> attachments);

}  // namespace bridge::mcp
