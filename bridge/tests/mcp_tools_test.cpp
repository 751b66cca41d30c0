// The tool server's fixed parts: call decoding, the dispatch's order of checks and its answer
// shapes, the wrapping of outcomes, the catalogue against its golden text, the bearer check and
// the router's start-up errors.

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "bridge/mcp/call.hpp"
#include "bridge/mcp/chat_tools.hpp"
#include "bridge/mcp/context_service.hpp"
#include "bridge/mcp/results.hpp"
#include "bridge/mcp/router.hpp"
#include "bridge/mcp/transport.hpp"
#include "sdk/host_access/runtime.hpp"

namespace bridge::mcp {
namespace {

base::json::Value json(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad json in test: " + std::string(text));
  return *v;
}

template <class T>
T run(boost::asio::awaitable<T> body) {
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  return runtime.block_on(std::move(body));
}

context::Lookup table(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::size_t> decoded_index(std::string_view name, std::string_view arguments) {
  auto call = json(std::string(R"({"name":)") + base::json::quote(name) + R"(,"arguments":)" + std::string(arguments) + "}");
  auto decoded = decode_call(call);
  if (!decoded) return std::nullopt;
  return decoded->index();
}

TEST(McpDecode, TableOfCalls) {
  struct Case {
    std::string_view name;
    std::string_view arguments;
    std::optional<std::size_t> variant;
  };
  const std::vector<Case> cases = {
      {"get_chat", R"({"source":"x"})", 6},
      {"Get_Chat", R"({"source":"x"})", std::nullopt},
      {"get_chat ", R"({"source":"x"})", std::nullopt},
      {"unknown_tool", "{}", std::nullopt},
      {"vrell_soul", "{}", 8},
      {"vrell_user", "{}", 9},
      {"vrell_persona_resolve", "{}", 10},
      {"vrell_soul", R"({"x":1})", std::nullopt},
      {"vrell_persona_resolve", R"({"x":1})", std::nullopt},
      {"list_chats", "{}", 5},
      {"list_chats", R"({"limit":0})", 5},
      {"list_chats", R"({"limit":201})", 5},
      {"list_chats", R"({"limit":4294967295})", 5},
      {"list_chats", R"({"limit":-1})", std::nullopt},
      {"list_chats", R"({"limit":1.5})", std::nullopt},
      {"list_chats", R"({"limit":2e1})", std::nullopt},
      {"list_chats", R"({"limit":4294967296})", std::nullopt},
      {"list_chats", R"({"limit":"5"})", std::nullopt},
      {"list_chats", R"({"cursor":""})", 5},
      {"list_chats", R"({"source":"x"})", std::nullopt},
      {"get_chat", R"({"source":"x","limit":5})", std::nullopt},
      {"get_chat", "{}", std::nullopt},
      {"get_chat", R"({"source":{"a":null}})", std::nullopt},
      {"read_messages", "{}", std::nullopt},
      {"read_messages", R"({"source":"x"})", 7},
      {"read_messages", R"({"limit":5,"cursor":"c","source":"x"})", 7},
      {"attach_file", R"({"path":"/a","sessionId":"s"})", 4},
      {"attach_file", R"({"path":"/a","sessionId":"s","overwrite":"true"})", std::nullopt},
      {"attach_file", R"({"path":"/a"})", std::nullopt},
      {"materialize_artifact", R"({"targetSessionId":"s","requestId":"r"})", std::nullopt},
      {"materialize_artifact", R"({"targetSessionId":"s","requestId":"","artifact":5})", 3},
      {"materialize_artifact", R"({"targetSessionId":"s","requestId":"r","artifact":{},"x":1})", std::nullopt},
      {"host_exec", R"({"exposure":"0D5F3B1E8C2A4F6EB9D71A3C5E7F9B2D"})", 2},
      {"host_exec", R"({"exposure":"not-a-uuid"})", std::nullopt},
      {"host_exec", R"({"exposure":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d","stdin_base64":"aGk="})", 2},
      {"host_exec", R"({"exposure":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d","stdin_base64":"aGk"})", std::nullopt},
      {"host_connect", R"({"host":"h","port":22})", 1},
      {"host_connect", R"({"host":"h","port":0})", std::nullopt},
      {"host_connect", R"({"host":"h","port":65536})", std::nullopt},
      {"host_connect", R"({"host":"h","port":22,"local_port":8080})", 1},
      {"host_connect", R"({"host":"h","port":22,"other":1})", std::nullopt},
      {"host_request", R"({"host":"h","targetSessionId":"t","requestId":"r","operation":{"kind":"connect","port":5}})", 0},
      {"host_request", R"({"host":"h","targetSessionId":"t","requestId":"r","operation":{"kind":"exec","argv":["ls"],"timeout":0}})",
       std::nullopt},
      {"host_request", R"({"host":"h","targetSessionId":"t","requestId":"r","operation":{"kind":"exec","argv":["ls"],"cwd":null}})", 0},
      {"host_request", R"({"host":"h","targetSessionId":"t","requestId":"r","operation":{"kind":"launch"}})", std::nullopt},
      {"host_request", R"({"host":"h","targetSessionId":"t","requestId":"r"})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoded_index(c.name, c.arguments), c.variant) << c.name << " " << c.arguments;
}

TEST(McpDecode, FieldsKeepTheirValues) {
  auto list = decode_call(json(R"({"name":"read_messages","arguments":{"source":" S ","cursor":"","limit":7}})"));
  ASSERT_TRUE(list);
  const auto& read = std::get<ReadMessagesArgs>(*list);
  EXPECT_EQ(read.source, " S ");
  EXPECT_EQ(read.cursor, "");
  EXPECT_EQ(read.limit, 7u);
  auto attach = decode_call(json(R"({"name":"attach_file","arguments":{"path":"p","sessionId":"s"}})"));
  ASSERT_TRUE(attach);
  EXPECT_FALSE(std::get<AttachFileArgs>(*attach).overwrite);
  auto exec = decode_call(json(R"({"name":"host_exec","arguments":{"exposure":"{0D5F3B1E-8C2A-4F6E-B9D7-1A3C5E7F9B2D}"}})"));
  ASSERT_TRUE(exec);
  EXPECT_EQ(std::get<sdk::host_access::ExecRequest>(*exec).exposure.to_string(), "0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d");
}

// A service whose context and chat services point nowhere reachable.
ChatService offline_service(bool with_host) {
  ChatService service;
  service.chats = std::make_shared<ChatAdapter>("http://127.0.0.1:9/agents", "key");
  service.context = std::make_shared<ContextService>(ContextService::from_env(table({}), "key"));
  if (with_host) {
    auto host = std::make_shared<sdk::host_access::HostRuntime>();
    host->identity.base_url = "ws://127.0.0.1:9/ws";
    service.host = host;
  }
  return service;
}

CallAnswer call(const ChatService& service, std::string name, std::optional<std::string_view> arguments,
                const RequestHead* head = nullptr) {
  std::optional<base::json::Object> args;
  if (arguments) args = json(*arguments).as_object();
  return run(service.call_tool(std::move(name), std::move(args), RequestContext{head}));
}

TEST(McpDispatch, OrderOfChecksAndAnswerKinds) {
  const ChatService service = offline_service(false);
  const std::string exposure = R"({"exposure":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d"})";
  struct Case {
    std::string name;
    std::optional<std::string> arguments;
    CallAnswer answer;
  };
  const std::vector<Case> cases = {
      {"list_chats", R"({"cursor":null})", RpcError{-32602, "Tool arguments cannot be null"}},
      {"vrell_soul", R"({"x":null})", RpcError{-32602, "Tool arguments cannot be null"}},
      {"unknown", R"({"x":null})", RpcError{-32602, "Tool arguments cannot be null"}},
      {"get_chat", R"({"source":{"a":null}})", RpcError{-32602, "Invalid chat tool or arguments"}},
      {"unknown", std::nullopt, RpcError{-32602, "Invalid chat tool or arguments"}},
      {"host_exec", R"({"exposure":"nope"})", RpcError{-32602, "Invalid chat tool or arguments"}},
      {"host_exec", exposure, ToolResult::failure("Hosted runtime required")},
      {"host_connect", R"({"host":"h","port":22})", ToolResult::failure("Hosted runtime required")},
      {"host_request",
       R"({"host":"h","targetSessionId":"t","requestId":"r","operation":{"kind":"connect","port":5}})",
       ToolResult::failure("Hosted runtime required")},
      {"materialize_artifact", R"({"targetSessionId":"s","requestId":"r","artifact":{}})",
       RpcError{-32602, "Missing validated artifact"}},
      // The context base was never derived: its message is the failure text.
      {"vrell_soul", std::nullopt, ToolResult::failure("VRELL_AGENTS_API_BASE is required for quellan-agents")},
      {"vrell_user", "{}", ToolResult::failure("VRELL_AGENTS_API_BASE is required for quellan-agents")},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> args;
    if (c.arguments) args = *c.arguments;
    EXPECT_EQ(call(service, c.name, args), c.answer) << c.name << " " << c.arguments.value_or("(none)");
  }
}

TEST(McpDispatch, HostToolsRunOnlyWithARuntime) {
  const ChatService service = offline_service(true);
  auto answer = call(service, "host_exec", R"({"exposure":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d"})");
  auto* result = std::get_if<ToolResult>(&answer);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_error);
  EXPECT_NE(result->text, "Hosted runtime required");
}

TEST(McpDispatch, ArtifactMissingFromTheHeadIsRefusedBeforeTheTool) {
  const ChatService service = offline_service(false);
  RequestHead head;
  EXPECT_EQ(call(service, "materialize_artifact", R"({"targetSessionId":"s","requestId":"r","artifact":{}})", &head),
            CallAnswer(RpcError{-32602, "Missing validated artifact"}));
  head.dictionary = std::make_shared<const base::json::Value>(json(R"({"v":1,"data":{}})"));
  auto answer = call(service, "materialize_artifact", R"({"targetSessionId":"s","requestId":"r","artifact":{}})", &head);
  EXPECT_TRUE(std::holds_alternative<ToolResult>(answer));
}

TEST(McpResults, WrappingRules) {
  EXPECT_EQ(context_result_text(json(R"("say \"hi\"\n")")), "say \"hi\"\n");
  EXPECT_EQ(context_result_text(json(R"({ "b" : 1, "a" : [ 1.50 , "x\u0001/" ] })")), R"({"b":1,"a":[1.50,"x\u0001/"]})");
  EXPECT_EQ(attach_result_text(json(R"({"text":"Shared `x`.","uri":"file:///x"})")), "Shared `x`.");
  EXPECT_EQ(attach_result_text(json(R"({"text":5,"uri":"u"})")), R"({"text":5,"uri":"u"})");
  EXPECT_EQ(attach_result_text(json(R"({"uri":"u"})")), R"({"uri":"u"})");
  EXPECT_EQ(json_result_text(json(R"({"n":12345678901234567890123,"s":"é\u007f"})")),
            "{\"n\":12345678901234567890123,\"s\":\"é\x7f\"}");
}

TEST(McpCatalogue, ListEqualsTheGoldenText) {
  std::ifstream in(std::string(VRELL_SOURCE_DIR) + "/bridge/tests/fixtures/tools_list.json");
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(base::json::write_compact(offline_service(false).list_tools()), golden.str());
  EXPECT_EQ(base::json::write_compact(offline_service(true).list_tools()), golden.str());
}

TEST(McpRouter, BearerMustMatchExactly) {
  Router router(offline_service(false), "Bearer key-1");
  EXPECT_TRUE(router.authorized("Bearer key-1"));
  for (std::string_view wrong : {"", "bearer key-1", "Bearer  key-1", "Bearer key-1x", "Bearer key-", "Bearer key-2",
                                 "Bearer key-1 ", "Bearer"})
    EXPECT_FALSE(router.authorized(wrong)) << wrong;
}

TEST(McpRouter, StartUpErrorsInOrder) {
  const std::string api = "http://127.0.0.1:1/api";
  struct Case {
    std::map<std::string, std::string> env;
    std::string relay;
    std::string key;
    std::optional<std::string> error;  // nothing: built
    bool host = false;
  };
  const std::vector<Case> cases = {
      {{}, "ws://x/ws", "k", "VRELL_AGENTS_API_BASE is required for quellan-agents"},
      {{{"VRELL_AGENTS_API_BASE", "  "}}, "ws://x/ws", "k", "VRELL_AGENTS_API_BASE is required for quellan-agents"},
      {{{"VRELL_AGENTS_API_BASE", "ftp://x"}}, "ws://x/ws", "k", "Invalid product API base"},
      {{{"VRELL_AGENTS_API_BASE", api}, {"VRELL_HOST_RUNTIME_PROOF", "p"}}, "not a url", "k",
       "relative URL without a base"},
      {{{"VRELL_AGENTS_API_BASE", api}, {"VRELL_HOST_RUNTIME_PROOF", ""}}, "not a url", "k", std::nullopt, false},
      {{{"VRELL_AGENTS_API_BASE", api}}, "not a url", "", "MCP requires an existing bearer credential"},
      {{{"VRELL_AGENTS_API_BASE", api}}, "ws://x/ws", "a\nb", "Invalid MCP bearer credential"},
      {{{"VRELL_AGENTS_API_BASE", api}}, "ws://x/ws", "a\x7f" "b", "Invalid MCP bearer credential"},
      {{{"VRELL_AGENTS_API_BASE", api}}, "ws://x/ws", "a\tb", std::nullopt},
      {{{"VRELL_AGENTS_API_BASE", api}}, "ws://x/ws", "clé", std::nullopt},
      {{{"VRELL_AGENTS_API_BASE", api}, {"VRELL_HOST_RUNTIME_PROOF", " p "}}, "ws://x/ws", "k", std::nullopt, true},
  };
  for (const auto& c : cases) {
    auto router = runtime_router(c.relay, nullptr, c.key, table(c.env));
    if (c.error) {
      ASSERT_FALSE(router) << *c.error;
      EXPECT_EQ(router.error().message(), *c.error);
    } else {
      ASSERT_TRUE(router) << router.error().message();
    }
  }
}

TEST(McpRouter, HostRuntimeKeepsThePathAndDropsQueryAndFragment) {
  auto lookup = table({{"VRELL_AGENTS_API_BASE", "http://127.0.0.1:1"}, {"VRELL_HOST_RUNTIME_PROOF", " proof "}});
  auto router = runtime_router("WSS://Relay.Example:8443/base/ws?token=t#frag", nullptr, "key", lookup);
  ASSERT_TRUE(router);
  // Without a host runtime the host tools answer at once; with one they go on to the relay.
  auto answer = run((*router)->transport().service().call_tool(
      "host_exec", json(R"({"exposure":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d"})").as_object(), {}));
  ASSERT_TRUE(std::holds_alternative<ToolResult>(answer));
  EXPECT_NE(std::get<ToolResult>(answer).text, "Hosted runtime required");
  const auto& host = *(*router)->transport().service().host;
  EXPECT_EQ(host.identity.base_url, "wss://relay.example:8443/base/ws");
  EXPECT_EQ(host.identity.role, "runtime");
  EXPECT_EQ(host.identity.bearer.expose(), "key");
  EXPECT_EQ(host.identity.proof.expose(), " proof ");
}

TEST(McpVersions, Negotiation) {
  EXPECT_EQ(negotiate_version("2025-06-18"), "2025-06-18");
  EXPECT_EQ(negotiate_version("2024-11-05"), "2024-11-05");
  EXPECT_EQ(negotiate_version("2026-07-28"), "2025-11-25");
  EXPECT_EQ(negotiate_version("2024-10-07"), "2025-11-25");
  EXPECT_EQ(negotiate_version("later"), "2025-11-25");
}

}  // namespace
}  // namespace bridge::mcp
