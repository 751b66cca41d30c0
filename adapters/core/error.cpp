/*
 * Builds the adapter errors and renders them in two forms. The factories fill just the fields
 * their kind uses and leave the others at their defaults, which equality also compares. display()
 * gives the message text as it is, while debug() escapes it through quoted().
 */
#include "adapters/core/error.hpp"

#include <fmt/format.h>

#include "base/text/duration.hpp"

namespace adapters::core {

namespace {
// A string as a debug rendering quotes it.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  // The bytes are read as unsigned so that those from 0x80 up do not compare as below 0x20; UTF-8
  // text therefore passes through unescaped.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}
}  // namespace

Error Error::failed(std::string message) {
  Error e(Kind::Failed);
  e.message_ = std::move(message);
  return e;
}

Error Error::rate_limited(std::optional<std::chrono::nanoseconds> retry_after) {
  Error e(Kind::RateLimited);
  e.retry_after_ = retry_after;
  return e;
}

Error Error::transport(std::string message, TransportOutcome outcome) {
  Error e(Kind::Transport);
  e.message_ = std::move(message);
  e.outcome_ = outcome;
  return e;
}

const char* outcome_name(TransportOutcome outcome) {
  return outcome == TransportOutcome::NotSent ? "NotSent" : "Unknown";
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Unsupported: return "unsupported operation";
    case Kind::Failed: return message_;
    case Kind::RateLimited: return fmt::format("rate limited (retry after {})", base::text::debug_optional_duration(retry_after_));
    case Kind::Transport: return fmt::format("transport ({}): {}", outcome_name(outcome_), message_);
  }
  // Each enumerator returns above, so this is reached only by a value outside the enum.
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    case Kind::Unsupported: return "Unsupported";
    // Doubled braces are fmt's escape for one literal brace.
    case Kind::Failed: return fmt::format("Failed {{ message: {} }}", quoted(message_));
    case Kind::RateLimited:
      return fmt::format("RateLimited {{ retry_after: {} }}", base::text::debug_optional_duration(retry_after_));
    case Kind::Transport:
      return fmt::format("Transport {{ message: {}, outcome: {} }}", quoted(message_), outcome_name(outcome_));
  }
  return {};
}

}  // namespace adapters::core
