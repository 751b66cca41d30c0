/*
 * Sorts JSON values from the backend by their `type` and reads or builds the small envelopes
 * around them. inbound_envelope makes the first decision: a kind marks a typed envelope, nullopt
 * leaves the value to be handled as an ACP frame. The readers and builders do not look at `type`
 * again, but they tolerate missing members. Nothing here keeps changing state, so the calls are
 * independent of each other.
 */
#include "bridge/backend/envelope.hpp"

#include <array>
#include <utility>

namespace bridge::backend {

namespace {

using base::json::Object;
using base::json::Value;

// A missing key, a value that is no object and an explicit null look the same to the callers. The
// reference points into `value` or to the shared null.
const Value& member_or_null(const Value& value, std::string_view key) {
  static const Value null;
  const Value* found = value.is_object() ? value.find(key) : nullptr;
  return found ? *found : null;
}

}  // namespace

std::optional<InboundEnvelope> inbound_envelope(const Value& value) {
  // Several texts share one kind, so whoever needs to tell them apart must read `type` again. The
  // array size has to match the rows: with too few, the rest would be filled with blank entries of
  // the first kind.
  static const std::array<std::pair<std::string_view, InboundEnvelope>, 12> kTypes{{
      {"attachmentResult", InboundEnvelope::AttachmentReply},
      {"artifactPublishResult", InboundEnvelope::AttachmentReply},
      {"setMode", InboundEnvelope::SetMode},
      {"sessionSetup", InboundEnvelope::SessionSetup},
      {"sessionDetached", InboundEnvelope::SessionDetached},
      {"getSessionFingerprint", InboundEnvelope::GetSessionFingerprint},
      {"roomMessage", InboundEnvelope::RoomMessage},
      {"sessionBindResult", InboundEnvelope::ProductResult},
      {"roomCatchUpResult", InboundEnvelope::ProductResult},
      {"roomTurnAdmitResult", InboundEnvelope::ProductResult},
      {"sessionAllocateResult", InboundEnvelope::ProductResult},
      {"roomTurnCompleteResult", InboundEnvelope::ProductResult},
  }};
  const std::string* type = member_or_null(value, "type").if_string();
  if (!type) return std::nullopt;
  for (const auto& [text, kind] : kTypes) {
    // The match is exact and case-sensitive; "setmode" finds nothing.
    if (*type == text) return kind;
  }
  return std::nullopt;
}

std::optional<SetMode> read_set_mode(const Value& envelope) {
  const std::string* mode = member_or_null(envelope, "mode").if_string();
  const std::string* session = member_or_null(envelope, "sessionId").if_string();
  if (!mode || !session || session->empty()) return std::nullopt;
  permission::PermissionPolicy policy;
  if (*mode == "ask") {
    policy = permission::PermissionPolicy::Ask;
  } else if (*mode == "auto") {
    policy = permission::PermissionPolicy::Auto;
  } else if (*mode == "none") {
    policy = permission::PermissionPolicy::None;
  } else {
    // An unknown mode rejects the envelope instead of falling back to a default policy; "Ask" with
    // a capital is unknown too.
    return std::nullopt;
  }
  return SetMode{*session, policy};
}

// The id keeps its JSON type, so 7 stays a number. All four members are present in the result, and
// a missing fingerprint is written as null.
Value fingerprint_result(const Value& request, const std::optional<std::string>& fingerprint) {
  return Object{{"type", "getSessionFingerprintResult"},
                {"id", member_or_null(request, "id")},
                {"sessionId", member_or_null(request, "sessionId")},
                {"fingerprint", fingerprint ? Value(*fingerprint) : Value()}};
}

Value hello() { return Object{{"type", "hello"}, {"version", 1}}; }

// Has no `id` of its own, which makes it a JSON-RPC notification that expects no response. The
// retired id is written as a string, "42" and not 42.
Value retired_request_notice(std::string_view request_id) {
  return Object{{"jsonrpc", "2.0"},
                {"method", "$/cancel_request"},
                {"params", Object{{"requestId", std::string(request_id)}}}};
}

}  // namespace bridge::backend
