#include "bridge/mcp/setup.hpp"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "bridge/context/agents_base.hpp"
#include "bridge/context/env.hpp"

namespace bridge::mcp {

using base::json::Array;
using base::json::Object;
using base::json::Value;

namespace {

constexpr std::string_view kAdditionalVar = "VRELL_ADDITIONAL_MCP_SERVERS";

std::string loopback_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/mcp", port); }

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || ptr != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Value http_entry(std::string name, std::string url, std::optional<std::string> bearer) {
  Array headers;
  if (bearer) headers.push_back(Value(Object{{"name", Value("Authorization")}, {"value", Value("Bearer " + *bearer)}}));
  return Value(Object{{"type", Value("http")},
                      {"name", Value(std::move(name))},
                      {"url", Value(std::move(url))},
                      {"headers", Value(std::move(headers))}});
}

bool is_string(const Value* v) { return v && v->is_string(); }

// A list of {name, value} string pairs (HttpHeader, EnvVariable); `_meta` and unknown members
// are allowed, as the schema reader allows them.
bool name_value_list(const Value* v) {
  if (!v || !v->is_array()) return false;
  for (const Value& item : v->as_array()) {
    if (!item.is_object() || !is_string(item.find("name")) || !is_string(item.find("value"))) return false;
  }
  return true;
}

bool string_list(const Value* v) {
  if (!v || !v->is_array()) return false;
  for (const Value& item : v->as_array()) {
    if (!item.is_string()) return false;
  }
  return true;
}

bool reads_as_remote(const Value& entry) {
  return is_string(entry.find("name")) && is_string(entry.find("url")) && name_value_list(entry.find("headers"));
}

bool reads_as_stdio(const Value& entry) {
  return is_string(entry.find("name")) && is_string(entry.find("command")) && string_list(entry.find("args")) &&
         name_value_list(entry.find("env"));
}

std::string name_text(const Value& entry) {
  const Value* name = entry.find("name");
  return name && name->is_string() ? name->as_string() : std::string();
}

bool capability_true(const Value* caps, std::string_view name) {
  const Value* v = caps ? caps->find(name) : nullptr;
  return v && v->is_bool() && v->as_bool();
}

}  // namespace

base::Result<LocalEndpoint> LocalEndpoint::from_env() {
  LocalEndpoint endpoint;
  if (auto raw = context::env_var("VRELL_ACP_MCP_PORT")) {
    auto port = parse_port(*raw);
    if (!port) return base::fail("Invalid VRELL_ACP_MCP_PORT");
    endpoint.port = *port;
  }
  auto url = context::env_var("VRELL_ACP_MCP_SERVER");
  endpoint.server_url = url ? *url : loopback_url(endpoint.port);
  if (auto ok = endpoint.validate(); !ok) return std::unexpected(ok.error());
  return endpoint;
}

base::Result<void> LocalEndpoint::validate() const {
  if (port == 0) return base::fail("MCP listener port must be nonzero");
  if (server_url != loopback_url(port)) return base::fail("VRELL_ACP_MCP_SERVER must match the configured loopback listener");
  return {};
}

Value LocalEndpoint::server(std::string_view token) const {
  return http_entry("quellan-agents", server_url, std::string(token));
}

std::optional<std::string> outbound_auth_token() { return context::env_nonblank("VRELL_AGENTS_API_KEY"); }

namespace setup {

Value docs_server() { return http_entry("quellan-docs", std::string(kDocsUrl), std::nullopt); }

std::optional<Value> product_server_from_base(std::string_view base, std::string_view key) {
  auto url = context::product_origin(base);
  if (!url) return std::nullopt;
  std::string path = url->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (path.ends_with("/agents")) path.resize(path.size() - 7);
  url->set_path(path + "/mcp");
  return http_entry("quellan", url->href(), std::string(key));
}

std::optional<Value> product_server() {
  auto key = context::env_nonblank("VRELL_API_KEY");
  if (!key) key = outbound_auth_token();
  if (!key) return std::nullopt;
  auto base = context::env_nonblank("VRELL_API_BASE");
  if (!base) return std::nullopt;
  auto entry = product_server_from_base(*base, *key);
  if (!entry) base::log::warn(kSetupLogTarget, "invalid VRELL_API_BASE; product MCP entry skipped");
  return entry;
}

base::Result<std::vector<Value>> additional_servers() {
  auto raw = context::env_var(kAdditionalVar);
  if (!raw) return std::vector<Value>{};
  auto parsed = base::json::parse(*raw);
  if (!parsed || !parsed->is_array()) return base::fail(fmt::format("{} must be a JSON server array", kAdditionalVar));
  return std::move(parsed->as_array());
}

base::Result<void> validate_server(const Value& entry) {
  bool read = false;
  if (const Value* type = entry.find("type")) {
    const std::string* t = type->if_string();
    if (!t || (*t != "http" && *t != "sse")) return base::fail("Unsupported MCP server type");
    read = reads_as_remote(entry);
  } else {
    read = entry.is_object() && reads_as_stdio(entry);
  }
  if (!read) return base::fail("Invalid standard MCP server definition");
  if (name_text(entry).empty()) return base::fail("Missing MCP server name");
  return {};
}

base::Result<Value> augment_setup(const Value& request, const Value& negotiated, const std::vector<Value>& additions) {
  if (additions.empty()) return request;
  const Value* version = negotiated.find("protocolVersion");
  const auto* number = version ? version->if_number() : nullptr;
  if (!number || !number->is_integer() || number->as_int() != 1) {
    return base::fail("MCP setup requires negotiated ACP v1");
  }
  const Value* caps = negotiated.find("agentCapabilities");
  const Value* method_value = request.find("method");
  const std::string* method = method_value ? method_value->if_string() : nullptr;
  bool allowed = false;
  if (method) {
    if (*method == "session/new") {
      allowed = true;
    } else if (*method == "session/load") {
      allowed = capability_true(caps, "loadSession");
    } else if (*method == "session/resume") {
      const Value* session_caps = caps ? caps->find("sessionCapabilities") : nullptr;
      const Value* resume = session_caps ? session_caps->find("resume") : nullptr;
      allowed = resume && resume->is_object();
    }
  }
  if (!allowed) return base::fail("MCP augmentation is unsupported for this setup operation");

  const Value* params = request.find("params");
  const Value* servers = params ? params->find("mcpServers") : nullptr;
  const bool resume = *method == "session/resume";
  if (servers ? !servers->is_array() : !resume) return base::fail("Expected standard mcpServers array");
  // A resume whose params is not an object has nowhere to put the list.
  if (params && !params->is_object()) return base::fail("Expected standard mcpServers array");

  Array result;
  std::set<std::string> caller_names;
  if (servers) {
    for (const Value& entry : servers->as_array()) {
      if (auto ok = validate_server(entry); !ok) return std::unexpected(ok.error());
      const std::string name = name_text(entry);
      caller_names.insert(name);
      bool duplicate = false;
      for (const Value& kept : result) {
        if (name_text(kept) != name) continue;
        if (base::json::canonical(kept) == base::json::canonical(entry)) {
          duplicate = true;
          break;
        }
        return base::fail("Conflicting MCP server definitions");
      }
      if (!duplicate) result.push_back(entry);
    }
  }

  const Value* mcp_caps = caps ? caps->find("mcpCapabilities") : nullptr;
  std::set<std::string> shadow_logged;
  for (const Value& addition : additions) {
    const std::string name = name_text(addition);
    if (caller_names.contains(name)) {
      if (shadow_logged.insert(name).second) {
        base::log::warn(kSetupLogTarget, fmt::format("caller MCP server definition shadows host addition: {}", name));
      }
      continue;
    }
    bool taken = false;
    for (const Value& kept : result) {
      if (name_text(kept) == name) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    if (auto ok = validate_server(addition); !ok) return std::unexpected(ok.error());
    const Value* type = addition.find("type");
    if (type && type->is_string()) {
      if (type->as_string() == "sse" && !capability_true(mcp_caps, "sse")) return base::fail("Native SSE MCP unsupported");
      if (type->as_string() == "http" && !capability_true(mcp_caps, "http")) return base::fail("Native HTTP MCP unsupported");
    }
    result.push_back(addition);
  }

  Value out = request;
  Object& out_obj = out.as_object();
  Value* out_params = out_obj.find("params");
  if (!out_params) out_params = &out_obj.set("params", Value(Object{}));
  out_params->as_object().set("mcpServers", Value(std::move(result)));
  return out;
}

}  // namespace setup
}  // namespace bridge::mcp
