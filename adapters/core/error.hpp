#pragma once
// The adapter error shared by every chat platform adapter. Callers decide on retries from the
// kind: RateLimited carries the platform's wait hint, Transport with Unknown must never be
// replayed automatically, Failed is a definite refusal or bad input.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace adapters::core {

enum class TransportOutcome {
  NotSent,  // no connection was made: the platform certainly did not see the request
  Unknown,  // the request may have been carried out
};

class Error {
 public:
  enum class Kind { Unsupported, Failed, RateLimited, Transport };

  static Error unsupported() { return Error(Kind::Unsupported); }
  static Error failed(std::string message);
  static Error rate_limited(std::optional<std::chrono::nanoseconds> retry_after);
  static Error transport(std::string message, TransportOutcome outcome);

  Kind kind() const { return kind_; }
  // Failed and Transport; empty otherwise.
  const std::string& message() const { return message_; }
  const std::optional<std::chrono::nanoseconds>& retry_after() const { return retry_after_; }
  TransportOutcome outcome() const { return outcome_; }

  // "unsupported operation", the message, "rate limited (retry after Some(30s))",
  // "transport (Unknown): message".
  std::string display() const;
  // The variant with its fields by name: Failed { message: "x" }.
  std::string debug() const;

  bool operator==(const Error&) const = default;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string message_;
  std::optional<std::chrono::nanoseconds> retry_after_;
  TransportOutcome outcome_ = TransportOutcome::NotSent;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> failed(std::string message) { return std::unexpected(Error::failed(std::move(message))); }

const char* outcome_name(TransportOutcome outcome);

}  // namespace adapters::core
