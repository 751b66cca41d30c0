#pragma once
// Host-access records shared by both ends of the relay protocol, and the publisher side's helpers
// for offering an exec operation and handing relay-loop events to the application.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/async/channel.hpp"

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
  std::string display() const;
  friend bool operator==(const HostError&, const HostError&) = default;
};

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
