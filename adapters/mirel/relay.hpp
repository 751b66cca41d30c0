#pragma once
// The relay side of the connector: admission of channel events into relay inputs, the initial
// NIP-42 authentication, the relay's key and the agent's channels, and the session that keeps one
// authenticated connection with subscriptions, presence, acknowledged publications,
// re-authentication and reconnects.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/inbox.hpp"
#include "adapters/mirel/config.hpp"
#include "adapters/mirel/durations.hpp"
#include "adapters/mirel/publish.hpp"
#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "base/uuid/uuid.hpp"
#include "relay/mirel_ws_client/connection.hpp"
#include "relay/mirel_ws_client/message.hpp"
#include "relay/nostr/event.hpp"

namespace adapters::mirel::relay {

using ::relay::mirel_ws_client::NostrWsConnection;
using ::relay::mirel_ws_client::RelayMessage;

// --- channels (discovery.cpp)

struct ChannelFlags {
  bool dm = false;
  bool restricted = true;  // "anyone" and "allowlist" do not apply
  friend bool operator==(const ChannelFlags&, const ChannelFlags&) = default;
};
using ChannelMap = std::map<base::uuid::Uuid, ChannelFlags>;

// Member lists (kind 39002) naming the identity, then channel metadata (kind 39000).
boost::asio::awaitable<base::Result<ChannelMap>> discover(nostr::PublicKey relay_key, const Config& config,
                                                          const MirelAdapter& adapter);

// --- admission (admission.cpp)

// One channel message for the chat bridge.
struct Input {
  nostr::Event event;
  std::string conversation;
  base::uuid::Uuid channel;
  nostr::EventId root{};
  nostr::PublicKey author;
  bool dm = false;
  bool mentioned = false;
  bool replied = false;

  // [relay URL, own key hex, conversation] as compact JSON.
  std::string external_url(const Config& config) const;
  friend bool operator==(const Input&, const Input&) = default;
};

// Owner-or-sibling answers of recent authors, so that a run of messages from one author costs one
// relay query. Answers are kept `ttl`, at most kAuthorMemoryCapacity of them; failed queries are
// not kept.
inline constexpr std::size_t kAuthorMemoryCapacity = 4096;
class AuthorMemory {
 public:
  explicit AuthorMemory(std::chrono::milliseconds ttl, std::size_t capacity = kAuthorMemoryCapacity)
      : ttl_(ttl), capacity_(capacity) {}
  std::optional<bool> recall(const nostr::PublicKey& author);
  void remember(const nostr::PublicKey& author, bool accepted);

 private:
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds ttl_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::map<nostr::Bytes32, std::pair<bool, Clock::time_point>> answers_;
};

// The event's id and signature checked on the blocking pool.
boost::asio::awaitable<base::Result<nostr::Event>> verified(nostr::Event event);

// The input for an event of a channel; nullopt when the event is not for the agent. With
// `authors`, owner-or-sibling answers are taken from and kept there.
boost::asio::awaitable<base::Result<std::optional<Input>>> admit(nostr::Event event, base::uuid::Uuid channel,
                                                                 ChannelFlags flags, nostr::PublicKey relay_key,
                                                                 const Config& config, const MirelAdapter& adapter,
                                                                 AuthorMemory* authors = nullptr);
// The author is the owner, or an agent whose profile carries the owner's attestation.
boost::asio::awaitable<base::Result<bool>> owner_or_sibling(nostr::PublicKey author, const Config& config,
                                                            const MirelAdapter& adapter,
                                                            AuthorMemory* authors = nullptr);
// The author whom admitting the event puts to the owner-or-sibling test, when the policy alone
// does not decide and the author is not the owner (the event itself is not verified here; admit()
// does that).
std::optional<nostr::PublicKey> author_to_check(const nostr::Event& event, const base::uuid::Uuid& channel,
                                                ChannelFlags flags, const nostr::PublicKey& relay_key,
                                                const Config& config);
// The workflow owner of a relay-signed workflow message that mentions the identity.
std::optional<nostr::PublicKey> workflow_author(const nostr::Event& event, const nostr::PublicKey& relay_key,
                                                const nostr::PublicKey& own);

// The size estimate that bounds buffered relay messages.
base::Result<std::size_t> relay_message_bytes(const RelayMessage& message);

// One message written with a limit: "relay write deadline elapsed" when it passes.
boost::asio::awaitable<base::Result<void>> send(NostrWsConnection& connection, base::json::Value message,
                                                std::chrono::milliseconds limit);

// --- initial authentication (auth.cpp)

struct Authenticated {
  NostrWsConnection connection;
  std::deque<RelayMessage> buffered;
};

boost::asio::awaitable<base::Result<Authenticated>> connect_initial(const Config& config, const Durations& durations);
// Answers one challenge; the AUTH event's id in lower-case hex. Does not wait for the OK.
boost::asio::awaitable<base::Result<std::string>> send_auth(NostrWsConnection& connection, const Config& config,
                                                            std::string challenge, std::chrono::milliseconds write_limit);

inline constexpr std::size_t kChallengeLimit = 1024;

// --- the session (session.cpp)

using Outcome = base::Result<void>;

// One event to publish, made by the chat bridge.
struct Publication {
  std::optional<base::async::oneshot::Sender<Outcome>> reply;
  nostr::Event event;
  std::function<bool()> live;  // empty: always current
};

// The one publication written and awaiting its OK; outlives a session.
struct PendingPublication {
  std::chrono::steady_clock::time_point sent_at;
  nostr::EventId event_id{};
  std::optional<base::async::oneshot::Sender<Outcome>> reply;
};

using Inbox = core::inbox::InputSender<Input>;
using Publications = base::async::mpsc::Receiver<Publication>;

// Sessions one after another, a pause apart, until the chat core stops taking input; the end of
// the last session (a session always ends with an error).
boost::asio::awaitable<base::Result<void>> run(std::shared_ptr<const Config> config, MirelAdapter adapter,
                                               Inbox inbox, Publications publications);
// One session, from connecting to its first failure (its error). `authors` outlives the session.
boost::asio::awaitable<base::Error> connected(const Config& config, const MirelAdapter& adapter, Inbox& inbox,
                                              Publications& publications,
                                              std::optional<PendingPublication>& pending, AuthorMemory& authors);

}  // namespace adapters::mirel::relay
