// The initial connection and its NIP-42 authentication, keeping what the relay sends before it
// acknowledges, within fixed limits; and the answer to one challenge, also used by the session.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <variant>

#include "adapters/mirel/relay.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"

namespace adapters::mirel::relay {

namespace {
// A 32nd message still passes and the 33rd fails, since the check is a strict comparison on the
// count that includes the current message.
constexpr std::uint32_t kInitialMessageLimit = 32;
constexpr std::uint64_t kInitialByteLimit = 262'144;
}  // namespace

// Signs an answer to the challenge, sends it and returns the event's id in hex. connect_initial
// keeps that id to recognise the OK that belongs to this answer.
boost::asio::awaitable<base::Result<std::string>> send_auth(NostrWsConnection& connection, const Config& config,
                                                            std::string challenge,
                                                            std::chrono::milliseconds write_limit) {
  if (challenge.size() > kChallengeLimit) co_return base::fail("relay challenge exceeds limit");
  // Points into config, so config has to outlive this coroutine; null means the event is built
  // without an owner attestation.
  const nostr::Tag* tag = config.auth_tag() ? &*config.auth_tag() : nullptr;
  auto event = ::relay::mirel_ws_client::build_auth_event(challenge, config.relay_text(), config.identity(), tag);
  if (!event) co_return std::unexpected(event.error().to_error());
  std::string id = event->id_hex();
  base::json::Array frame{"AUTH", nostr::event_to_json(*event)};
  auto writing = send(connection, base::json::Value(std::move(frame)), write_limit);
  auto sent = co_await std::move(writing);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return id;
}

boost::asio::awaitable<base::Result<Authenticated>> connect_initial(const Config& config, const Durations& durations) {
  using ::relay::mirel_ws_client::AuthMessage;
  using ::relay::mirel_ws_client::OkMessage;
  auto connecting = NostrWsConnection::connect(config.relay_text());
  auto opened = co_await std::move(connecting);
  if (!opened) co_return std::unexpected(opened.error().to_error());
  Authenticated result{std::move(*opened), {}};
  auto deadline = std::chrono::steady_clock::now() + durations.initial_auth;
  std::uint32_t seen = 0;
  std::uint64_t bytes = 0;
  // Id of the latest answer sent; empty until a challenge has been answered, and until then no OK
  // can end the loop.
  std::optional<std::string> pending;

  for (;;) {
    // Recomputed on every pass, so a steady trickle of messages cannot stretch the total wait past
    // the deadline.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero())
      co_return base::fail("relay initial authentication deadline elapsed", base::Error("deadline has elapsed"));
    auto waiting = base::async::timeout(left, result.connection.next_event(durations.read));
    auto next = co_await std::move(waiting);
    if (!next)
      co_return base::fail("relay initial authentication deadline elapsed", base::Error("deadline has elapsed"));
    if (!*next) co_return std::unexpected(next->error().to_error());
    RelayMessage message = std::move(**next);

    // An OK for some other event, or for an answer that a newer challenge has replaced, falls
    // through and is counted and buffered like ordinary traffic.
    if (const auto* ok = std::get_if<OkMessage>(&message); ok && pending && ok->event_id == *pending) {
      if (ok->accepted) co_return result;
      co_return base::fail("relay initial authentication rejected");
    }
    // Counted before the challenge is handled, so repeated challenges use up the same limits as
    // buffered messages.
    auto size = relay_message_bytes(message);
    if (!size) co_return std::unexpected(std::move(size.error()));
    ++seen;
    bytes += *size;
    if (seen > kInitialMessageLimit || bytes > kInitialByteLimit)
      co_return base::fail("relay initial authentication buffer exceeded");
    if (auto* auth = std::get_if<AuthMessage>(&message)) {
      // The first challenge restarts the clock, later ones do not. With the default 20 s, a
      // challenge at 15 s moves the deadline to 35 s, and another at 30 s leaves it there.
      if (!pending) deadline = std::chrono::steady_clock::now() + durations.initial_auth;
      auto answering = send_auth(result.connection, config, std::move(auth->challenge), durations.write);
      auto id = co_await std::move(answering);
      if (!id) co_return std::unexpected(std::move(id.error()));
      pending = std::move(*id);
      continue;
    }
    // Arrival order is kept, and the buffer is handed over with the connection once the OK
    // arrives.
    result.buffered.push_back(std::move(message));
  }
}

}  // namespace adapters::mirel::relay
