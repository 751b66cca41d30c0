#include "bridge/mcp/call.hpp"

#include <string_view>

namespace bridge::mcp {

namespace {

using base::json::Object;
using base::json::Value;

// Plain decimal digits that fit in 32 bits unsigned.
std::optional<std::uint32_t> limit_value(const Value& value) {
  const auto* number = value.if_number();
  if (!number) return std::nullopt;
  const std::string& text = number->text();
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > 4294967295ULL) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

std::optional<std::string> text_value(const Value& value) {
  if (const auto* s = value.if_string()) return *s;
  return std::nullopt;
}

// Visits every member; `member` returns false for an unknown key or a value of the wrong kind.
template <class F>
bool each_member(const Object& object, F member) {
  for (const auto& [name, value] : object)
    if (!member(name, value)) return false;
  return true;
}

std::optional<ChatCall> materialize(const Object& args) {
  MaterializeArtifactArgs out;
  bool session = false, request = false, artifact = false;
  bool ok = each_member(args, [&](const std::string& name, const Value& value) {
    if (name == "artifact") return artifact = true;
    auto text = text_value(value);
    if (!text) return false;
    if (name == "targetSessionId") return out.target_session_id = std::move(*text), session = true;
    if (name == "requestId") return out.request_id = std::move(*text), request = true;
    return false;
  });
  if (!ok || !session || !request || !artifact) return std::nullopt;
  return ChatCall{std::move(out)};
}

std::optional<ChatCall> attach(const Object& args) {
  AttachFileArgs out;
  bool path = false, session = false;
  bool ok = each_member(args, [&](const std::string& name, const Value& value) {
    if (name == "overwrite") {
      const bool* flag = value.if_bool();
      if (!flag) return false;
      out.overwrite = *flag;
      return true;
    }
    auto text = text_value(value);
    if (!text) return false;
    if (name == "path") return out.path = std::move(*text), path = true;
    if (name == "sessionId") return out.session_id = std::move(*text), session = true;
    return false;
  });
  if (!ok || !path || !session) return std::nullopt;
  return ChatCall{std::move(out)};
}

// `source` (when `with_source`), `cursor` and `limit`.
template <class Args>
std::optional<ChatCall> paged(const Object& args, bool with_source) {
  Args out;
  bool source = false;
  bool ok = each_member(args, [&](const std::string& name, const Value& value) {
    if (name == "limit") {
      auto limit = limit_value(value);
      if (!limit) return false;
      out.limit = *limit;
      return true;
    }
    auto text = text_value(value);
    if (!text) return false;
    if (name == "cursor") return out.cursor = std::move(*text), true;
    if constexpr (requires { out.source; }) {
      if (name == "source") return out.source = std::move(*text), source = true;
    }
    return false;
  });
  if (!ok || (with_source && !source)) return std::nullopt;
  return ChatCall{std::move(out)};
}

std::optional<ChatCall> get_chat(const Object& args) {
  GetChatArgs out;
  bool source = false;
  bool ok = each_member(args, [&](const std::string& name, const Value& value) {
    auto text = text_value(value);
    if (name != "source" || !text) return false;
    out.source = std::move(*text);
    return source = true;
  });
  if (!ok || !source) return std::nullopt;
  return ChatCall{std::move(out)};
}

template <class T>
std::optional<ChatCall> host_record(T read) {
  if (!read) return std::nullopt;
  return ChatCall{std::move(*read)};
}

}  // namespace

std::optional<ChatCall> decode_call(const Value& call) {
  const Value* name_value = call.find("name");
  const Value* args_value = call.find("arguments");
  if (!name_value || !name_value->is_string() || !args_value || !args_value->is_object()) return std::nullopt;
  const std::string& name = name_value->as_string();
  const Object& args = args_value->as_object();
  if (name == "host_request") return host_record(sdk::host_access::read_host_access_request(*args_value));
  if (name == "host_connect") return host_record(sdk::host_access::read_connect_request(*args_value));
  if (name == "host_exec") return host_record(sdk::host_access::read_exec_request(*args_value));
  if (name == "materialize_artifact") return materialize(args);
  if (name == "attach_file") return attach(args);
  if (name == "list_chats") return paged<ListChatsArgs>(args, false);
  if (name == "get_chat") return get_chat(args);
  if (name == "read_messages") return paged<ReadMessagesArgs>(args, true);
  if (name == "vrell_soul" || name == "vrell_user" || name == "vrell_persona_resolve") {
    if (!args.empty()) return std::nullopt;
    if (name == "vrell_soul") return ChatCall{VrellSoulArgs{}};
    if (name == "vrell_user") return ChatCall{VrellUserArgs{}};
    return ChatCall{VrellPersonaResolveArgs{}};
  }
  return std::nullopt;
}

}  // namespace bridge::mcp
