#pragma once
// The publisher end of the host-access relay: the records the owner's machine reads and writes on
// its control socket, the control loop that owns that socket (publications, access requests,
// claimed exposures, keep-alive) and the stream task that serves one claimed stream (a command
// run, or one TCP connection to a loopback port).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/watch.hpp"
#include "base/json/value.hpp"
#include "base/net/websocket.hpp"
#include "base/uuid/uuid.hpp"
#include "sdk/host_access/durations.hpp"
#include "sdk/host_access/host_access.hpp"
#include "sdk/host_access/relay.hpp"
#include "sdk/host_access/runtime.hpp"

namespace sdk::host_access {

using base::uuid::Uuid;

namespace wire {

// The relay's answer to a "publish".
struct Published {
  Uuid publisher;
  Uuid exposure;
  friend bool operator==(const Published&, const Published&) = default;
};
struct PublicationUnavailable {
  Uuid publisher;
  friend bool operator==(const PublicationUnavailable&, const PublicationUnavailable&) = default;
};
using PublicationReply = std::variant<Published, PublicationUnavailable>;
ReadResult<PublicationReply> read_publication_reply(const base::json::Value& value);

}  // namespace wire

// An agent claimed an exposure until `expires_at_ms` (wall clock, Unix epoch).
struct ClaimNotice {
  Uuid exposure;
  Uuid handle;
  std::uint64_t expires_at_ms = 0;
  friend bool operator==(const ClaimNotice&, const ClaimNotice&) = default;
};
ReadResult<ClaimNotice> read_claim_notice(const base::json::Value& value);

// A remote agent asks the owner for access; read from a "request" frame without its "type".
struct HostRequestNotice {
  Uuid handle;
  Uuid request_id;
  Uuid agent;
  Uuid session_id;
  Resource operation;
  friend bool operator==(const HostRequestNotice&, const HostRequestNotice&) = default;
};
ReadResult<HostRequestNotice> read_host_request_notice(const base::json::Value& value);

enum class HostOwnerChoice { Approved, Declined, Unavailable };
ReadResult<HostOwnerChoice> read_host_owner_choice(const base::json::Value& value);
std::string_view wire_name(HostOwnerChoice choice);

// The owner's answer to a request, written as the frame type.
enum class OwnerDecision { Allow, Decline, Stop };
std::string_view wire_name(OwnerDecision decision);

// Frames the publisher writes, members in wire order.
base::json::Value write_publish(const Uuid& publisher, const Uuid& agent, const Resource& operation);
base::json::Value write_withdraw(const Uuid& exposure);
base::json::Value write_decision(OwnerDecision decision, const Uuid& handle);

// The state a "closed" notice carries: one of the relay's names, or its own text as received.
struct RelayRequestState {
  std::string text;
  friend bool operator==(const RelayRequestState&, const RelayRequestState&) = default;
};

namespace relay {

namespace asio = boost::asio;

struct PublisherEvent {
  struct Request {
    HostRequestNotice notice;
  };
  struct Choice {
    Uuid handle;
    HostOwnerChoice choice;
  };
  struct Claimed {
    Uuid handle;
    Uuid exposure;
    std::uint64_t expires_at_ms;
  };
  struct Ready {
    Uuid handle;
    std::uint16_t port;
  };
  struct Closed {
    Uuid handle;
    RelayRequestState state;
  };
  struct Expired {
    Uuid handle;
  };
  std::variant<Request, Choice, Claimed, Ready, Closed, Expired> value;
};

struct PublisherCommand;
using CommandSender = base::async::mpsc::Sender<PublisherCommand>;

// A publication the relay accepted. Dropping it stops the exposure's streams and queues its
// withdrawal (without confirmation).
class PublishedExposure {
 public:
  PublishedExposure(base::async::watch::Sender<bool> stop, Uuid exposure, CommandSender commands);
  PublishedExposure(PublishedExposure&& other) noexcept;
  PublishedExposure& operator=(PublishedExposure&&) noexcept;
  ~PublishedExposure();

  const Uuid& exposure() const { return exposure_; }
  // The loop's queue, for a withdrawal with confirmation.
  const CommandSender& commands() const { return *commands_; }

 private:
  void release();
  std::optional<base::async::watch::Sender<bool>> stop_;
  Uuid exposure_;
  std::optional<CommandSender> commands_;
};

struct PublisherCommand {
  struct Publish {
    Resource operation;  // as the owner gave it: sent to the relay
    Resource checked;    // what claimed streams run
    Uuid agent;
    base::async::oneshot::Sender<std::expected<PublishedExposure, HostError>> reply;
  };
  struct Withdraw {
    Uuid exposure;
    std::optional<base::async::oneshot::Sender<std::monostate>> confirmed;
  };
  struct Decide {
    OwnerDecision decision;
    Uuid handle;
    base::async::oneshot::Sender<std::expected<void, HostError>> reply;
  };
  // Answered once every command queued before it has been carried out (its frames sent).
  struct Flush {
    base::async::oneshot::Sender<std::monostate> done;
  };
  std::variant<Publish, Withdraw, Decide, Flush> value;
};

// At most this many publications pending and exposures together admit a new publication, and at
// most this many streams run at once on one exposure.
inline constexpr std::size_t kPublisherCapacity = 16;

// Runs the publisher on an advertised control socket until the first fatal error, which it
// returns. `self` is a sender of `commands` (copied into every PublishedExposure). Keep-alive
// every `durations.heartbeat`; silence longer than `durations.silence` ends it.
asio::awaitable<HostError> relay_publisher_loop(Connection control, Identity identity, CommandSender self,
                                                base::async::mpsc::Receiver<PublisherCommand> commands,
                                                EventSink<PublisherEvent> events, HostDurations durations);

// Serves one stream of a claimed exposure: pairs by `ticket`, then runs the exec or tunnels the
// connection. A raised stop signal ends it at once with success.
asio::awaitable<std::expected<void, HostError>> relay_stream_loop(Identity identity, std::string ticket,
                                                                  Resource operation,
                                                                  base::async::watch::Receiver<bool> stop,
                                                                  std::chrono::system_clock::time_point expiry,
                                                                  HostDurations durations);

// Wall-clock milliseconds since the Unix epoch (0 before it, saturating).
std::uint64_t unix_millis(std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace relay

}  // namespace sdk::host_access
