#pragma once
// The chat ACP client of one conversation: a JSON-RPC caller on the conversation's pipe to the
// local hub that sends one request at a time and reads until its answer, collecting the agent's
// reply chunks of a prompt and answering the agent's own requests itself. Also the chat bridge's
// error value and its log classification.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <expected>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/json/value.hpp"

namespace bridge::chat {

// A typed failure of an ACP call.
struct AcpError {
  enum class Kind { Protocol, Rpc, Completed, Startup, Configuration };
  Kind kind = Kind::Protocol;
  std::string message;                // Protocol, Startup: the text; Configuration: the option name
  std::optional<std::int64_t> code;   // Rpc

  static AcpError protocol(std::string message) { return {Kind::Protocol, std::move(message), {}}; }
  static AcpError rpc(std::optional<std::int64_t> code) { return {Kind::Rpc, {}, code}; }
  static AcpError completed() { return {Kind::Completed, {}, {}}; }
  static AcpError startup(std::string message) { return {Kind::Startup, std::move(message), {}}; }
  static AcpError configuration(std::string option) { return {Kind::Configuration, std::move(option), {}}; }
  std::string display() const;
  bool operator==(const AcpError&) const = default;
};

// Every failure of the chat bridge: an ACP failure, an input/output error, a JSON error or any other
// error (adapter errors among them, as their display text).
struct Failure {
  enum class Kind { Acp, Io, Json, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::optional<AcpError> acp;

  static Failure of(AcpError error) {
    std::string text = error.display();
    return {Kind::Acp, std::move(text), std::move(error)};
  }
  static Failure io(std::string text) { return {Kind::Io, std::move(text), {}}; }
  static Failure json(std::string text) { return {Kind::Json, std::move(text), {}}; }
  static Failure other(std::string text) { return {Kind::Other, std::move(text), {}}; }
  bool is(AcpError::Kind kind) const { return acp && acp->kind == kind; }
  const std::string& display() const { return text; }
};

template <class T>
using Result = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string text) { return std::unexpected(Failure::other(std::move(text))); }
inline std::unexpected<Failure> fail(AcpError error) { return std::unexpected(Failure::of(std::move(error))); }

// The log classification of a failure: the class name and the JSON-RPC code of an Rpc failure.
struct Diagnostic {
  std::string error_class;
  std::optional<std::int64_t> rpc_code;
};
Diagnostic failure_diagnostic(const Failure& failure);

// Lines on the pipe hold at most this many bytes, the line feed included.
inline constexpr std::size_t kPipeLineLimit = 10'000'000;
// Agent requests answered within one call before it fails.
inline constexpr std::size_t kCallbackLimit = 1024;

// What a successful call gives: the response's result and the reply content collected meanwhile.
struct Reply {
  base::json::Value result;
  std::vector<base::json::Value> content;
};

// The hub's session allocation around a session/new.
struct Allocation {
  std::string source;
  std::optional<std::string> external_url;
};

class Client {
 public:
  using Stream = boost::asio::posix::stream_descriptor;
  explicit Client(Stream stream) : stream_(std::move(stream)) {}
  Client(Client&&) = default;
  Client& operator=(Client&&) = default;

  // One value as one line; refused without writing when it exceeds the pipe limit.
  boost::asio::awaitable<Result<void>> send(const base::json::Value& value);
  // `method` must outlive the call (the callers pass literals). Callers build the parameters as
  // named values first: GCC 12 mishandles temporaries inside a co_await expression.
  boost::asio::awaitable<Result<Reply>> call_with_allocation(std::string_view method, base::json::Value params,
                                                             std::optional<Allocation> allocation);
  boost::asio::awaitable<Result<Reply>> call(std::string_view method, base::json::Value params) {
    return call_with_allocation(method, std::move(params), std::nullopt);
  }
  boost::asio::awaitable<Result<Reply>> allocate(std::string_view method, base::json::Value params,
                                                 Allocation allocation) {
    return call_with_allocation(method, std::move(params), std::move(allocation));
  }

  // The option step of a relay conversation: each (option id, requested value) pair with a value,
  // in order, is matched against the session/new result's configOptions (or, for "mode", its
  // availableModes) and set unless already current (relay_configure.cpp).
  using OptionPairs = std::vector<std::pair<std::string, std::optional<std::string>>>;
  boost::asio::awaitable<Result<void>> configure(std::string native, OptionPairs options,
                                                 const base::json::Value& created);

  std::uint64_t next_id() const { return next_id_; }

 private:
  // The next line, or nullopt at the end of the pipe.
  boost::asio::awaitable<Result<std::optional<std::string>>> read_line();

  Stream stream_;
  std::uint64_t next_id_ = 0;
  // Empties the buffer and gives its memory back: a failed read keeps nothing in a client that
  // lives as long as its conversation.
  void drop_buffer();

  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool skipping_ = false;    // the rest of an over-long line is skipped, up to its line feed
};

}  // namespace bridge::chat
