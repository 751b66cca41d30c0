/*
 * Receives Slack events over a WebSocket and hands them to the inbox, reconnecting as needed.
 * SocketMode::create confirms the bot's identity and learns the app id, against which the hello
 * and each events_api envelope are then checked. run loops over receive_connection, which fetches
 * a fresh ticket URL, dials it and reads envelopes until the connection ends. The way it ends, as
 * a ConnectionEnd or as an error kind, decides whether run reconnects at once, waits or stops. An
 * event is acknowledged only after the inbox has answered for it, so one that found the inbox full
 * stays with Slack for redelivery.
 */
#include "adapters/slack/socket.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/net/http_client.hpp"
#include "base/net/websocket.hpp"
#include "base/text/text.hpp"

namespace adapters::slack {

namespace json = base::json;
namespace log = base::log;
using core::inbox::SendOutcome;

namespace {

constexpr std::string_view kLifecycle = "vrell_acp::lifecycle";

bool is_string(const json::Value* v, std::string_view text) { return v && v->is_string() && v->as_string() == text; }

// The error codes of a token Slack will not take.
constexpr std::string_view kTokenRefusals[] = {"invalid_auth", "not_authed", "token_revoked", "token_expired",
                                               "account_inactive", "not_allowed_token_type"};

// Returns a pointer into the given JSON value, valid only while that value lives. Null means no
// error string, or a code that is not about the token.
const std::string* token_refusal(const json::Value* error) {
  if (!error || !error->is_string()) return nullptr;
  for (auto code : kTokenRefusals)
    if (error->as_string() == code) return &error->as_string();
  return nullptr;
}

// What handling one envelope decided: keep reading, or end the connection.
using Handled = std::optional<ConnectionEnd>;

// A conversion failure that concerns only the one event: it is acknowledged and skipped.
bool malformed_event(const Error& e) {
  // Matches by message text, so the wording must stay the same as in convert_event. If the two
  // drift apart, one malformed event ends the whole connection with an error.
  return e.kind() == Error::Kind::Failed && (e.message() == kMissingIdentifier || e.message() == "Slack event missing");
}

// A timeout and a failed write both give false, on which the callers drop the connection and
// retry. The socket and the id are borrowed, so the call must be awaited while both exist.
boost::asio::awaitable<bool> write_ack(base::net::WsClient& ws, const std::string& envelope_id,
                                       std::chrono::milliseconds limit) {
  json::Object ack;
  ack.set("envelope_id", envelope_id);
  const std::string text = json::write_compact(ack);
  auto written = co_await base::async::timeout(limit, ws.send_text(text));
  co_return written && *written;
}

}  // namespace

const char* connection_end_name(ConnectionEnd end) {
  switch (end) {
    case ConnectionEnd::Refresh: return "Refresh";
    case ConnectionEnd::Disabled: return "Disabled";
    case ConnectionEnd::Retry: return "Retry";
    case ConnectionEnd::InputClosed: return "InputClosed";
  }
  return "";
}

// Recognises a refused token from an error's display text, in the forms ticket() produces: an HTTP
// status of 401 or 403, or "Slack " followed by a known code.
bool token_refused(std::string_view display) {
  if (display == "Slack HTTP status 401" || display == "Slack HTTP status 403") return true;
  // 6 is the length of "Slack ". For "Slack token_revoked" the sizes are 19 and 13 + 6, so prefix
  // and code fill the text with nothing between or after them.
  for (auto code : kTokenRefusals)
    if (display.size() == code.size() + 6 && display.starts_with("Slack ") && display.ends_with(code)) return true;
  return false;
}

// Makes the kind of error that run answers with a wait and another attempt, unlike failed(), which
// ends it.
Error network_failure(std::string_view message) {
  return Error::transport(std::string(message), core::TransportOutcome::Unknown);
}

// Checks that the bot Slack reports is the adapter's own, by bot id and user id, and takes the app
// id from the same answer. The app token is only tested for being non-blank here; its first use is
// in ticket().
boost::asio::awaitable<Result<SocketMode>> SocketMode::create(SlackAdapter adapter, std::string app_token) {
  if (base::text::trim(app_token).empty()) co_return std::unexpected(failed("Slack app token is empty"));
  if (!adapter.bot_id()) co_return std::unexpected(failed("Slack auth.test did not identify a bot token"));
  json::Object args;
  args.set("bot", *adapter.bot_id());
  auto answer = co_await adapter.call("bots.info", std::move(args), false);
  if (!answer) co_return std::unexpected(answer.error());
  const json::Value* bot = answer->find("bot");
  // A null value stands in for an absent bot, so field() reports the missing id and no null
  // pointer is followed.
  const json::Value none;
  const json::Value& info = bot ? *bot : none;
  constexpr std::string_view kMismatch = "Slack bot installation identity mismatch";
  auto id = field(info, "id");
  if (!id) co_return std::unexpected(id.error());
  if (*id != *adapter.bot_id()) co_return std::unexpected(failed(kMismatch));
  auto user = field(info, "user_id");
  if (!user) co_return std::unexpected(user.error());
  if (*user != adapter.user_id()) co_return std::unexpected(failed(kMismatch));
  const json::Value* deleted = info.find("deleted");
  // The flag must be there and be false; an answer that leaves it out is refused too.
  if (!deleted || !deleted->is_bool() || deleted->as_bool()) co_return std::unexpected(failed(kMismatch));
  auto app = field(info, "app_id");
  if (!app) co_return std::unexpected(app.error());
  co_return SocketMode(std::move(adapter), std::move(app_token), std::move(*app));
}

// Fetches the URL for one connection. The error kind matters to run: rate limits and transport
// errors are waited out, while every other failure ends the loop.
boost::asio::awaitable<Result<std::string>> SocketMode::ticket() const {
  auto url = adapter_.api_base().join("apps.connections.open");
  if (!url) co_return std::unexpected(failed("Invalid Slack API base"));
  base::net::HttpRequest request;
  request.method = "POST";
  request.url = url->href();
  request.headers.add("Authorization", "Bearer " + app_token_);
  auto sent = co_await adapter_.client().open(std::move(request));
  if (!sent) co_return std::unexpected(network_failure("Slack socket ticket request failed"));
  if (sent->status() == 429)
    co_return std::unexpected(Error::rate_limited(parse_retry_after(sent->headers().get("retry-after"))));
  // A refused app token reads as the Web API reports one, so that the caller knows to stop.
  if (sent->status() == 401 || sent->status() == 403)
    co_return std::unexpected(failed(fmt::format("Slack HTTP status {}", sent->status())));
  if (sent->status() < 200 || sent->status() > 299) co_return std::unexpected(failed("Slack socket ticket request refused"));
  auto body = co_await sent->read_to_end(kTicketLimit);
  if (!body) {
    if (body.error().kind == base::net::NetErrorKind::BodyTooLarge)
      co_return std::unexpected(failed("Slack socket ticket response too large"));
    co_return std::unexpected(network_failure("Slack socket ticket response failed"));
  }
  auto answer = json::parse(*body);
  if (!answer) co_return std::unexpected(failed("Invalid Slack socket ticket response"));
  const json::Value* ok = answer->find("ok");
  // Slack reports most refusals with a success status and ok set to false, so the status check
  // above is not enough.
  if (!ok || !ok->is_bool() || !ok->as_bool()) {
    const json::Value* error = answer->find("error");
    // There is no delay hint in this case, so run waits for its rate limit floor.
    if (is_string(error, "ratelimited")) co_return std::unexpected(Error::rate_limited(std::nullopt));
    if (is_string(error, "missing_scope")) co_return std::unexpected(failed("Slack missing_scope for apps.connections.open"));
    // Only a code from the known list goes into the message, in just the form token_refused looks
    // for; other codes get the general text below.
    if (const std::string* code = token_refusal(error)) co_return std::unexpected(failed("Slack " + *code));
    co_return std::unexpected(failed("Slack socket ticket request refused"));
  }
  auto text = field(*answer, "url");
  if (!text) co_return std::unexpected(text.error());
  auto ws_url = base::url::Url::parse(*text);
  if (!ws_url) co_return std::unexpected(failed("Invalid Slack socket ticket URL"));
  const auto& host = ws_url->host();
  // The host must end in the platform domain with a dot and at least one character before it. If
  // the domain were example.com, a.example.com would pass while example.com and aexample.com would
  // not. The size test comes first and keeps the index on the next lines in range.
  const bool slack = ws_url->scheme() == "wss" && ws_url->port_or_known_default() == 443 &&
                     host.size() > kPlatformDomain.size() + 1 && host.ends_with(kPlatformDomain) &&
                     host[host.size() - kPlatformDomain.size() - 1] == '.';
  // A plain ws URL is taken only on a loopback address, and only when the API base is itself http
  // on the same host.
  const bool local = adapter_.api_base().scheme() == "http" && ws_url->scheme() == "ws" &&
                     (host == "127.0.0.1" || host == "[::1]") && host == adapter_.api_base().host();
  if (ws_url->has_credentials() || ws_url->fragment() || !(slack || local))
    co_return std::unexpected(failed("Untrusted Slack socket ticket URL"));
  co_return *text;
}

// Serves one connection from ticket to end. attempts belongs to run and is changed here only by a
// hello, which sets it back to zero.
boost::asio::awaitable<Result<ConnectionEnd>> SocketMode::receive_connection(Inbox& inbox, unsigned& attempts) const {
  using namespace boost::asio::experimental::awaitable_operators;
  if (inbox.is_closed()) co_return ConnectionEnd::InputClosed;
  auto url = co_await ticket();
  if (!url) co_return std::unexpected(url.error());

  base::net::WsOptions options;
  options.connect.timeout = adapter_.durations().connect_timeout;
  options.max_message_size = kSocketMessageLimit;
  auto dialed = co_await base::net::WsClient::dial(*url, options);
  if (!dialed) {
    co_return std::unexpected(network_failure(dialed.error().kind == base::net::NetErrorKind::Timeout
                                                  ? "Slack socket connection timed out"
                                                  : "Slack socket connection failed"));
  }
  base::net::WsClient ws = std::move(*dialed);
  const auto write_limit = adapter_.durations().write_limit;
  bool hello_seen = false;

  for (;;) {
    // An event already read is taken without the race: a busy socket costs no wait per event.
    if (inbox.is_closed()) co_return ConnectionEnd::InputClosed;
    std::optional<base::net::WsEvent> ready = ws.try_next();
    if (!ready) {
      // Waits for the next event or the closing of the inbox, whichever comes first; the other
      // wait is cancelled. Index 1 is the inbox.
      auto race = ws.next() || inbox.closed();
      auto got = co_await std::move(race);
      if (got.index() == 1) co_return ConnectionEnd::InputClosed;
      ready = std::get<0>(std::move(got));
    }
    base::net::WsEvent event = std::move(*ready);
    using Kind = base::net::WsEvent::Kind;
    // Pings were answered by the client as they were read; the pong is already on the wire.
    if (event.kind == Kind::Close || event.kind == Kind::Dropped) co_return ConnectionEnd::Retry;
    if (event.kind != Kind::Text) continue;

    auto envelope = json::parse(event.data);
    if (!envelope) co_return std::unexpected(failed("Invalid Slack socket envelope"));
    const json::Value* type = envelope->find("type");
    if (is_string(type, "hello")) {
      const json::Value* info = envelope->find("connection_info");
      // A hello without connection_info or with another app id ends run with an error, since the
      // ticket then led to a different app.
      if (!is_string(info ? info->find("app_id") : nullptr, app_id_))
        co_return std::unexpected(failed("Slack socket app identity mismatch"));
      hello_seen = true;
      // A hello shows that the connection works, so the next backoff starts again at one unit.
      attempts = 0;
      continue;
    }
    if (is_string(type, "disconnect")) {
      const json::Value* reason = envelope->find("reason");
      // A warning only announces a coming disconnect; the socket still delivers, so reading goes
      // on.
      if (is_string(reason, "warning")) continue;
      if (is_string(reason, "link_disabled")) co_return ConnectionEnd::Disabled;
      if (is_string(reason, "refresh_requested")) co_return ConnectionEnd::Refresh;
      co_return ConnectionEnd::Retry;
    }
    // Until the hello has confirmed the app, only a disconnect is acted on.
    if (!hello_seen) co_return std::unexpected(failed("Slack socket event arrived before hello"));
    auto envelope_id = field(*envelope, "envelope_id");
    if (!envelope_id) co_return std::unexpected(envelope_id.error());
    // Envelopes of other types are acknowledged without being handled, so that Slack doesn't send
    // them again.
    if (!is_string(type, "events_api")) {
      if (!co_await write_ack(ws, *envelope_id, write_limit)) co_return ConnectionEnd::Retry;
      continue;
    }

    const json::Value none;
    const json::Value* payload_member = envelope->find("payload");
    const json::Value& payload = payload_member ? *payload_member : none;
    auto app = field(payload, "api_app_id");
    if (!app) co_return std::unexpected(app.error());
    auto team = field(payload, "team_id");
    if (!team) co_return std::unexpected(team.error());
    // An event for another app or workspace is not skipped like a malformed one: the error ends
    // run.
    if (*app != app_id_ || *team != adapter_.team_id()) co_return std::unexpected(failed("Slack event installation mismatch"));
    const json::Value* inner = payload.find("event");
    const json::Value* inner_type = inner ? inner->find("type") : nullptr;
    if (is_string(payload.find("type"), "event_callback") &&
        (is_string(inner_type, "app_mention") || is_string(inner_type, "message"))) {
      // validate_authorizations lets an absent list pass, so its presence is required here for the
      // two event types that convert_event can turn into messages.
      if (!payload.find("authorizations")) co_return std::unexpected(failed("Slack event bot authorization missing"));
      if (auto valid = adapter_.validate_authorizations(payload); !valid) co_return std::unexpected(valid.error());
    }

    auto converted = adapter_.convert_event(payload);
    if (!converted) {
      // One malformed event must not end Slack for the whole process: skip it, keep reading.
      if (!malformed_event(converted.error())) co_return std::unexpected(converted.error());
      log::warn(kLifecycle, "Malformed Slack event acknowledged and skipped",
                {{"envelope_id", *envelope_id}, {"error", log::display(converted.error().display())}});
      if (!co_await write_ack(ws, *envelope_id, write_limit)) co_return ConnectionEnd::Retry;
      continue;
    }
    // An empty result means the event is of no interest; it is acknowledged so it doesn't come
    // back.
    if (!*converted) {
      if (!co_await write_ack(ws, *envelope_id, write_limit)) co_return ConnectionEnd::Retry;
      continue;
    }
    core::IncomingEvent incoming = std::move(**converted);
    // Has to run before the event is moved into the inbox, because it sets replies_to_bot on it.
    // No further envelope is read while its request is pending.
    auto resolved = co_await adapter_.resolve_reply(inner ? *inner : none, incoming);
    if (!resolved) co_return std::unexpected(resolved.error());

    // Does not wait for room, so a full inbox can't hold up reading from the socket.
    auto outcome = inbox.try_send(std::move(incoming));
    using Outcome = SendOutcome<core::IncomingEvent>::Kind;
    switch (outcome.kind) {
      case Outcome::Queued:
      case Outcome::Dropped:
      case Outcome::Refused:  // the chat core refuses only relay inputs so
        // Acknowledging before try_send would lose an event that finds the inbox full. If this
        // write fails after the event was queued, Slack may deliver it a second time.
        if (!co_await write_ack(ws, *envelope_id, write_limit)) co_return ConnectionEnd::Retry;
        break;
      case Outcome::Full:
        // Unacknowledged: Slack delivers it again later.
        log::debug(kLifecycle, "Slack event left for redelivery", {{"envelope_id", *envelope_id}, {"outcome", "full"}});
        break;
      case Outcome::Closed:
        co_return ConnectionEnd::InputClosed;
    }
  }
}

// Keeps one connection going after another until the inbox closes, Slack disables the link or an
// error comes that waiting won't cure. The first two are a normal return.
boost::asio::awaitable<Result<void>> SocketMode::run(Inbox inbox) const {
  using namespace boost::asio::experimental::awaitable_operators;
  unsigned attempts = 0;
  const auto& durations = adapter_.durations();
  for (;;) {
    auto end = co_await receive_connection(inbox, attempts);
    std::chrono::milliseconds wait{0};
    if (end) {
      log::info(kLifecycle, "Slack socket connection ended", {{"outcome", connection_end_name(*end)}});
      // Slack asked for a new connection, so there is no wait and attempts stays as it is.
      if (*end == ConnectionEnd::Refresh) continue;
      if (*end == ConnectionEnd::Disabled || *end == ConnectionEnd::InputClosed) co_return Result<void>();
      // attempts runs 0, 1, 2 and stays at 2, so the waits are 1, 2, 4 and then 4 units. With a
      // unit of 500 ms that is 500, 1000, 2000 and 2000 ms. The wait is computed before the
      // counter is raised.
      wait = durations.backoff_unit * (1u << attempts);
      attempts = std::min(attempts + 1, 2u);
    } else if (end.error().kind() == Error::Kind::Transport) {
      log::info(kLifecycle, "Slack socket connection ended", {{"outcome", log::display(end.error().display())}});
      wait = durations.backoff_unit * (1u << attempts);
      attempts = std::min(attempts + 1, 2u);
    } else if (end.error().kind() == Error::Kind::RateLimited) {
      // Waits for the longer of the floor and Slack's hint; a hint below the floor is ignored.
      // attempts is left alone, so a rate limit doesn't lengthen later backoffs.
      wait = durations.rate_limit_floor;
      if (const auto& hint = end.error().retry_after(); hint && *hint > std::chrono::nanoseconds(durations.rate_limit_floor))
        wait = std::chrono::duration_cast<std::chrono::milliseconds>(*hint);
    } else {
      // Ends the loop with the error, as for a refused token, an identity mismatch or an
      // unreadable envelope.
      co_return std::unexpected(end.error());
    }
    // Closing the inbox cuts the wait short, so shutdown doesn't have to sit out a long rate
    // limit.
    auto race = base::async::sleep(wait) || inbox.closed();
    auto woke = co_await std::move(race);
    if (woke.index() == 1) co_return Result<void>();
  }
}

}  // namespace adapters::slack
