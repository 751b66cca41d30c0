#pragma once
// Typed envelopes on the backend socket: which inbound `type`s the link dispatches itself, the
// readers of the ones it reads, and the builders of the ones it writes. Everything else on the
// socket is an ACP frame.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/permission/broker.hpp"

namespace bridge::backend {

// The inbound envelope kinds, in the order the pump tries them.
enum class InboundEnvelope {
  AttachmentReply,  // attachmentResult, artifactPublishResult
  SetMode,
  SessionSetup,
  SessionDetached,
  GetSessionFingerprint,
  RoomMessage,
  ProductResult,  // sessionBindResult, roomCatchUpResult, roomTurnAdmitResult, sessionAllocateResult,
                  // roomTurnCompleteResult
};

// The kind of `value` when it is an object whose `type` is exactly one of the inbound texts;
// nothing otherwise (the value is then an ACP frame).
std::optional<InboundEnvelope> inbound_envelope(const base::json::Value& value);

struct SetMode {
  std::string session_id;  // the agent's native session id
  permission::PermissionPolicy policy;
};

// `mode` must be exactly "ask", "auto" or "none"; `sessionId` a non-empty string.
std::optional<SetMode> read_set_mode(const base::json::Value& envelope);

// {"type":"getSessionFingerprintResult","id":…,"sessionId":…,"fingerprint":…}: `id` and
// `sessionId` copied from the request as given (null when absent).
base::json::Value fingerprint_result(const base::json::Value& request, const std::optional<std::string>& fingerprint);

// {"type":"hello","version":1}
base::json::Value hello();

// {"jsonrpc":"2.0","method":"$/cancel_request","params":{"requestId":<id>}}: a request the broker
// retired, announced to the backend.
base::json::Value retired_request_notice(std::string_view request_id);

}  // namespace bridge::backend
