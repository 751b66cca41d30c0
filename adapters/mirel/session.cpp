// The relay session and its reconnect loop: one authenticated connection with the membership and
// channel subscriptions, presence, one acknowledged publication at a time, re-authentication and
// membership changes; inputs go to the chat bridge's relay inbox without waiting.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <variant>

#include "adapters/mirel/relay.hpp"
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

}  // namespace

boost::asio::awaitable<base::Error> connected(const Config& config, const MirelAdapter& adapter, Inbox& inbox,
                                              Publications& publications,
                                              std::optional<PendingPublication>& pending) {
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
      auto flags = channels.find(*channel);
      if (flags == channels.end()) continue;
      const nostr::EventId event_id = event->event.id;  // in hex only when logged
      auto admitting = admit(std::move(event->event), *channel, flags->second, *relay_key, config, adapter);
      auto admitted = co_await std::move(admitting);
      // An event that is not admitted is skipped without a record.
      if (!admitted || !*admitted) continue;
      auto outcome = inbox.try_send(std::move(**admitted));
      using Kind = core::inbox::SendOutcome<Input>::Kind;
      if (outcome.kind == Kind::Full)
        base::log::warn(kTarget, "Mirel intake queue full; event not attempted",
                        {{"event_id", base::encode::hex_encode(event_id)}});
      else if (outcome.kind == Kind::Closed)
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

boost::asio::awaitable<base::Result<void>> run(std::shared_ptr<const Config> config, MirelAdapter adapter,
                                               Inbox inbox, Publications publications) {
  std::optional<PendingPublication> pending;
  for (;;) {
    auto session = connected(*config, adapter, inbox, publications, pending);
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
