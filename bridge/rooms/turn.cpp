// The room turn's admit and complete requests, reply text, negotiation check, working directory
// and outcome table.
#include "bridge/rooms/turn.hpp"

#include "base/uuid/uuid.hpp"

namespace bridge::rooms {

namespace {

using base::json::Object;
using base::json::Value;

// A null or non-object `v` gives null, so nested lookups need no check at each level.
const Value* member(const Value* v, std::string_view key) { return v && v->is_object() ? v->find(key) : nullptr; }
Value copy_or_null(const Value* v) { return v ? *v : Value(); }

// A missing member matches neither true nor false, so `is(v, false)` is not the opposite of `is(v,
// true)`; turn_outcome depends on this.
bool is(const Value* v, bool b) { return v && *v == Value(b); }

}  // namespace

// Members missing from the message are sent as null, so the set of keys stays the same. The
// message's messageId goes out as triggerMessageId.
Value admit_request(const Value& message, std::string_view agent, std::string_view attempt, std::string_view native) {
  return Object{{"type", "roomTurnAdmit"},
                {"id", base::uuid::Uuid::v4().to_string()},
                {"sessionId", copy_or_null(member(&message, "sessionId"))},
                {"agentId", std::string(agent)},
                {"attemptId", std::string(attempt)},
                {"triggerMessageId", copy_or_null(member(&message, "messageId"))},
                {"epochId", copy_or_null(member(&message, "epochId"))},
                {"setupRevision", copy_or_null(member(&message, "setupRevision"))},
                {"nativeSessionId", std::string(native)}};
}

// noContent is derived from the body's length alone: a body of one space counts as content. A
// prompt result that is not an object gives null stopReason and usage.
Value complete_request(const Value& message, std::string_view agent, std::string_view attempt, const std::string& body,
                       const Value& prompt_result) {
  return Object{{"type", "roomTurnComplete"},
                {"id", base::uuid::Uuid::v4().to_string()},
                {"sessionId", copy_or_null(member(&message, "sessionId"))},
                {"agentId", std::string(agent)},
                {"attemptId", std::string(attempt)},
                {"body", body},
                {"stopReason", copy_or_null(member(&prompt_result, "stopReason"))},
                {"usage", copy_or_null(member(&prompt_result, "usage"))},
                {"noContent", body.empty()}};
}

base::Result<std::string> room_text(const std::vector<Value>& updates) {
  std::string text;
  for (const Value& frame : updates) {
    const Value* update = member(member(&frame, "params"), "update");
    const Value* kind = member(update, "sessionUpdate");
    const std::string* k = kind ? kind->if_string() : nullptr;
    if (!k) continue;
    if (*k == "tool_call") {
      // Text before a tool call is dropped: chunks a, tool_call, b, c give bc.
      text.clear();
    } else if (*k == "agent_message_chunk") {
      const Value* content = member(update, "content");
      const Value* type = member(content, "type");
      const Value* chunk = member(content, "text");
      if (!type || *type != Value("text") || !chunk || !chunk->is_string()) continue;
      text += chunk->as_string();
      // Checked after each append, so 65,536 bytes pass and 65,537 fail, even if a later tool call
      // would have cleared the text.
      if (text.size() > kPublicationLimit) return base::fail("room response exceeds publication limit");
    }
  }
  return text;
}

base::Result<void> check_room_negotiation(const Value& result, bool resume) {
  const Value* version = member(&result, "protocolVersion");
  const base::json::Number* n = version ? version->if_number() : nullptr;
  if (!n || !n->is_integer() || n->as_int() != 1) return base::fail("room execution requires negotiated ACP v1");
  if (resume) {
    const Value* r = member(member(member(&result, "agentCapabilities"), "sessionCapabilities"), "resume");
    // An empty object is enough to advertise resume; a bare true is refused.
    if (!r || !r->is_object()) return base::fail("existing room binding requires advertised native resume");
  }
  return {};
}

std::string room_cwd(const context::Lookup& env) {
  auto cwd = env("VRELL_ACP_ROOM_CWD");
  // The emptiness test must come before front(). A relative path such as work falls back to the
  // default; whether the directory exists is not checked.
  if (cwd && !cwd->empty() && cwd->front() == '/') return *cwd;
  return "/home/node";
}

// The order of tests sets the precedence: an explicit refusal wins even when the prompt failed,
// and a failed prompt wins over a missing `accepted`. For example, ok true, prompted, accepted
// true, an empty body and noContent true give silent; with noContent missing and a non-empty
// messageId, published.
std::string_view turn_outcome(const Value& reply, bool prompted, bool body_empty) {
  const Value* ok = member(&reply, "ok");
  const Value* outcome = member(&reply, "outcome");
  const Value* accepted = member(outcome, "accepted");
  if (is(ok, false)) return "refused";
  if (is(accepted, false)) return "refused";
  if (!is(ok, true)) return "failed";
  if (!prompted) return "failed";
  if (!is(accepted, true)) return "unknown";
  if (body_empty && is(member(outcome, "noContent"), true)) return "silent";
  if (const Value* id = member(outcome, "messageId"); id && id->is_string() && !id->as_string().empty()) {
    return "published";
  }
  return "unknown";
}

}  // namespace bridge::rooms
