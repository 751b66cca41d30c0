// The fixed tool catalogue: eleven tools, their descriptions and input schemas, member order kept.

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge/mcp/service.hpp"

namespace bridge::mcp {

namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

Value type_of(std::string_view type) { return Value(Object{{"type", Value(type)}}); }

Value bounded_integer(int minimum, int maximum) {
  return Value(Object{{"type", "integer"}, {"minimum", minimum}, {"maximum", maximum}});
}

Value names(std::initializer_list<std::string_view> list) {
  Array out;
  for (auto name : list) out.emplace_back(name);
  return Value(std::move(out));
}

// type, additionalProperties, required, properties.
Value closed_object(std::initializer_list<std::string_view> required, Object properties) {
  return Value(Object{{"type", "object"},
                      {"additionalProperties", false},
                      {"required", names(required)},
                      {"properties", Value(std::move(properties))}});
}

struct Row {
  std::string_view name;
  std::string_view description;
  Object properties;
  std::initializer_list<std::string_view> required;
};

// type, properties, required, additionalProperties.
Value entry(std::string_view name, std::string_view description, Object properties,
            std::initializer_list<std::string_view> required) {
  Object schema{{"type", "object"},
                {"properties", Value(std::move(properties))},
                {"required", names(required)},
                {"additionalProperties", false}};
  return Value(Object{{"name", Value(name)}, {"description", Value(description)}, {"inputSchema", Value(std::move(schema))}});
}

Value nonblank_text() {
  return Value(Object{{"type", "string"}, {"minLength", 1}, {"pattern", "\\S"}});
}

}  // namespace

Value ChatService::list_tools() const {
  Value exec_variant = closed_object(
      {"kind", "argv"},
      Object{{"kind", Value(Object{{"const", "exec"}})},
             {"argv", Value(Object{{"type", "array"}, {"minItems", 1}, {"maxItems", 256}, {"items", type_of("string")}})},
             {"cwd", type_of("string")},
             {"timeout", Value(Object{{"type", "integer"}, {"minimum", 1}, {"maximum", 300}, {"default", 30}})},
             {"piped_stdin", Value(Object{{"type", "boolean"}, {"default", false}})}});
  Value connect_variant = closed_object(
      {"kind", "port"}, Object{{"kind", Value(Object{{"const", "connect"}})}, {"port", bounded_integer(1, 65535)}});
  Value uuid_text = Value(Object{{"type", "string"}, {"format", "uuid"}});

  const std::vector<Row> rows = {
      {"host_request",
       "Ask the host owner to approve one operation for an explicit product session. Returns only the owner choice; "
       "consume an approved exposure separately with host_connect or host_exec.",
       Object{{"host", type_of("string")},
              {"targetSessionId", uuid_text},
              {"requestId", uuid_text},
              {"operation", Value(Object{{"oneOf", Value(Array{connect_variant, exec_variant})}})}},
       {"host", "targetSessionId", "requestId", "operation"}},
      {"host_connect", "Forward a published host port to this agent's localhost. Returns the bound address.",
       Object{{"host", type_of("string")}, {"port", bounded_integer(1, 65535)}, {"local_port", bounded_integer(1, 65535)}},
       {"host", "port"}},
      {"host_exec",
       "Consume one published command. Returns base64 stdout and stderr and the observed exit code, or a terminal "
       "failure state.",
       Object{{"exposure", uuid_text}, {"stdin_base64", type_of("string")}},
       {"exposure"}},
      {"list_chats",
       "List this adapter's authorized agent sessions; returns lossless platform page and exact lookup references.",
       Object{{"cursor", type_of("string")}, {"limit", bounded_integer(1, 200)}},
       {}},
      {"get_chat", "Resolve an explicit source reference to lossless platform session metadata.",
       Object{{"source", type_of("string")}},
       {"source"}},
      {"read_messages",
       "Read lossless retained ACP records by explicit source reference, preserving roles and non-text content.",
       Object{{"source", type_of("string")}, {"cursor", type_of("string")}, {"limit", bounded_integer(1, 200)}},
       {"source"}},
      {"vrell_soul",
       "Read the effective SOUL Markdown for this runtime's bound Agent: the selected catalog persona when set, "
       "otherwise canonical Agent SOUL. No arguments.",
       Object{},
       {}},
      {"vrell_user", "Read the owner's canonical USER profile Markdown for this runtime's bound Agent. No arguments.",
       Object{},
       {}},
      {"vrell_persona_resolve",
       "Resolve this runtime's bound Agent context: agent_id, the owner profile object, effective SOUL, and the "
       "selected persona receipt (null when unset). Backend resolver view with optional local debug content "
       "overrides. No arguments.",
       Object{},
       {}},
  };

  Array tools;
  tools.reserve(11);
  for (const auto& row : rows) tools.push_back(entry(row.name, row.description, row.properties, row.required));

  tools.push_back(entry(
      "attach_file",
      "Copy a workspace file to .outbox and share a retained file link in the current conversation. Existing .outbox "
      "files are reused. Supply sessionId from the invocation's VRELL_SESSION_ID environment, never guess it.",
      Object{{"path", type_of("string")},
             {"sessionId", type_of("string")},
             {"overwrite", Value(Object{{"type", "boolean"},
                                        {"default", false},
                                        {"description",
                                         "Replace an existing outbox basename. Otherwise append a timestamp on "
                                         "collision."}})}},
      {"path", "sessionId"}));

  Value option = closed_object({"id", "label"}, Object{{"id", nonblank_text()}, {"label", nonblank_text()}});
  Value interaction = closed_object(
      {"kind", "options"},
      Object{{"kind", Value(Object{{"const", "reply"}})},
             {"options", Value(Object{{"type", "array"}, {"minItems", 1}, {"maxItems", 8}, {"items", option}})}});
  Value artifact = closed_object({"v", "data"}, Object{{"v", Value(Object{{"const", 1}})},
                                                       {"title", type_of("string")},
                                                       {"data", type_of("object")},
                                                       {"interaction", interaction}});
  Value schema = closed_object(
      {"targetSessionId", "requestId", "artifact"},
      Object{{"targetSessionId", uuid_text},
             {"requestId", Value(Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 128}})},
             {"artifact", artifact}});
  tools.push_back(Value(Object{
      {"name", "materialize_artifact"},
      {"description",
       "Publish an inert evidence dictionary or authored reply question to one authorized local DM. Supply the "
       "explicit product session and reuse requestId for an identical retry. Reply option IDs must be unique and "
       "nonblank; labels must be nonblank. The app offers the first reply option as the suggested answer, and the "
       "user's answer arrives as their next chat message. data.type selects the card: omit it for plain evidence; "
       "\"quellan.connection-request\" is a connect-an-app card that needs a provider integration key, a reason, and "
       "nonempty can and cannot string lists, and shows the live connection status with the app's own Connect "
       "button. Example: publish data "
       "{\"type\":\"quellan.connection-request\",\"provider\":\"google-mail\",\"reason\":\"So I can draft replies to "
       "your inbox.\",\"can\":[\"Read messages in your inbox\",\"Draft replies for you to approve\"],\"cannot\":["
       "\"Send mail without asking you\",\"Delete messages\"]} with no interaction."},
      {"inputSchema", schema}}));

  return Value(Object{{"tools", Value(std::move(tools))}});
}

}  // namespace bridge::mcp
