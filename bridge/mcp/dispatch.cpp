// `tools/call`: null check, decoding, the family's precondition, the tool, and the one answer.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/json/json.hpp"
#include "bridge/context/overrides.hpp"
#include "bridge/mcp/call.hpp"
#include "bridge/mcp/chat_tools.hpp"
#include "bridge/mcp/context_service.hpp"
#include "bridge/mcp/results.hpp"
#include "bridge/mcp/service.hpp"
#include "bridge/mcp/tool_seams.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;
using base::json::Value;

std::string json_result_text(const Value& value) { return base::json::write_compact(value); }

std::string context_result_text(const Value& value) {
  if (const auto* text = value.if_string()) return *text;
  return base::json::write_compact(value);
}

std::string attach_result_text(const Value& value) {
  if (const Value* text = value.find("text"); text && text->is_string()) return text->as_string();
  return base::json::write_compact(value);
}

namespace {

RpcError invalid_params(std::string_view message) { return RpcError{-32602, std::string(message)}; }

CallAnswer from_host(const HostOutcome& outcome) {
  if (!outcome) return ToolResult::failure(outcome.error().display());
  return ToolResult::success(json_result_text(*outcome));
}

asio::awaitable<CallAnswer> run_context(const ContextService& service, ContextQuery query) {
  const bool debug = context::debug_enabled();
  auto value = co_await service.read(query, debug);
  if (!value) co_return ToolResult::failure(value.error().message());
  co_return ToolResult::success(context_result_text(*value));
}

}  // namespace

asio::awaitable<CallAnswer> ChatService::call_tool(std::string name, std::optional<base::json::Object> arguments,
                                                   RequestContext request) const {
  if (arguments) {
    for (const auto& [key, value] : *arguments)
      if (value.is_null()) co_return invalid_params(kArgumentsNull);
  }
  Value call(base::json::Object{{"name", Value(std::move(name))},
                                {"arguments", Value(arguments ? std::move(*arguments) : base::json::Object{})}});
  auto decoded = decode_call(call);
  if (!decoded) co_return invalid_params(kUndecodable);

  switch (decoded->index()) {
    case 0:
    case 1:
    case 2: {
      if (!host) co_return ToolResult::failure(std::string(kHostedRuntimeRequired));
      HostOutcome outcome;
      if (auto* ask = std::get_if<sdk::host_access::HostAccessRequest>(&*decoded))
        outcome = co_await run_host_request(*host, std::move(*ask));
      else if (auto* connect = std::get_if<sdk::host_access::ConnectRequest>(&*decoded))
        outcome = co_await run_host_connect(*host, std::move(*connect));
      else
        outcome = co_await run_host_exec(*host, std::get<sdk::host_access::ExecRequest>(std::move(*decoded)));
      co_return from_host(outcome);
    }
    case 3: {
      if (!request.head || !request.head->dictionary) co_return invalid_params(kMissingArtifact);
      auto text = co_await run_materialize_artifact(attachments, std::get<MaterializeArtifactArgs>(std::move(*decoded)),
                                                    request.head->dictionary);
      if (!text) co_return ToolResult::failure(text.error().message());
      co_return ToolResult::success(std::move(*text));
    }
    case 4: {
      auto outcome = co_await run_attach_file(attachments, std::get<AttachFileArgs>(std::move(*decoded)));
      if (!outcome) co_return ToolResult::failure(outcome.error().message());
      co_return ToolResult::success(attach_result_text(*outcome));
    }
    case 5: {
      ListChatsArgs args = std::get<ListChatsArgs>(std::move(*decoded));
      CallAnswer answer = co_await chats->list_chats(std::move(args));
      co_return answer;
    }
    case 6: {
      GetChatArgs args = std::get<GetChatArgs>(std::move(*decoded));
      CallAnswer answer = co_await chats->get_chat(std::move(args));
      co_return answer;
    }
    case 7: {
      ReadMessagesArgs args = std::get<ReadMessagesArgs>(std::move(*decoded));
      CallAnswer answer = co_await chats->read_messages(std::move(args));
      co_return answer;
    }
    default: {
      const ContextQuery query = decoded->index() == 8   ? ContextQuery::Soul
                                 : decoded->index() == 9 ? ContextQuery::User
                                                         : ContextQuery::Persona;
      CallAnswer answer = co_await run_context(*context, query);
      co_return answer;
    }
  }
}

}  // namespace bridge::mcp
