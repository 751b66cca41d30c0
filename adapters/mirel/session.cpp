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

// Hands an admitted input to the chat bridge; false when the bridge has stopped taking input.
bool hand_over(Inbox& inbox, base::Result<std::optional<Input>> admitted, const std::string& event_id) {
  // An event that is not admitted is skipped without a record.
  if (!admitted || !*admitted) return true;
  auto outcome = inbox.try_send(std::move(**admitted));
  using Kind = core::inbox::SendOutcome<Input>::Kind;
  if (outcome.kind == Kind::Full)
    base::log::warn(kTarget, "Mirel intake queue full; event not attempted", {{"event_id", event_id}});
  else if (outcome.kind == Kind::Closed)
    return false;
  return true;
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
                                           Inbox& inbox, nostr::PublicKey relay_key, AuthorMemory& authors) {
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
    const std::string event_id = next.event.id_hex();
    auto admitting = admit(std::move(next.event), next.channel, next.flags, relay_key, config, adapter, &authors);
    auto admitted = co_await std::move(admitting);
    if (!hand_over(inbox, std::move(admitted), event_id)) lookups.stopped = true;
  }
}

boost::asio::awaitable<base::Error> session(const Config& config, const MirelAdapter& adapter, Inbox& inbox,
                                            Publications& publications, std::optional<PendingPublication>& pending,
                                            AuthorMemory& authors, Lookups& lookups, base::async::TaskSet& tasks);

}  // namespace

boost::asio::awaitable<base::Error> connected(const Config& config, const MirelAdapter& adapter, Inbox& inbox,
                                              Publications& publications,
                                              std::optional<PendingPublication>& pending, AuthorMemory& authors) {
  // The lookups end with the session: they are stopped and awaited before it returns.
  Lookups lookups;
  base::async::TaskSet tasks(co_await boost::asio::this_coro::executor);
  auto running = session(config, adapter, inbox, publications, pending, authors, lookups, tasks);
  base::Error error = co_await std::move(running);
  tasks.abort_all();
  co_await tasks.wait_all();
  co_return error;
}

namespace {

boost::asio::awaitable<base::Error> session(const Config& config, const MirelAdapter& adapter, Inbox& inbox,
                                            Publications& publications, std::optional<PendingPublication>& pending,
                                            AuthorMemory& authors, Lookups& lookups, base::async::TaskSet& tasks) {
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
    if (lookups.stopped) co_return base::Error("native caller stopped");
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
      if (auto taken = publications.try_recv()) {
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
      auto waiting = base::async::timeout(d.receive_deadline, connection.next_event(d.receive_poll));
      auto next = co_await std::move(waiting);
      if (!next) co_return base::Error("relay receive/control deadline elapsed");
      if (!*next) {
        if (next->error().kind() == WsClientError::Kind::Timeout) continue;
        co_return next->error().to_error();
      }
      message = std::move(**next);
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
        auto verifying = verified(std::move(event->event));
        auto checked = co_await std::move(verifying);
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
      const std::string event_id = event->event.id_hex();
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
            base::log::warn(kTarget, "Mirel author lookups full; event not attempted", {{"event_id", event_id}});
          }
        }
        if (spawn) tasks.spawn(lookup_worker(lookups, config, adapter, inbox, *relay_key, authors));
        continue;
      }
      auto admitting = admit(std::move(event->event), *channel, flags->second, *relay_key, config, adapter, &authors);
      auto admitted = co_await std::move(admitting);
      if (!hand_over(inbox, std::move(admitted), event_id)) co_return base::Error("native caller stopped");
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
  for (;;) {
    auto session = connected(*config, adapter, inbox, publications, pending, authors);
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
