#include "bridge/mcp/chat_tools.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/net/http_client.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;
using adapters::vrell::VrellChatAdapter;
using Client = std::shared_ptr<const VrellChatAdapter>;

namespace {

bool limit_in_range(const std::optional<std::uint32_t>& limit) { return !limit || (*limit >= 1 && *limit <= 200); }

std::optional<std::uint64_t> widen(const std::optional<std::uint32_t>& limit) {
  if (!limit) return std::nullopt;
  return *limit;
}

CallAnswer answer(const adapters::core::Result<base::json::Value>& value) {
  if (!value) return ToolResult::failure(value.error().display());
  return ToolResult::success(base::json::write_compact(*value));
}

}  // namespace

Client ChatAdapter::cached() const {
  std::lock_guard lock(mutex_);
  return client_;
}

asio::awaitable<base::Result<Client>> ChatAdapter::build() const {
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
  auto client = VrellChatAdapter::create(base_, std::string(token_.expose()), agent->as_string());
  if (!client) co_return base::fail(client.error().display());
  co_return std::make_shared<const VrellChatAdapter>(std::move(*client));
}

asio::awaitable<base::Result<Client>> ChatAdapter::get() {
  if (auto known = cached()) co_return known;
  auto permit = co_await permit_.acquire();
  if (auto known = cached()) co_return known;
  auto built = co_await build();
  if (!built) co_return std::unexpected(std::move(built.error()));
  std::lock_guard lock(mutex_);
  client_ = *built;
  co_return std::move(*built);
}

asio::awaitable<CallAnswer> ChatAdapter::list_chats(ListChatsArgs args) {
  auto client = co_await get();
  if (!client) co_return ToolResult::failure(client.error().message());
  if (!limit_in_range(args.limit)) co_return RpcError{-32602, std::string(kLimitRange)};
  auto page = co_await (*client)->list_sessions(std::move(args.cursor), widen(args.limit));
  if (!page) co_return ToolResult::failure(page.error().display());
  base::json::Array references;
  for (const auto& item : page->find("items")->as_array()) {
    const base::json::Value* id = item.find("id");
    if (!id || !id->is_string()) co_return ToolResult::failure("Missing platform session ID");
    auto reference = (*client)->session_reference(id->as_string());
    if (!reference) co_return ToolResult::failure(reference.error().display());
    references.emplace_back(std::move(*reference));
  }
  base::json::Object result;
  result.set("page", std::move(*page));
  result.set("references", std::move(references));
  co_return ToolResult::success(base::json::write_compact(base::json::Value(std::move(result))));
}

asio::awaitable<CallAnswer> ChatAdapter::get_chat(GetChatArgs args) {
  auto client = co_await get();
  if (!client) co_return ToolResult::failure(client.error().message());
  co_return answer(co_await (*client)->lookup_session(args.source));
}

asio::awaitable<CallAnswer> ChatAdapter::read_messages(ReadMessagesArgs args) {
  auto client = co_await get();
  if (!client) co_return ToolResult::failure(client.error().message());
  if (!limit_in_range(args.limit)) co_return RpcError{-32602, std::string(kLimitRange)};
  co_return answer(co_await (*client)->lookup_messages(args.source, std::move(args.cursor), widen(args.limit)));
}

}  // namespace bridge::mcp
