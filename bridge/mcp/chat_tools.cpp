#include "bridge/mcp/chat_tools.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/net/http_client.hpp"
#include "base/uuid/uuid.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;

namespace {

bool limit_in_range(const std::optional<std::uint32_t>& limit) { return !limit || (*limit >= 1 && *limit <= 200); }

}  // namespace

std::optional<std::string> ChatAdapter::cached() const {
  std::lock_guard lock(mutex_);
  return identity_;
}

asio::awaitable<base::Result<std::string>> ChatAdapter::read_identity() const {
  base::net::HttpRequest request;
  request.url = base_ + "/deployments/auth/me";
  request.headers.add("Authorization", "Bearer " + std::string(token_.expose()));
  base::net::HttpOptions options;
  options.timeout = std::chrono::seconds(30);
  options.max_redirects = 0;
  options.proxy_from_environment = false;
  auto reply = co_await base::net::fetch(std::move(request), options);
  if (!reply) {
    if (reply.error().kind == base::net::NetErrorKind::BodyTooLarge) co_return base::fail("Invalid platform identity JSON");
    co_return base::fail("Platform identity read failed");
  }
  if (reply->status < 200 || reply->status > 299) co_return base::fail(fmt::format("Platform identity HTTP {}", reply->status));
  auto body = base::json::parse(reply->body);
  if (!body) co_return base::fail("Invalid platform identity JSON");
  const base::json::Value* agent = body->find("agent_id");
  if (!agent || !agent->is_string()) co_return base::fail("Runtime agent identity required");
  auto id = base::uuid::Uuid::parse(agent->as_string());
  if (!id) co_return base::fail("Expected platform public UUID");
  co_return id->to_string();
}

asio::awaitable<base::Result<std::string>> ChatAdapter::get() {
  if (auto known = cached()) co_return *known;
  auto permit = co_await permit_.acquire();
  if (auto known = cached()) co_return *known;
  auto read = co_await read_identity();
  if (!read) co_return std::unexpected(std::move(read.error()));
  std::lock_guard lock(mutex_);
  identity_ = *read;
  co_return std::move(*read);
}

asio::awaitable<CallAnswer> ChatAdapter::list_chats(ListChatsArgs args) {
  auto identity = co_await get();
  if (!identity) co_return ToolResult::failure(identity.error().message());
  if (!limit_in_range(args.limit)) co_return RpcError{-32602, std::string(kLimitRange)};
  co_return ToolResult::failure(std::string(kChatClientMissing));
}

asio::awaitable<CallAnswer> ChatAdapter::get_chat(GetChatArgs) {
  auto identity = co_await get();
  if (!identity) co_return ToolResult::failure(identity.error().message());
  co_return ToolResult::failure(std::string(kChatClientMissing));
}

asio::awaitable<CallAnswer> ChatAdapter::read_messages(ReadMessagesArgs args) {
  auto identity = co_await get();
  if (!identity) co_return ToolResult::failure(identity.error().message());
  if (!limit_in_range(args.limit)) co_return RpcError{-32602, std::string(kLimitRange)};
  co_return ToolResult::failure(std::string(kChatClientMissing));
}

}  // namespace bridge::mcp
