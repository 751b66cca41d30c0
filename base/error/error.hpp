#pragma once
// The one error value of the system: a message, optionally stacked over a cause, so that an entry
// point can print the "Caused by:" report. Component-specific error types convert into it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An operating-system error: the message is the system's text ("No such file or directory (os
  // error 2)"), the code stays available for callers that branch on it.
  static Error from_code(std::error_code code);
  static Error from_errno(int err);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  std::error_code code() const { return code_; }

  // This error stacked under new context text.
  Error context(std::string message) const& { return Error(std::move(message), *this); }
  Error context(std::string message) && { return Error(std::move(message), std::move(*this)); }

  // Messages from the outermost to the innermost.
  std::vector<std::string> chain() const;

  // The message; with causes, a blank line, "Caused by:" and one line per cause: four blanks when
  // there is one cause, else the index right-aligned in five columns and ": ". Further lines of a
  // multi-line cause are indented to the same column.
  std::string report() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::error_code code_;
};

template <class T>
using Result = std::expected<T, Error>;

// `return base::fail("text");` in a function returning Result<T>.
inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error(std::move(message), std::move(cause)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace base
