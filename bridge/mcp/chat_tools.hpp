#pragma once
// The platform-identity reader that the chat tools go through. Its platform client is not part of
// this build yet, so the chat tools answer a failure naming it.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "bridge/mcp/call.hpp"
#include "bridge/mcp/service.hpp"
#include "sdk/config/secret.hpp"

namespace bridge::mcp {

inline constexpr std::string_view kChatClientMissing = "Chat tools need the platform chat client, which this build lacks";

class ChatAdapter {
 public:
  ChatAdapter(std::string base, std::string_view token) : base_(std::move(base)), token_(token) {}

  const std::string& base() const { return base_; }

  boost::asio::awaitable<CallAnswer> list_chats(ListChatsArgs args) const;
  boost::asio::awaitable<CallAnswer> get_chat(GetChatArgs args) const;
  boost::asio::awaitable<CallAnswer> read_messages(ReadMessagesArgs args) const;

 private:
  std::string base_;
  sdk::config::SecretString token_;
};

}  // namespace bridge::mcp
