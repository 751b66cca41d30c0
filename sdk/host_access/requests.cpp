#include "sdk/host_access/requests.hpp"

#include <string_view>

#include "base/encode/encode.hpp"
#include "base/uuid/uuid.hpp"

namespace sdk::host_access {

namespace {

using base::json::Value;

// 1..=65535 written as a plain integer.
std::optional<std::uint16_t> port_value(const Value& value) {
  const auto* number = value.if_number();
  if (!number || !number->is_integer()) return std::nullopt;
  auto n = number->as_uint();
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*n);
}

std::optional<std::string> text_value(const Value& value) {
  if (const auto* s = value.if_string()) return *s;
  return std::nullopt;
}

base::Result<const base::json::Object*> object_of(const Value& value, std::string_view record) {
  const auto* object = value.if_object();
  if (!object) return base::fail("invalid type: expected struct " + std::string(record));
  return object;
}

base::Result<Resource> read_exec(const base::json::Object& object) {
  ExecResource exec;
  bool argv_seen = false;
  for (const auto& [name, value] : object) {
    if (name == "kind") continue;
    if (name == "argv") {
      const auto* items = value.if_array();
      if (!items) return base::fail("invalid type for argv");
      exec.argv.clear();
      for (const auto& item : *items) {
        auto text = text_value(item);
        if (!text) return base::fail("invalid type for argv element");
        exec.argv.push_back(std::move(*text));
      }
      argv_seen = true;
    } else if (name == "cwd") {
      if (value.is_null()) {
        exec.cwd.reset();
        continue;
      }
      auto text = text_value(value);
      if (!text) return base::fail("invalid type for cwd");
      exec.cwd = std::move(*text);
    } else if (name == "timeout") {
      auto seconds = port_value(value);  // the same range: 1..=65535
      if (!seconds) return base::fail("invalid value for timeout");
      exec.timeout = *seconds;
    } else if (name == "piped_stdin") {
      const auto* flag = value.if_bool();
      if (!flag) return base::fail("invalid type for piped_stdin");
      exec.piped_stdin = *flag;
    } else {
      return base::fail("unknown field `" + name + "`");
    }
  }
  if (!argv_seen) return base::fail("missing field `argv`");
  return Resource{std::move(exec)};
}

base::Result<Resource> read_connect(const base::json::Object& object) {
  std::optional<std::uint16_t> port;
  for (const auto& [name, value] : object) {
    if (name == "kind") continue;
    if (name != "port") return base::fail("unknown field `" + name + "`");
    port = port_value(value);
    if (!port) return base::fail("invalid value for port");
  }
  if (!port) return base::fail("missing field `port`");
  return Resource{ConnectResource{*port}};
}

}  // namespace

base::Result<Resource> read_resource(const Value& value) {
  auto object = object_of(value, "Resource");
  if (!object) return std::unexpected(object.error());
  const Value* kind = (*object)->find("kind");
  if (!kind) return base::fail("missing field `kind`");
  const auto* tag = kind->if_string();
  if (tag && *tag == "exec") return read_exec(**object);
  if (tag && *tag == "connect") return read_connect(**object);
  return base::fail("unknown variant of Resource");
}

base::Result<HostAccessRequest> read_host_access_request(const Value& value) {
  auto object = object_of(value, "HostAccessRequest");
  if (!object) return std::unexpected(object.error());
  HostAccessRequest out;
  bool host = false, session = false, request = false, operation = false;
  for (const auto& [name, member] : **object) {
    if (name == "host" || name == "targetSessionId" || name == "requestId") {
      auto text = text_value(member);
      if (!text) return base::fail("invalid type for " + name);
      if (name == "host") out.host = std::move(*text), host = true;
      else if (name == "targetSessionId") out.target_session_id = std::move(*text), session = true;
      else out.request_id = std::move(*text), request = true;
    } else if (name == "operation") {
      auto resource = read_resource(member);
      if (!resource) return std::unexpected(resource.error());
      out.operation = std::move(*resource);
      operation = true;
    } else {
      return base::fail("unknown field `" + name + "`");
    }
  }
  if (!host || !session || !request || !operation) return base::fail("missing field");
  return out;
}

base::Result<ConnectRequest> read_connect_request(const Value& value) {
  auto object = object_of(value, "ConnectRequest");
  if (!object) return std::unexpected(object.error());
  ConnectRequest out;
  bool host = false, port = false;
  for (const auto& [name, member] : **object) {
    if (name == "host") {
      auto text = text_value(member);
      if (!text) return base::fail("invalid type for host");
      out.host = std::move(*text);
      host = true;
    } else if (name == "port") {
      auto p = port_value(member);
      if (!p) return base::fail("invalid value for port");
      out.port = *p;
      port = true;
    } else if (name == "local_port") {
      if (member.is_null()) {
        out.local_port.reset();
        continue;
      }
      auto p = port_value(member);
      if (!p) return base::fail("invalid value for local_port");
      out.local_port = *p;
    } else {
      return base::fail("unknown field `" + name + "`");
    }
  }
  if (!host || !port) return base::fail("missing field");
  return out;
}

base::Result<ExecRequest> read_exec_request(const Value& value) {
  auto object = object_of(value, "ExecRequest");
  if (!object) return std::unexpected(object.error());
  ExecRequest out;
  bool exposure = false;
  for (const auto& [name, member] : **object) {
    if (name == "exposure") {
      const auto* text = member.if_string();
      if (!text) return base::fail("invalid type for exposure");
      auto id = base::uuid::normalize(*text);
      if (!id) return std::unexpected(id.error());
      out.exposure = std::move(*id);
      exposure = true;
    } else if (name == "stdin_base64") {
      if (member.is_null()) {
        out.stdin_bytes.reset();
        continue;
      }
      const auto* text = member.if_string();
      if (!text) return base::fail("invalid type for stdin_base64");
      auto bytes = base::encode::base64_decode(*text);
      if (!bytes) return std::unexpected(bytes.error());
      out.stdin_bytes.emplace(bytes->begin(), bytes->end());
    } else {
      return base::fail("unknown field `" + name + "`");
    }
  }
  if (!exposure) return base::fail("missing field `exposure`");
  return out;
}

}  // namespace sdk::host_access
