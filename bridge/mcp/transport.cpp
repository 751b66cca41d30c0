#include "bridge/mcp/transport.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/async/semaphore.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/duration_overrides.hpp"
#include "base/text/text.hpp"
#include "base/uuid/uuid.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;
using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

constexpr std::string_view kLogTarget = "vrell_acp::mcp::server";
// Cache hints for clients that read them: the list may be kept, but only by this client, and
// should be asked for again after a minute.
constexpr int kDefaultTtlMs = 60000;
constexpr std::string_view kDefaultCacheScope = "private";

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The media type of a header value without parameters, lower case.
std::string media_type(std::string_view value) { return lower(trim(value.substr(0, value.find(';')))); }

bool accepts(const base::net::Headers& headers, std::string_view type) {
  for (const auto& header : headers) {
    if (!base::net::iequals(header.name, "accept")) continue;
    std::string_view rest = header.value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      if (media_type(rest.substr(0, comma)) == type) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// localhost, 127.0.0.1 or [::1], with any port or none.
bool allowed_host(const std::optional<std::string>& value) {
  if (!value) return false;
  std::string_view host = *value;
  std::string_view name, port;
  if (host.starts_with('[')) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else {
    auto colon = host.find(':');
    name = host.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
  }
  if (!port.empty()) {
    if (port.size() < 2 || port.front() != ':') return false;
    for (char c : port.substr(1))
      if (c < '0' || c > '9') return false;
  }
  const std::string hostname = lower(name);
  return hostname == "localhost" || hostname == "127.0.0.1" || hostname == "[::1]";
}

Value rpc_error(const Value& id, int code, std::string_view message) {
  return Value(Object{{"jsonrpc", "2.0"}, {"id", id}, {"error", Value(Object{{"code", code}, {"message", message}})}});
}

HttpAnswer json_answer(unsigned status, const Value& body, base::net::Headers headers = {}) {
  headers.add("Content-Type", "application/json");
  return HttpAnswer{status, std::move(headers), base::json::write_compact(body)};
}

HttpAnswer refusal(unsigned status, int code, std::string_view message, base::net::Headers headers = {}) {
  return json_answer(status, rpc_error(Value(), code, message), std::move(headers));
}

HttpAnswer event_stream(const Value& message, base::net::Headers headers = {}) {
  headers.add("Content-Type", "text/event-stream");
  headers.add("Cache-Control", "no-cache");
  return HttpAnswer{200, std::move(headers), "event: message\ndata: " + base::json::write_compact(message) + "\n\n"};
}

Value server_info() { return Value(Object{{"name", Value(kServerName)}, {"version", Value(kServerVersion)}}); }
Value capabilities() { return Value(Object{{"tools", Value(Object{})}}); }

bool completes(std::string_view version) { return version >= kSessionlessVersion; }

// A result object, with `resultType` first for the versions that carry it.
Value result_of(Object result, std::string_view version) {
  if (completes(version)) result.set_front("resultType", "complete");
  return Value(std::move(result));
}

Value tool_result(const ToolResult& result, std::string_view version) {
  Object out{{"content", Value(Array{Value(Object{{"type", "text"}, {"text", Value(result.text)}})})},
             {"isError", result.is_error}};
  return result_of(std::move(out), version);
}

enum class Shape { Request, Notification, Response, Invalid };

Shape shape_of(const Value& message) {
  const auto* object = message.if_object();
  if (!object) return Shape::Invalid;
  const Value* jsonrpc = object->find("jsonrpc");
  if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0") return Shape::Invalid;
  const Value* method = object->find("method");
  const Value* id = object->find("id");
  const bool id_ok = id && (id->is_string() || (id->is_number() && id->as_number().is_integer()));
  if (method) {
    if (!method->is_string()) return Shape::Invalid;
    if (!id) return Shape::Notification;
    return id_ok ? Shape::Request : Shape::Invalid;
  }
  if (id_ok && (object->contains("result") || object->contains("error"))) return Shape::Response;
  return Shape::Invalid;
}

}  // namespace

bool known_version(std::string_view version) {
  return std::find(std::begin(kKnownVersions), std::end(kKnownVersions), version) != std::end(kKnownVersions);
}

std::string negotiate_version(std::string_view requested) {
  if (known_version(requested) && requested < kSessionlessVersion) return std::string(requested);
  base::log::info(kLogTarget, "client asked for an unsupported protocol version; answering with the latest supported",
                  {{"requested", requested}, {"answered", kFallbackVersion}});
  return std::string(kFallbackVersion);
}

SessionLimits SessionLimits::from_env() {
  SessionLimits out;
  if (const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS"))
    base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
      if (name == "mcp_session_idle") out.idle = value;
    });
  return out;
}

struct StreamableHttp::Session {
  std::string version;
  ChatService service;
  base::async::Semaphore channel{kSessionChannel};
  std::chrono::steady_clock::time_point used = std::chrono::steady_clock::now();  // under mutex_
  bool busy() const { return channel.available() < kSessionChannel; }
};

std::size_t StreamableHttp::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

std::shared_ptr<StreamableHttp::Session> StreamableHttp::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  if (now - it->second->used > limits_.idle && !it->second->busy()) {
    it->second->channel.close();
    sessions_.erase(it);
    return nullptr;
  }
  it->second->used = now;
  return it->second;
}

bool StreamableHttp::make_room() {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(sessions_, [&](const auto& entry) {
    const bool expired = now - entry.second->used > limits_.idle && !entry.second->busy();
    if (expired) entry.second->channel.close();
    return expired;
  });
  if (sessions_.size() < limits_.max_sessions) return true;
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second->busy()) continue;
    if (oldest == sessions_.end() || it->second->used < oldest->second->used) oldest = it;
  }
  if (oldest == sessions_.end()) return false;
  oldest->second->channel.close();
  sessions_.erase(oldest);
  return true;
}

asio::awaitable<HttpAnswer> StreamableHttp::handle(const RequestHead& head, std::string body) {
  if (!allowed_host(head.headers.get("host"))) co_return refusal(403, -32000, "Forbidden: Host header is not allowed");
  if (head.method == "POST") {
    HttpAnswer answer = co_await post(head, std::move(body));
    co_return answer;
  }
  if (head.method == "DELETE") co_return remove(head);
  co_return refusal(405, -32000, "Method Not Allowed: use POST for messages and DELETE to end a session",
                    {{"Allow", "POST, DELETE"}});
}

HttpAnswer StreamableHttp::remove(const RequestHead& head) {
  auto id = head.headers.get("mcp-session-id");
  if (!id) return refusal(400, -32000, "Bad Request: Mcp-Session-Id header is required");
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return refusal(404, -32001, "Session not found");
  it->second->channel.close();
  sessions_.erase(it);
  return HttpAnswer{200, {}, {}};
}

asio::awaitable<HttpAnswer> StreamableHttp::post(const RequestHead& head, std::string body) {
  const auto version_header = head.headers.get("mcp-protocol-version");
  const auto session_id = head.headers.get("mcp-session-id");
  const bool sessionless = !session_id && version_header && *version_header == kSessionlessVersion;
  const bool both = accepts(head.headers, "application/json") && accepts(head.headers, "text/event-stream");
  if (sessionless ? !accepts(head.headers, "application/json") : !both)
    co_return refusal(406, -32000,
                      sessionless ? "Not Acceptable: Client must accept application/json"
                                  : "Not Acceptable: Client must accept both application/json and text/event-stream");
  auto content_type = head.headers.get("content-type");
  if (!content_type || media_type(*content_type) != "application/json")
    co_return refusal(415, -32000, "Unsupported Media Type: Content-Type must be application/json");

  auto parsed = base::json::parse(body);
  std::string().swap(body);  // the document holds all that is needed from here on
  if (!parsed) co_return refusal(400, -32700, "Parse error");
  Value message = std::move(*parsed);
  if (message.is_array()) co_return refusal(400, -32600, "Invalid Request: batches are not supported");
  const Shape shape = shape_of(message);
  if (shape == Shape::Invalid) co_return refusal(400, -32600, "Invalid Request");
  const Value id = shape == Shape::Request ? *message.find("id") : Value();
  const bool initialize = shape == Shape::Request && message.find("method")->as_string() == "initialize";

  if (initialize) {
    if (session_id) co_return refusal(400, -32600, "Invalid Request: Server already initialized");
    const Value* params = message.find("params");
    const Value* requested = params ? params->find("protocolVersion") : nullptr;
    if (!requested || !requested->is_string())
      co_return json_answer(400, rpc_error(id, -32602, "Invalid params: protocolVersion is required"));
    auto session = std::make_shared<Session>();
    session->version = negotiate_version(requested->as_string());
    session->service = service_;
    std::string name = base::uuid::Uuid::v4().to_string();
    {
      std::lock_guard lock(mutex_);
      if (!make_room()) co_return refusal(503, -32000, "Service Unavailable: too many sessions in progress");
      sessions_.emplace(name, session);
    }
    Value result(Object{{"protocolVersion", Value(session->version)},
                        {"capabilities", capabilities()},
                        {"serverInfo", server_info()}});
    co_return event_stream(Value(Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}),
                           {{"Mcp-Session-Id", name}});
  }

  if (sessionless) {
    if (shape != Shape::Request) co_return HttpAnswer{202, {}, {}};
    Value reply = co_await answer(service_, std::move(message), kSessionlessVersion, head);
    co_return json_answer(200, reply);
  }
  if (!session_id) co_return refusal(400, -32000, "Bad Request: Mcp-Session-Id header is required");
  auto session = find(*session_id);
  if (!session) co_return refusal(404, -32001, "Session not found");
  if (version_header && !known_version(*version_header))
    co_return refusal(400, -32000,
                      // The header's bytes are the client's: ill-formed UTF-8 is not echoed as it came.
                      fmt::format("Bad Request: Unsupported protocol version: {}",
                                  base::text::from_utf8_lossy(*version_header)));
  if (shape != Shape::Request) co_return HttpAnswer{202, {}, {}};

  auto permit = co_await session->channel.acquire();
  if (!permit) co_return refusal(404, -32001, "Session not found");
  Value reply = co_await answer(session->service, std::move(message), session->version, head);
  co_return event_stream(reply);
}

asio::awaitable<Value> StreamableHttp::answer(const ChatService& service, Value request, std::string_view version,
                                              const RequestHead& head) {
  const Value id = *request.find("id");
  const std::string& method = request.find("method")->as_string();
  Value* params = request.find("params");
  auto reply = [&](Value result) { return Value(Object{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}); };

  if (method == "ping") co_return reply(result_of(Object{}, version));
  if (method == "tools/list") {
    Value list = result_of(service.list_tools().as_object(), version);
    if (completes(version)) {
      list.as_object().set("ttlMs", kDefaultTtlMs);
      list.as_object().set("cacheScope", kDefaultCacheScope);
    }
    co_return reply(std::move(list));
  }
  if (method == "server/discover") {
    Array versions;
    for (auto known : kKnownVersions) versions.emplace_back(known);
    co_return reply(result_of(Object{{"supportedVersions", Value(std::move(versions))},
                                     {"capabilities", capabilities()},
                                     {"serverInfo", server_info()}},
                              version));
  }
  if (method == "tasks/get" || method == "tasks/cancel" || method == "tasks/update")
    co_return rpc_error(id, -32601, method);
  if (method != "tools/call") co_return rpc_error(id, -32601, "Method not found");

  const Value* name = params ? params->find("name") : nullptr;
  if (!params || !params->is_object() || !name || !name->is_string())
    co_return rpc_error(id, -32602, "Invalid params: tools/call needs a tool name");
  std::optional<Object> arguments;
  if (Value* given = params->find("arguments"); given && !given->is_null()) {
    if (!given->is_object()) co_return rpc_error(id, -32602, "Invalid params: arguments must be an object");
    arguments = std::move(given->as_object());
  }
  std::string tool = name->as_string();
  CallAnswer outcome = co_await service.call_tool(std::move(tool), std::move(arguments), RequestContext{&head});
  if (auto* error = std::get_if<RpcError>(&outcome)) co_return rpc_error(id, error->code, error->message);
  co_return reply(tool_result(std::get<ToolResult>(outcome), version));
}

}  // namespace bridge::mcp
