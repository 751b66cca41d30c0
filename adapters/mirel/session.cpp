// The relay session and its reconnect loop: one authenticated connection with the membership and
// channel subscriptions, presence, one acknowledged publication at a time, re-authentication and
// membership changes; inputs go to the chat bridge's relay inbox without waiting.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <set>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "adapters/mirel/relay.hpp"
#include "base/async/task_set.hpp"
#include "base/async/time.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "relay/mirel_sdk/builders.hpp"

namespace adapters::mirel::relay {

namespace json = base::json;
using namespace ::relay::mirel_ws_client;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "vrell_acp::lifecycle";
constexpr std::size_t kReauthBufferLimit = 32;

void settle(std::optional<base::async::oneshot::Sender<Outcome>>& reply, Outcome outcome) {
  if (!reply) return;
  (void)reply->send(std::move(outcome));
  reply.reset();
}

bool passed(Clock::time_point since, std::chrono::milliseconds limit) { return Clock::now() - since >= limit; }

bool dated_ahead(std::uint64_t created_at, std::chrono::milliseconds skew) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1000;
  if (created_at > kMaxSeconds) return true;
  return std::chrono::milliseconds(static_cast<std::int64_t>(created_at) * 1000) > now + skew;
}

// Inputs the chat bridge had no room for, oldest first: offered again on every turn of the
// session's loop (at least every receive wait), so that the connection is served meanwhile, and
// kept across reconnects. Inputs behind them wait too, so that a conversation keeps its order.
// Bounded; past a bound an owner's input is answered that it was not taken, any other is dropped
// with a warning. The answers wait here for the publication slot.
inline constexpr std::size_t kWaitingInputs = 1024;
inline constexpr std::size_t kWaitingBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kWaitingAnswers = 1024;

struct Handover {
  std::mutex mutex;
  std::deque<Input> waiting;
  std::size_t bytes = 0;
  std::deque<nostr::Event> answers;
};

// What an input holds in memory, roughly.
std::size_t input_bytes(const Input& input) {
  std::size_t n = sizeof(Input) + input.event.content.size() + input.conversation.size();
  for (const auto& tag : input.event.tags)
    for (const auto& part : tag) n += part.size() + sizeof(part);
  return n;
}

// Under the hand-over's lock: an input that was not taken, answered so when its author is the owner.
void not_taken(Handover& handover, const Config& config, const MirelAdapter& adapter, const Input& input) {
  const std::string event_id = base::encode::hex_encode(input.event.id);
  if (!config.owner() || input.author != *config.owner() || handover.answers.size() >= kWaitingAnswers) {
    base::log::warn(kTarget, "Mirel intake queue full; event not attempted", {{"event_id", event_id}});
    return;
  }
  auto answer = adapter.completed(input, std::string(core::inbox::kNotTaken));
  if (!answer) {
    base::log::warn(kTarget, "Mirel intake queue full; event not attempted", {{"event_id", event_id}});
    return;
  }
  base::log::warn(kTarget, "Mirel input not taken; owner answered", {{"event_id", event_id}});
  handover.answers.push_back(std::move(*answer));
}

// Under the hand-over's lock: one offer to the chat bridge; false when it has stopped taking input.
bool offer(Handover& handover, Inbox& inbox, const Config& config, const MirelAdapter& adapter, Input input,
           bool front) {
  auto outcome = inbox.try_send(std::move(input));
  using Kind = core::inbox::SendOutcome<Input>::Kind;
  switch (outcome.kind) {
    case Kind::Queued:
    case Kind::Dropped:
      return true;
    case Kind::Refused:
      not_taken(handover, config, adapter, *outcome.item);
      return true;
    case Kind::Full:
    case Kind::Closed:
      break;
  }
  const std::size_t bytes = input_bytes(*outcome.item);
  if (!front && (handover.waiting.size() >= kWaitingInputs || handover.bytes + bytes > kWaitingBytes)) {
    not_taken(handover, config, adapter, *outcome.item);
  } else {
    handover.bytes += bytes;
    if (front) handover.waiting.push_front(std::move(*outcome.item));
    else handover.waiting.push_back(std::move(*outcome.item));
  }
  return outcome.kind != Kind::Closed;
}

// Offers the waiting inputs in order until the chat bridge has no room; false when it has stopped.
bool offer_waiting(Handover& handover, Inbox& inbox, const Config& config, const MirelAdapter& adapter) {
  std::lock_guard lock(handover.mutex);
  while (!handover.waiting.empty()) {
    Input next = std::move(handover.waiting.front());
    handover.waiting.pop_front();
    handover.bytes -= input_bytes(next);
    const std::size_t before = handover.waiting.size();
    if (!offer(handover, inbox, config, adapter, std::move(next), true)) return false;
    if (handover.waiting.size() > before) break;  // no room: it went back to the front
  }
  return true;
}

// Hands an admitted input to the chat bridge, behind those still waiting; false when the bridge has
// stopped taking input.
bool hand_over(Handover& handover, Inbox& inbox, const Config& config, const MirelAdapter& adapter,
               base::Result<std::optional<Input>> admitted) {
  // An event that is not admitted is skipped without a record.
  if (!admitted || !*admitted) return true;
  std::lock_guard lock(handover.mutex);
  if (!handover.waiting.empty()) {
    const std::size_t bytes = input_bytes(**admitted);
    if (handover.waiting.size() >= kWaitingInputs || handover.bytes + bytes > kWaitingBytes) {
      not_taken(handover, config, adapter, **admitted);
    } else {
      handover.bytes += bytes;
      handover.waiting.push_back(std::move(**admitted));
    }
    return true;
  }
  return offer(handover, inbox, config, adapter, std::move(**admitted), false);
}

// Channel messages whose admission waits for a relay query about their author. They are admitted
// beside the session's loop, so that the messages behind them are not held up; a few lookups run
// at once, and the messages of one author are admitted in arrival order.
inline constexpr std::size_t kLookupWorkers = 4;
inline constexpr std::size_t kLookupsWaiting = 256;

struct Deferred {
  nostr::Event event;
  base::uuid::Uuid channel;
  ChannelFlags flags;
  nostr::Bytes32 author{};
};

struct Lookups {
  std::mutex mutex;
  std::deque<Deferred> waiting;
  std::set<nostr::Bytes32> busy;  // authors being looked up
  std::size_t workers = 0;
  std::atomic<bool> stopped{false};  // the chat bridge stopped taking input
};

boost::asio::awaitable<void> lookup_worker(Lookups& lookups, const Config& config, const MirelAdapter& adapter,
                                           Inbox& inbox, Handover& handover, nostr::PublicKey relay_key,
                                           AuthorMemory& authors) {
  std::optional<nostr::Bytes32> current;
  for (;;) {
    Deferred next;
    {
      std::lock_guard lock(lookups.mutex);
      if (current) lookups.busy.erase(*current);
      auto it = std::find_if(lookups.waiting.begin(), lookups.waiting.end(),
                             [&](const Deferred& d) { return !lookups.busy.contains(d.author); });
      if (it == lookups.waiting.end()) {
        --lookups.workers;
        co_return;
      }
      next = std::move(*it);
      lookups.waiting.erase(it);
      lookups.busy.insert(next.author);
      current = next.author;
    }
    auto admitting = admit(std::move(next.event), next.channel, next.flags, relay_key, config, adapter, &authors);
    auto admitted = co_await std::move(admitting);
    if (!hand_over(handover, inbox, config, adapter, std::move(admitted))) lookups.stopped = true;
  }
}

boost::asio::awaitable<base::Error> session(const Config& config, const MirelAdapter& adapter, Inbox& inbox,
                                            Publications& publications, std::optional<PendingPublication>& pending,
                                            AuthorMemory& authors, Handover& handover, Lookups& lookups,
                                            base::async::TaskSet& tasks);

// One session; the lookups end with it: they are stopped and awaited before it returns.
boost::asio::awaitable<base::Error> connected_with(const Config& config, const MirelAdapter& adapter, Inbox& inbox,
                                                   Publications& publications,
                                                   std::optional<PendingPublication>& pending, AuthorMemory& authors,
                                                   Handover& handover) {
  Lookups lookups;
  base::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  auto running = session(config, adapter, inbox, publications, pending, authors, handover, lookups, tasks);
  base::Error error = co_await std::move(running);
  tasks.abort_all();
  co_await tasks.wait_all();
  co_return error;
}

}  // namespace

boost::asio::awaitable<base::Error> connected(const Config& config, const MirelAdapter& adapter, Inbox& inbox,
                                              Publications& publications,
                                              std::optional<PendingPublication>& pending, AuthorMemory& authors) {
  Handover handover;
  auto running = connected_with(config, adapter, inbox, publications, pending, authors, handover);
  co_return co_await std::move(running);
}

namespace {

boost::asio::awaitable<base::Error> session(const Config& config, const MirelAdapter& adapter, Inbox& inbox,
                                            Publications& publications, std::optional<PendingPublication>& pending,
                                            AuthorMemory& authors, Handover& handover, Lookups& lookups,
                                            base::async::TaskSet& tasks) {
  const Durations& d = adapter.durations();
  const std::uint64_t since = nostr::unix_now();
  const std::string own = config.own_key().to_hex();

  auto connecting = base::async::timeout(d.connect_auth, connect_initial(config, d));
  auto initial = co_await std::move(connecting);
  if (!initial) co_return base::Error("relay connect/auth deadline elapsed");
  if (!*initial) co_return std::move(initial->error());
  NostrWsConnection connection = std::move((*initial)->connection);
  std::deque<RelayMessage> buffered = std::move((*initial)->buffered);

  auto keying = adapter.hosted_relay_key();
  auto relay_key = co_await std::move(keying);
  if (!relay_key) co_return std::move(relay_key.error());

  {
    json::Object filter;
    filter.set("kinds", json::Array{44100, 44101});
    filter.set("#p", json::Array{own});
    filter.set("since", since);
    auto writing = send(connection, json::Value(json::Array{"REQ", "membership", std::move(filter)}), d.write);
    auto written = co_await std::move(writing);
    if (!written) co_return std::move(written.error());
  }
  auto discovering = discover(*relay_key, config, adapter);
  auto discovered = co_await std::move(discovering);
  if (!discovered) co_return std::move(discovered.error());
  ChannelMap channels = std::move(*discovered);
  for (const auto& [id, flags] : channels) {
    auto writing = send(connection, Config::subscription(id, since), d.write);
    auto written = co_await std::move(writing);
    if (!written) co_return std::move(written.error());
  }

  std::optional<std::pair<std::string, Clock::time_point>> reauth;
  std::optional<std::pair<std::string, Clock::time_point>> presence;
  Clock::time_point next_presence = Clock::now();

  for (;;) {
    if (lookups.stopped || !offer_waiting(handover, inbox, config, adapter))
      co_return base::Error("native caller stopped");
    if (reauth && passed(reauth->second, d.reauth_ack)) co_return base::Error("relay reauthentication ACK missing");
    if (presence && passed(presence->second, d.presence_ack)) co_return base::Error("relay presence ACK missing");

    if (!reauth && !presence && Clock::now() >= next_presence) {
      auto update = ::relay::mirel_sdk::build_presence_update("online");
      if (!update) co_return base::Error(update.error().message());
      auto signed_update = nostr::sign_event(std::move(*update), config.identity());
      if (!signed_update) co_return std::move(signed_update.error());
      const auto now = Clock::now();
      presence.emplace(signed_update->id_hex(), now);
      auto writing = send(connection, json::Value(json::Array{"EVENT", nostr::event_to_json(*signed_update)}), d.write);
      auto written = co_await std::move(writing);
      if (!written) co_return std::move(written.error());
      next_presence = now + d.presence_interval;
    }

    if (!reauth && !pending) {
      std::optional<nostr::Event> answer;
      {
        std::lock_guard lock(handover.mutex);
        if (!handover.answers.empty()) {
          answer = std::move(handover.answers.front());
          handover.answers.pop_front();
        }
      }
      if (answer) {
        // An answer that a message was not taken; nobody waits for its outcome.
        pending.emplace(PendingPublication{Clock::now(), answer->id, std::nullopt});
        auto writing = send(connection, json::Value(json::Array{"EVENT", nostr::event_to_json(*answer)}), d.write);
        auto written = co_await std::move(writing);
        if (!written) co_return std::move(written.error());
      } else if (auto taken = publications.try_recv()) {
        Publication publication = std::move(*taken);
        if (publication.live && !publication.live()) {
          settle(publication.reply, base::fail("Mirel originating turn retired before relay send"));
          continue;
        }
        pending.emplace(PendingPublication{Clock::now(), publication.event.id, std::move(publication.reply)});
        auto writing = send(connection, json::Value(json::Array{"EVENT", nostr::event_to_json(publication.event)}),
                            d.write);
        auto written = co_await std::move(writing);
        if (!written) co_return std::move(written.error());
      }
    }

    if (pending && passed(pending->sent_at, d.publication_ack)) {
      base::log::warn(kTarget, "Publication ACK deadline elapsed; not resending",
                      {{"event_id", base::encode::hex_encode(pending->event_id)}, {"outcome", "uncertain"}});
      auto reply = std::move(pending->reply);
      pending.reset();
      settle(reply, base::fail("Relay acknowledgement timed out; publication outcome uncertain"));
    }

    RelayMessage message;
    if (reauth || buffered.empty()) {
      // A frame already queued is taken without a timer; only an empty queue waits.
      auto ready = connection.poll_event();
      if (!ready) {
        auto waiting = base::async::timeout(d.receive_deadline, connection.next_event(d.receive_poll));
        auto next = co_await std::move(waiting);
        if (!next) co_return base::Error("relay receive/control deadline elapsed");
        ready = std::move(*next);
      }
      if (!*ready) {
        if (ready->error().kind() == WsClientError::Kind::Timeout) continue;
        co_return ready->error().to_error();
      }
      message = std::move(**ready);
    } else {
      message = std::move(buffered.front());
      buffered.pop_front();
    }

    if (auto* event = std::get_if<EventMessage>(&message)) {
      if (reauth) {
        if (buffered.size() >= kReauthBufferLimit) co_return base::Error("relay reauthentication event buffer exceeded");
        buffered.push_back(std::move(message));
        continue;
      }
      if (event->subscription_id == "membership") {
        auto checked = verified(std::move(event->event));
        if (!checked) co_return std::move(checked.error());
        if (checked->pubkey != *relay_key || !has(checked->tags, "p", own) ||
            (checked->kind != 44100 && checked->kind != 44101))
          continue;
        const std::uint64_t change_time = nostr::unix_now();
        auto rediscovering = discover(*relay_key, config, adapter);
        auto fresh = co_await std::move(rediscovering);
        if (!fresh) co_return std::move(fresh.error());
        for (const auto& [id, flags] : channels) {
          if (fresh->contains(id)) continue;
          auto writing = send(connection, json::Value(json::Array{"CLOSE", id.to_string()}), d.write);
          auto written = co_await std::move(writing);
          if (!written) co_return std::move(written.error());
          base::log::info(kTarget, "Mirel membership removed; intake stopped", {{"channel", id.to_string()}});
        }
        for (const auto& [id, flags] : *fresh) {
          if (channels.contains(id)) continue;
          auto writing = send(connection, Config::subscription(id, change_time), d.write);
          auto written = co_await std::move(writing);
          if (!written) co_return std::move(written.error());
        }
        channels = std::move(*fresh);
        continue;
      }
      auto channel = ::relay::mirel_sdk::extract_channel_id(event->event.tags);
      if (!channel || channel->to_string() != event->subscription_id || event->event.created_at < since) continue;
      // A message dated ahead would pass `since` again after a reconnect, when the admission table
      // may have forgotten it; one dated beyond the allowed skew is not taken at all.
      if (dated_ahead(event->event.created_at, d.future_skew)) {
        base::log::debug(kTarget, "Mirel event dated ahead; skipped", {{"event_id", event->event.id_hex()}});
        continue;
      }
      auto flags = channels.find(*channel);
      if (flags == channels.end()) continue;
      const nostr::EventId event_id = event->event.id;  // in hex only when logged
      const auto author = author_to_check(event->event, *channel, flags->second, *relay_key, config);
      bool defer = author && !authors.recall(*author);
      if (author && !defer) {
        // Behind a lookup of the same author: after it, so that the author's messages keep their order.
        std::lock_guard lock(lookups.mutex);
        defer = lookups.busy.contains(author->bytes()) ||
                std::any_of(lookups.waiting.begin(), lookups.waiting.end(),
                            [&](const Deferred& d) { return d.author == author->bytes(); });
      }
      if (defer) {
        bool spawn = false;
        {
          std::lock_guard lock(lookups.mutex);
          if (lookups.waiting.size() < kLookupsWaiting) {
            lookups.waiting.push_back(Deferred{std::move(event->event), *channel, flags->second, author->bytes()});
            spawn = lookups.workers < kLookupWorkers;
            if (spawn) ++lookups.workers;
          } else {
            base::log::warn(kTarget, "Mirel author lookups full; event not attempted",
                            {{"event_id", base::encode::hex_encode(event_id)}});
          }
        }
        if (spawn) tasks.spawn(lookup_worker(lookups, config, adapter, inbox, handover, *relay_key, authors));
        continue;
      }
      auto admitting = admit(std::move(event->event), *channel, flags->second, *relay_key, config, adapter, &authors);
      auto admitted = co_await std::move(admitting);
      if (!hand_over(handover, inbox, config, adapter, std::move(admitted)))
        co_return base::Error("native caller stopped");
      continue;
    }

    if (auto* ok = std::get_if<OkMessage>(&message)) {
      if (reauth && ok->event_id == reauth->first) {
        if (!ok->accepted) co_return base::Error("relay reauthentication rejected");
        reauth.reset();
      } else if (presence && ok->event_id == presence->first) {
        if (!ok->accepted) co_return base::Error("relay presence rejected");
        presence.reset();
      } else if (pending && ok->event_id == base::encode::hex_encode(pending->event_id)) {
        base::log::info(kTarget, "Relay publication ACK", {{"event_id", ok->event_id}, {"accepted", ok->accepted}});
        auto reply = std::move(pending->reply);
        pending.reset();
        if (ok->accepted) settle(reply, Outcome{});
        else settle(reply, base::fail("Relay rejected attachment publication"));
      }
      continue;
    }

    if (auto* closed = std::get_if<ClosedMessage>(&message)) {
      if (closed->subscription_id == "membership") co_return base::Error("relay closed membership subscription");
      if (auto id = base::uuid::Uuid::parse(closed->subscription_id); id && channels.contains(*id)) {
        base::log::warn(kTarget, "Relay closed channel subscription; reconnecting and rediscovering membership",
                        {{"channel", id->to_string()}});
        co_return base::Error("relay closed active channel subscription");
      }
      continue;
    }

    if (auto* auth = std::get_if<AuthMessage>(&message)) {
      if (auth->challenge.size() > kChallengeLimit) co_return base::Error("relay challenge exceeds limit");
      auto answering = send_auth(connection, config, std::move(auth->challenge), d.write);
      auto id = co_await std::move(answering);
      if (!id) co_return std::move(id.error());
      reauth.emplace(std::move(*id), Clock::now());
      continue;
    }
    // EOSE, NOTICE and COUNT need nothing.
  }
}

}  // namespace

boost::asio::awaitable<base::Result<void>> run(std::shared_ptr<const Config> config, MirelAdapter adapter,
                                               Inbox inbox, Publications publications) {
  std::optional<PendingPublication> pending;
  AuthorMemory authors(adapter.durations().author_memory);
  // Inputs waiting for room in the chat bridge outlive the session that took them.
  Handover handover;
  for (;;) {
    auto session = connected_with(*config, adapter, inbox, publications, pending, authors, handover);
    base::Error error = co_await std::move(session);
    if (pending) {
      const std::string id = base::encode::hex_encode(pending->event_id);
      auto reply = std::move(pending->reply);
      pending.reset();
      settle(reply, base::fail("Relay disconnected; publication outcome uncertain"));
      base::log::warn(kTarget, "Relay disconnected before publication ACK; not resending",
                      {{"event_id", id}, {"outcome", "uncertain"}});
    }
    if (inbox.is_closed()) co_return std::unexpected(std::move(error));
    // The session's error stays out of the record: relay errors can carry what logs must not.
    base::log::warn(kTarget, "Relay connection ended; reconnecting");
    co_await base::async::sleep(adapter.durations().reconnect_pause);
  }
}

}  // namespace adapters::mirel::relay
