/*
 * Decides whether a text is an acceptable frame by two routes that have to agree. One parses the
 * text into a document and walks it, from validate_frame through validate_value to
 * validate_envelope. The other scans it into member spans, from check_frame through scan_envelope
 * to envelope_fault. Both limit nesting to kMaxDepth, and each spells out the fault texts itself,
 * so a change to the rule or its wording belongs in both.
 */
#include "bridge/frame/frame.hpp"

#include <string>

#include "base/json/json.hpp"

namespace bridge::frame {

namespace json = base::json;

base::Result<json::Value> parse_frame(std::string_view text) {
  json::ParseOptions options;
  options.max_depth = kMaxDepth;
  auto parsed = json::parse(text, options);
  if (!parsed) return base::fail("ACP frame is not valid JSON", base::Error(parsed.error().message));
  return std::move(*parsed);
}

base::Result<json::Value> validate_frame(std::string_view text) {
  auto parsed = parse_frame(text);
  if (!parsed) return parsed;
  if (auto shape = validate_value(*parsed); !shape) return std::unexpected(std::move(shape.error()));
  return std::move(*parsed);
}

namespace {

// Whether `key` is `name`: sizes are equal by then, and a fixed size compares in a load or two.
template <std::size_t N>
bool same(std::string_view key, const char (&name)[N]) {
  // N counts the literal's closing NUL, so "id" has N = 3 and two bytes are compared. The key's
  // length is not checked here; slot_for has to match it first, or the compare could read past the
  // key.
  return json::same_bytes(key.data(), name, N - 1);
}

// Which envelope member a key names, if any.
const json::MemberSpan** slot_for(Envelope& envelope, std::string_view key) {
  switch (key.size()) {
    case 2:
      return same(key, "id") ? &envelope.id : nullptr;
    case 5:
      return same(key, "error") ? &envelope.error : nullptr;
    case 6:
      if (same(key, "method")) return &envelope.method;
      if (same(key, "params")) return &envelope.params;
      if (same(key, "result")) return &envelope.result;
      return nullptr;
    case 7:
      return same(key, "jsonrpc") ? &envelope.jsonrpc : nullptr;
    default:
      return nullptr;
  }
}

inline Envelope scan_envelope(const json::ScannedValue& object) {
  Envelope envelope;
  for (const auto& member : object.members) {
    const json::MemberSpan** slot =
        member.key_escaped ? slot_for(envelope, member.decoded_key()) : slot_for(envelope, member.key);
    // A repeated name overwrites the earlier pointer: of two id members the second stays.
    if (slot) *slot = &member;
  }
  return envelope;
}

// What an envelope lacks, or null when it is one.
const char* envelope_fault(const Envelope& envelope) {
  const auto* version = envelope.jsonrpc;
  if (!version || !version->string_is("2.0")) return "ACP frames must be JSON-RPC 2.0 envelopes";
  // A string method settles it, even beside result or error. Without a method, presence is what
  // counts, so an id whose value is null still passes with a result.
  if (const auto* method = envelope.method)
    return method->kind == json::Kind::String ? nullptr : "JSON-RPC method must be a string";
  if (envelope.id && (envelope.result || envelope.error)) return nullptr;
  return "JSON-RPC envelope must be request, response, or notification";
}

}  // namespace

Envelope envelope_of(const json::ScannedValue& object) { return scan_envelope(object); }

json::Scanner frame_scanner() {
  json::ParseOptions options;
  options.max_depth = kMaxDepth;
  // Three levels: routing reads `params.update.sessionUpdate`.
  return json::Scanner(options, 3);
}

base::Result<Envelope> check_frame(json::Scanner& scanner, std::string_view text) {
  // The reader names the fault only for a frame that fails.
  if (!scanner.accepts(text)) {
    auto scanned = scanner.scan(text);
    return base::fail("ACP frame is not valid JSON",
                      base::Error(scanned ? std::string("syntax error") : std::move(scanned.error().message)));
  }
  const auto& top = scanner.top();
  if (top.kind == json::Kind::Object) {
    const Envelope envelope = scan_envelope(top);
    if (const char* fault = envelope_fault(envelope)) return base::fail(fault);
    return envelope;
  }
  if (top.kind == json::Kind::Array) {
    auto entries = scanner.entries();
    if (entries.empty()) return base::fail("JSON-RPC batch frames must not be empty");
    for (const auto& entry : entries) {
      if (entry.kind != json::Kind::Object) return base::fail("JSON-RPC batch entries must be objects");
      if (const char* fault = envelope_fault(scan_envelope(entry))) return base::fail(fault);
    }
    // A batch has no single envelope, so null pointers in this result do not mean that members are
    // missing.
    return {};
  }
  return base::fail("ACP frame must be a JSON-RPC object or batch");
}

base::Result<void> validate_value(const json::Value& value) {
  if (const auto* object = value.if_object()) return validate_envelope(*object);
  if (const auto* batch = value.if_array()) {
    if (batch->empty()) return base::fail("JSON-RPC batch frames must not be empty");
    for (const auto& entry : *batch) {
      const auto* object = entry.if_object();
      if (!object) return base::fail("JSON-RPC batch entries must be objects");
      if (auto checked = validate_envelope(*object); !checked) return checked;
    }
    return {};
  }
  return base::fail("ACP frame must be a JSON-RPC object or batch");
}

// Tests version, then method, then id with result or error, in the order of envelope_fault, so a
// frame with two faults gets the same message from either route. With version "1.0" and a numeric
// method, both report the version.
base::Result<void> validate_envelope(const json::Object& object) {
  const auto* version = object.find("jsonrpc");
  const auto* version_text = version ? version->if_string() : nullptr;
  if (!version_text || *version_text != "2.0") return base::fail("ACP frames must be JSON-RPC 2.0 envelopes");
  if (const auto* method = object.find("method")) {
    if (method->is_string()) return {};
    return base::fail("JSON-RPC method must be a string");
  }
  if (object.contains("id") && (object.contains("result") || object.contains("error"))) return {};
  return base::fail("JSON-RPC envelope must be request, response, or notification");
}

}  // namespace bridge::frame
