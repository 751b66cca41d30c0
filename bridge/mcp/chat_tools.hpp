#pragma once
// The platform-identity reader that the chat tools go through: the agent's platform identity is
// read once from the backend (one reader at a time, retried after a failure) and kept for the
// server's life. The platform's REST client is not part of this build yet, so once the identity is
// in place the chat tools answer a failure naming it.

#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "base/error/error.hpp"
#include "bridge/mcp/call.hpp"
#include "bridge/mcp/service.hpp"
#include "sdk/config/secret.hpp"

namespace bridge::mcp {

inline constexpr std::string_view kChatClientMissing = "Chat tools need the platform chat client, which this build lacks";

class ChatAdapter {
 public:
  ChatAdapter(std::string base, std::string_view token) : base_(std::move(base)), token_(token) {}

  const std::string& base() const { return base_; }

  // The agent's platform public id (lowercase hyphenated UUID), read on first use.
  boost::asio::awaitable<base::Result<std::string>> get();

  boost::asio::awaitable<CallAnswer> list_chats(ListChatsArgs args);
  boost::asio::awaitable<CallAnswer> get_chat(GetChatArgs args);
  boost::asio::awaitable<CallAnswer> read_messages(ReadMessagesArgs args);

 private:
  boost::asio::awaitable<base::Result<std::string>> read_identity() const;
  std::optional<std::string> cached() const;

  std::string base_;
  sdk::config::SecretString token_;
  base::async::Semaphore permit_{1};
  mutable std::mutex mutex_;
  std::optional<std::string> identity_;  // filled once, never emptied
};

}  // namespace bridge::mcp
