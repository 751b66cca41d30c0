/*
 * Talks to the Slack Web API over one shared HTTP client and turns each answer into a JSON value
 * or an Error. connect() checks the base URL, fills in the base, token, durations and client, then
 * runs auth.test through call() to learn the team, user and bot ids. call() reads those first
 * fields, so they must be set before it runs. Its write flag picks the encoding and also decides
 * how an unclear answer is reported: a write that may have taken effect becomes uncertain(), while
 * a read simply fails.
 */
#include "adapters/slack/adapter.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/net/http_client.hpp"
#include "base/text/duration_overrides.hpp"
#include "base/text/text.hpp"

namespace adapters::slack {

namespace json = base::json;

namespace {

// Codes treated as a definite refusal. Adding one changes a write answered with it from an Unknown
// outcome to Failed, so it must mean that nothing was written. The size has to match the entries:
// a larger number would leave empty views at the end, and those would match an empty code.
constexpr std::array<std::string_view, 23> kKnownCodes = {
    "not_authed", "is_archived", "no_reaction", "invalid_auth", "invalid_name", "msg_too_long",
    "missing_scope", "token_revoked", "token_expired", "no_permission", "access_denied", "not_in_channel",
    "invalid_cursor", "user_not_found", "already_reacted", "account_inactive", "thread_not_found",
    "channel_not_found", "message_not_found", "edit_window_closed", "cant_update_message",
    "not_allowed_token_type", "method_not_supported_for_channel_type"};

bool known_code(std::string_view code) {
  for (auto known : kKnownCodes)
    if (known == code) return true;
  return false;
}

}  // namespace

// A variable that is set but empty counts as unset, so the public base is used.
std::string configured_api_base() {
  // Test-only: points the adapter at a fake Slack.
  if (const char* base = std::getenv("VRELL_ACP_TEST_SLACK_API_BASE"); base && *base) return base;
  return std::string(kPublicApiBase);
}

Durations Durations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  return text ? parse(text) : Durations{};
}

// Starts from the defaults and replaces just the limits that are named; unrecognised names are
// ignored. With "slack_backoff_unit=20", backoff_unit becomes 20 ms and request_timeout stays at
// 30 s.
Durations Durations::parse(std::string_view text) {
  Durations d;
  base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
    if (name == "slack_request_timeout") d.request_timeout = value;
    else if (name == "slack_connect_timeout") d.connect_timeout = value;
    else if (name == "slack_write_limit") d.write_limit = value;
    else if (name == "slack_backoff_unit") d.backoff_unit = value;
    else if (name == "slack_rate_limit_floor") d.rate_limit_floor = value;
  });
  return d;
}

Error failed(std::string_view text) { return Error::failed(std::string(text)); }
Error uncertain() { return Error::transport(std::string(kUncertain), core::TransportOutcome::Unknown); }

// An empty string is treated like an absent member, so callers never store a blank identifier.
Result<std::string> field(const json::Value& value, std::string_view name) {
  const json::Value* member = value.find(name);
  if (member && member->is_string() && !member->as_string().empty()) return member->as_string();
  return std::unexpected(failed(kMissingIdentifier));
}

// {"limit": 15, "inclusive": true, "cursor": null} gives limit=15 and inclusive=true, with no
// cursor pair.
base::url::QueryPairs query_pairs(const json::Value& arguments) {
  base::url::QueryPairs pairs;
  const auto* object = arguments.if_object();
  if (!object) return pairs;
  for (const auto& [name, value] : *object) {
    if (const auto* s = value.if_string()) pairs.emplace_back(name, *s);
    else if (value.is_number() || value.is_bool()) pairs.emplace_back(name, json::write_compact(value));
  }
  return pairs;
}

// Yields nullopt for anything unusable, which leaves the rate-limit error without a wait hint.
// "30" and "+30" give 30 s; "", "+", "++5", "-1", "1.5" and an HTTP date give nothing.
std::optional<std::chrono::seconds> parse_retry_after(std::optional<std::string> header) {
  if (!header) return std::nullopt;
  for (unsigned char c : *header)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
  std::string_view text = *header;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // Digits alone can still overflow 64 bits, which from_chars reports through ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Beyond what a duration holds: no usable hint.
  if (seconds > static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::nanoseconds::max()).count()))
    return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
}

boost::asio::awaitable<Result<SlackAdapter>> SlackAdapter::connect(std::string token, std::string api_base,
                                                                   Durations durations) {
  if (base::text::trim(token).empty()) co_return std::unexpected(failed("Slack bot token is empty"));
  auto base = base::url::Url::parse(api_base);
  if (!base || (base->scheme() != "http" && base->scheme() != "https") || !base->has_host() ||
      !base->username().empty() || !base->password().empty() || base->query() || base->fragment())
    co_return std::unexpected(failed("Invalid Slack API base"));
  if (base->path().empty() || base->path().back() != '/') base->set_path(base->path() + "/");

  SlackAdapter adapter;
  adapter.api_base_ = std::move(*base);
  adapter.token_ = std::move(token);
  adapter.durations_ = durations;
  base::net::HttpOptions options;
  options.timeout = durations.request_timeout;
  // A redirect is not followed, so call() judges the 3xx status itself.
  options.max_redirects = 0;
  adapter.client_ = std::make_shared<const base::net::HttpClient>(std::move(options));
  json::Value no_arguments = json::Object{};
  auto answer = co_await adapter.call("auth.test", std::move(no_arguments), false);
  if (!answer) co_return std::unexpected(answer.error());
  auto team = field(*answer, "team_id");
  if (!team) co_return std::unexpected(team.error());
  auto user = field(*answer, "user_id");
  if (!user) co_return std::unexpected(user.error());
  adapter.team_id_ = std::move(*team);
  adapter.user_id_ = std::move(*user);
  // The bot id is optional: unlike the team and user ids, its absence leaves bot_id_ empty and
  // connect() still succeeds.
  if (auto bot = field(*answer, "bot_id")) adapter.bot_id_ = std::move(*bot);
  co_return adapter;
}

boost::asio::awaitable<Result<json::Value>> SlackAdapter::call(std::string_view method, json::Value arguments,
                                                               bool write) const {
  auto url = api_base_.join(method);
  if (!url) co_return std::unexpected(failed("Invalid Slack API base"));
  base::net::HttpRequest request;
  if (write) {
    request.method = "POST";
    request.body = json::write_compact(arguments);
    request.headers.add("Content-Type", "application/json");
  } else {
    request.method = "GET";
    url->set_query_pairs(query_pairs(arguments));
  }
  request.url = url->href();
  request.headers.add("Authorization", "Bearer " + token_);
  auto sent = co_await client_->open(std::move(request));
  if (!sent) {
    // request_sent separates a request that never left, which cannot have taken effect, from one
    // Slack may have processed.
    co_return std::unexpected(Error::transport(
        "Slack HTTP request failed",
        sent.error().request_sent ? core::TransportOutcome::Unknown : core::TransportOutcome::NotSent));
  }
  const unsigned status = sent->status();
  // Checked ahead of the general status test, so a rate-limited write is reported as such and
  // keeps its wait hint.
  if (status == 429) co_return std::unexpected(Error::rate_limited(parse_retry_after(sent->headers().get("retry-after"))));
  if (status < 200 || status > 299) {
    // These statuses do not show whether the write happened. Others, such as 404, are a plain
    // failure for reads and writes alike.
    if (write && (status == 408 || (status >= 300 && status <= 399) || (status >= 500 && status <= 599)))
      co_return std::unexpected(uncertain());
    co_return std::unexpected(Error::failed(fmt::format("Slack HTTP status {}", status)));
  }
  auto body = co_await sent->read_to_end(std::numeric_limits<std::size_t>::max());
  if (!body) co_return std::unexpected(Error::transport("Slack HTTP request failed", core::TransportOutcome::Unknown));
  auto answer = json::parse(*body);
  // A 2xx status alone does not confirm a write; the body must also parse and carry a boolean true
  // "ok".
  if (!answer) co_return std::unexpected(write ? uncertain() : failed("Invalid Slack JSON response"));
  const json::Value* ok = answer->find("ok");
  if (ok && ok->is_bool() && ok->as_bool()) co_return std::move(*answer);

  const json::Value* error = answer->find("error");
  const std::string* code = error ? error->if_string() : nullptr;
  // A rate limit can also arrive in the body of a 2xx answer; no wait hint is passed on then.
  if (code && *code == "ratelimited") co_return std::unexpected(Error::rate_limited(std::nullopt));
  if (code && known_code(*code)) co_return std::unexpected(Error::failed(fmt::format("Slack {}", *code)));
  // An absent or unlisted code proves no refusal, so a write stays uncertain. The code itself is
  // left out of the error text.
  if (write) co_return std::unexpected(uncertain());
  co_return std::unexpected(failed("Slack API request failed"));
}

}  // namespace adapters::slack
