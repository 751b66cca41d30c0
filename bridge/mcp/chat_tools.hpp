#pragma once
// The chat tools and the platform-identity reader they go through: the agent's platform identity
// is read once from the backend (one reader at a time, retried after a failure) and becomes the
// one chat-service client of the server's life, shared by every call.

#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/vrell/adapter.hpp"
#include "base/async/semaphore.hpp"
#include "base/error/error.hpp"
#include "bridge/mcp/call.hpp"
#include "bridge/mcp/service.hpp"
#include "sdk/config/secret.hpp"

namespace bridge::mcp {

class ChatAdapter {
 public:
  ChatAdapter(std::string base, std::string_view token) : base_(std::move(base)), token_(token) {}

  const std::string& base() const { return base_; }

  // The chat-service client, built on first use from the agent's platform identity.
  boost::asio::awaitable<base::Result<std::shared_ptr<const adapters::vrell::VrellChatAdapter>>> get();

  boost::asio::awaitable<CallAnswer> list_chats(ListChatsArgs args);
  boost::asio::awaitable<CallAnswer> get_chat(GetChatArgs args);
  boost::asio::awaitable<CallAnswer> read_messages(ReadMessagesArgs args);

 private:
  boost::asio::awaitable<base::Result<std::shared_ptr<const adapters::vrell::VrellChatAdapter>>> build() const;
  std::shared_ptr<const adapters::vrell::VrellChatAdapter> cached() const;

  std::string base_;
  sdk::config::SecretString token_;
  base::async::Semaphore permit_{1};
  mutable std::mutex mutex_;
  std::shared_ptr<const adapters::vrell::VrellChatAdapter> client_;  // filled once, never emptied
};

}  // namespace bridge::mcp
