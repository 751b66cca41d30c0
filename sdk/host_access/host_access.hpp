#pragma once
// Host-access records shared by both ends of the relay protocol (the operation, the tool arguments
// and results with their strict readers and writers, the error), and the publisher side's helpers
// for offering an exec operation and handing relay-loop events to the application.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"
#include "base/encode/encode.hpp"
#include "base/json/value.hpp"
#include "base/uuid/uuid.hpp"

namespace sdk::host_access {

// A command to run on the host.
struct ExecResource {
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::uint32_t timeout = 30;  // whole seconds
  bool piped_stdin = false;
  friend bool operator==(const ExecResource&, const ExecResource&) = default;
};

// A TCP port on the host.
struct ConnectResource {
  std::uint16_t port = 0;
  friend bool operator==(const ConnectResource&, const ConnectResource&) = default;
};

// The operation an agent asks for and an owner publishes, tagged by `kind` on the wire.
using Resource = std::variant<ExecResource, ConnectResource>;

struct HostError {
  enum class Kind { UnexpectedBoundEndpoint, Unavailable, InvalidPayload, Transport };
  Kind kind = Kind::Transport;
  std::string text;  // the address, the decoding error or the transport text

  static HostError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
  static HostError invalid_payload(std::string text) { return {Kind::InvalidPayload, std::move(text)}; }
  static HostError unavailable() { return {Kind::Unavailable, {}}; }
  std::string display() const;
  friend bool operator==(const HostError&, const HostError&) = default;
};

// Reading a record: the value, or the reader's message ("missing field `argv`").
template <class T>
using ReadResult = std::expected<T, std::string>;

// The agent's reading of an operation: exec `timeout` 1..=65535 (default 30), `piped_stdin`
// default false, connect `port` 1..=65535; nothing but the variant's members.
ReadResult<Resource> read_resource(const base::json::Value& value);
// `kind` first, then the variant's members; `cwd` only when given, `timeout` and `piped_stdin`
// always.
base::json::Value write_resource(const Resource& resource);

// `host_request` arguments.
struct HostAccessRequest {
  std::string host;
  std::string target_session_id;  // `targetSessionId`
  std::string request_id;         // `requestId`
  Resource operation;
  friend bool operator==(const HostAccessRequest&, const HostAccessRequest&) = default;
};
ReadResult<HostAccessRequest> read_host_access_request(const base::json::Value& value);

namespace wire {
struct AccessLookup;
}

// `host_connect` arguments; `local_port` never leaves this machine.
struct ConnectRequest {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::uint16_t> local_port;
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;

  // The claim of a tunnel: {request_id, name = host, operation = connect to `port`}.
  wire::AccessLookup lookup(const base::uuid::Uuid& request_id) const;
};
ReadResult<ConnectRequest> read_connect_request(const base::json::Value& value);

// `host_exec` arguments: absent or null `stdin_base64` is no input; the empty text is empty input.
struct ExecRequest {
  base::uuid::Uuid exposure;
  std::optional<base::encode::Bytes> stdin_bytes;
  friend bool operator==(const ExecRequest&, const ExecRequest&) = default;
};
ReadResult<ExecRequest> read_exec_request(const base::json::Value& value);

// The owner's decision on an access request.
struct HostChoice {
  enum class Kind { Approved, Declined, Expired, Unavailable };
  Kind choice = Kind::Unavailable;
  std::string request_id;                        // the caller's `requestId`, byte for byte
  std::optional<base::uuid::Uuid> exposure;      // only when approved
  friend bool operator==(const HostChoice&, const HostChoice&) = default;
};
ReadResult<HostChoice> read_host_choice(const base::json::Value& value);
base::json::Value write_host_choice(const HostChoice& choice);

// Why an exec has no output, as its `state`.
enum class ExecFailure { Unavailable, LaunchFailed, TimedOut, Stopped, TransportFailed, Unknown };
std::string_view wire_name(ExecFailure failure);

struct ExecCompleted {
  base::encode::Bytes stdout_bytes;
  base::encode::Bytes stderr_bytes;
  std::int32_t exit = 0;
  friend bool operator==(const ExecCompleted&, const ExecCompleted&) = default;
};

using ExecResult = std::variant<ExecCompleted, ExecFailure>;
// {stdoutBase64, stderrBase64, exit} or {state}.
base::json::Value write_exec_result(const ExecResult& result);

struct ConnectResult {
  enum class State { Ready, Unavailable, BindFailed, TransportFailed };
  State state = State::Ready;
  base::uuid::Uuid id;   // ready only: the request id of the tunnel's claim
  std::string address;   // ready only: the local listener, "ip:port"
  friend bool operator==(const ConnectResult&, const ConnectResult&) = default;
};
base::json::Value write_connect_result(const ConnectResult& result);

inline constexpr std::uint32_t kMaxPublishedExecTimeout = 300;

// Checks an exec operation before it is offered and pins its working directory to the canonical
// form of `cwd` (or of the current directory); a connect operation passes unchanged.
std::expected<Resource, HostError> validate_exec_publication(Resource resource);

// Where the publisher loop's events go: an unbounded queue, or nowhere when nothing listens.
template <class Event>
using EventSink = std::optional<base::async::mpsc::Sender<Event>>;

// Queues the event without waiting; without a sink it is dropped. Fails only when the receiving
// end is gone.
template <class Event>
std::expected<void, HostError> publish_event(EventSink<Event>& sink, Event event) {
  if (!sink) return {};
  auto sent = sink->try_send(std::move(event));
  if (!sent) return std::unexpected(HostError::transport("host publisher event sink closed"));
  return {};
}

}  // namespace sdk::host_access
