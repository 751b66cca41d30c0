#pragma once
// The one shape rule every ACP frame passes, from whichever side it comes: a single JSON-RPC 2.0
// object or a non-empty batch of them. The rule is shallow on purpose; ACP-level checks belong to
// whoever interprets the frame.

#include <cstddef>
#include <system_error>
#include <string_view>

#include "base/error/error.hpp"
#include "base/json/scanner.hpp"
#include "base/json/value.hpp"

namespace bridge::frame {

// Deepest nesting of arrays and objects a frame may have.
inline constexpr std::size_t kMaxDepth = 127;

// Longest frame (one line, without its line end) either side may send: the link's message limit.
inline constexpr std::size_t kMaxFrameBytes = 70'953'644;

// What a line reader reports for a line longer than kMaxFrameBytes. The line is skipped and the
// reader goes on at the next line feed, so the error is not the end of the stream.
inline base::Error oversized_line() {
  return base::Error("ACP frame exceeds 70953644 bytes", base::Error::from_code(std::make_error_code(std::errc::message_size)));
}
inline bool is_oversized_line(const base::Error& error) {
  return error.cause() && error.cause()->code() == std::make_error_code(std::errc::message_size);
}

// Parses one frame (surrounding JSON whitespace allowed) and checks its shape. A parse failure is
// "ACP frame is not valid JSON" stacked over the reader's description of the fault.
base::Result<base::json::Value> validate_frame(std::string_view text);
// The document of a frame already checked in one pass (check_frame): parsed with the rule's
// depth, a fault reported as validate_frame reports it, the shape not checked again.
base::Result<base::json::Value> parse_frame(std::string_view text);

// The members of a scanned JSON-RPC object that routing reads, found in one pass; each the last
// of its name, as a read keeps it.
struct Envelope {
  const base::json::MemberSpan* jsonrpc = nullptr;
  const base::json::MemberSpan* method = nullptr;
  const base::json::MemberSpan* id = nullptr;
  const base::json::MemberSpan* result = nullptr;
  const base::json::MemberSpan* error = nullptr;
  const base::json::MemberSpan* params = nullptr;
};
Envelope envelope_of(const base::json::ScannedValue& object);

// The same rule in one pass over the text, building no document: the same verdicts and messages
// as validate_frame. On success `scanner` holds the frame's member spans, and the result is the
// envelope of a single frame (empty for a batch), valid until the scanner's next text.
base::Result<Envelope> check_frame(base::json::Scanner& scanner, std::string_view text);
// A scanner for check_frame, with the frame rule's depth.
base::json::Scanner frame_scanner();

// The shape check alone, for callers that already hold a parsed value.
base::Result<void> validate_value(const base::json::Value& value);

// One JSON-RPC envelope: a request or notification (string `method`) or a response (`id` and
// `result` or `error`).
base::Result<void> validate_envelope(const base::json::Object& object);

}  // namespace bridge::frame
