#include "bridge/mcp/chat_tools.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace bridge::mcp {

namespace asio = boost::asio;

asio::awaitable<CallAnswer> ChatAdapter::list_chats(ListChatsArgs) const {
  co_return ToolResult::failure(std::string(kChatClientMissing));
}

asio::awaitable<CallAnswer> ChatAdapter::get_chat(GetChatArgs) const {
  co_return ToolResult::failure(std::string(kChatClientMissing));
}

asio::awaitable<CallAnswer> ChatAdapter::read_messages(ReadMessagesArgs) const {
  co_return ToolResult::failure(std::string(kChatClientMissing));
}

}  // namespace bridge::mcp
