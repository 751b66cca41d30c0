#include "adapters/teams/adapter.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include "adapters/core/retry_after.hpp"
#include "base/async/mutex.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/net/http_client.hpp"
#include "base/url/url.hpp"

namespace adapters::teams {

namespace json = base::json;
using Clock = std::chrono::steady_clock;

struct TeamsAdapter::State {
  Settings settings;
  base::async::Mutex cache_lock;
  // Guarded by cache_lock.
  std::optional<std::string> token;
  Clock::time_point expiry{};

  explicit State(Settings s) : settings(std::move(s)) {}
  ~State() {
    base::encode::secure_wipe(settings.client_secret);
    if (token) base::encode::secure_wipe(*token);
  }
};

namespace {

constexpr std::size_t kAnswerLimit = 4 * 1024 * 1024;

// The bytes a path segment keeps as they are; the rest is percent-encoded, so an id can add no
// segment, query or fragment of its own.
bool segment_byte(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  switch (c) {
    case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}': case '/': case '%': case '\\':
      return false;
    default:
      return true;
  }
}

std::string escape_segment(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (segment_byte(c)) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool usable_segment(std::string_view segment) { return !segment.empty() && segment != "." && segment != ".."; }

struct Token {
  std::string access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
};

std::optional<Token> read_token(std::string_view text) {
  json::ParseOptions options;
  options.reject_duplicates = true;
  auto value = json::parse(text, options);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* access = value->find("access_token");
  const json::Value* type = value->find("token_type");
  const json::Value* expires = value->find("expires_in");
  if (!access || !access->is_string() || !type || !type->is_string() || !expires || !expires->is_number())
    return std::nullopt;
  auto seconds = expires->as_number().as_uint();
  if (!seconds) return std::nullopt;
  return Token{access->as_string(), type->as_string(), *seconds};
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

Error failed(std::string message) { return Error::failed(std::move(message)); }
Error transport(core::TransportOutcome outcome) { return Error::transport(std::string(kOutcomeUnavailable), outcome); }

TeamsAdapter::TeamsAdapter(Settings settings) : state_(std::make_shared<State>(std::move(settings))) {}

Result<void> TeamsAdapter::status(unsigned code, const base::net::Headers& headers, bool uncertain) {
  if (code >= 200 && code <= 299) return {};
  if (code == 429) return std::unexpected(Error::rate_limited(core::retry_after_seconds(headers.get("retry-after"))));
  if (code >= 500 && code <= 599 && uncertain) return std::unexpected(transport(core::TransportOutcome::Unknown));
  return std::unexpected(failed(fmt::format("Connector HTTP {}", code)));
}

boost::asio::awaitable<Result<std::string>> TeamsAdapter::access_token() const {
  State& s = *state_;
  auto guard = co_await s.cache_lock.lock();
  if (s.token && Clock::now() < s.expiry) co_return *s.token;

  base::net::HttpRequest request;
  request.method = "POST";
  request.url = s.settings.token_endpoint;
  request.headers.add("Content-Type", "application/x-www-form-urlencoded");
  request.body = base::url::form_urlencode_pairs({{"grant_type", "client_credentials"},
                                                  {"client_id", s.settings.app_id},
                                                  {"client_secret", s.settings.client_secret},
                                                  {"scope", s.settings.scope}});
  base::net::HttpOptions options;
  options.timeout = s.settings.request_timeout;
  options.max_redirects = 0;
  auto sent = co_await base::net::open(std::move(request), std::move(options));
  if (!sent) co_return std::unexpected(transport(core::TransportOutcome::NotSent));
  if (auto checked = status(sent->status(), sent->headers(), false); !checked) co_return std::unexpected(checked.error());
  auto body = co_await sent->read_to_end(kAnswerLimit);
  auto token = body ? read_token(*body) : std::nullopt;
  if (!token) co_return std::unexpected(failed("invalid OAuth response"));
  if (token->access_token.empty() || !ascii_iequals(token->token_type, "bearer") || token->expires_in == 0)
    co_return std::unexpected(failed("invalid OAuth token"));

  const auto now = Clock::now();
  const std::uint64_t usable = token->expires_in >= 30 ? token->expires_in - 30 : 0;
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (usable > static_cast<std::uint64_t>(room)) co_return std::unexpected(failed("invalid OAuth expiry"));
  if (s.token) base::encode::secure_wipe(*s.token);
  s.token = token->access_token;
  s.expiry = now + std::chrono::seconds(static_cast<std::int64_t>(usable));
  co_return std::move(token->access_token);
}

boost::asio::awaitable<Result<json::Value>> TeamsAdapter::request(std::string_view method, std::string_view url,
                                                                  std::optional<json::Value> body) const {
  auto token = co_await access_token();
  if (!token) co_return std::unexpected(token.error());
  const bool get = method == "GET";
  const auto unclear = get ? core::TransportOutcome::NotSent : core::TransportOutcome::Unknown;

  base::net::HttpRequest request;
  request.method = std::string(method);
  request.url = std::string(url);
  request.headers.add("Authorization", "Bearer " + *token);
  if (body) {
    request.headers.add("Content-Type", "application/json");
    request.body = json::write_compact(*body);
  }
  base::net::HttpOptions options;
  options.timeout = state_->settings.request_timeout;
  options.max_redirects = 0;
  auto sent = co_await base::net::open(std::move(request), std::move(options));
  if (!sent) co_return std::unexpected(transport(unclear));
  if (auto checked = status(sent->status(), sent->headers(), !get); !checked) co_return std::unexpected(checked.error());
  if (sent->status() == 204) co_return json::Value();
  auto text = co_await sent->read_to_end(kAnswerLimit);
  if (!text) co_return std::unexpected(transport(unclear));
  auto value = json::parse(*text);
  if (!value) co_return std::unexpected(transport(unclear));
  co_return std::move(*value);
}

Result<std::string> TeamsAdapter::reply_url(std::string_view service_url, std::string_view conversation_id,
                                            const std::optional<std::string>& reply_to) {
  std::vector<std::string_view> segments{"activities"};
  if (reply_to) {
    if (reply_to->empty()) return std::unexpected(failed("empty reply identity"));
    segments.push_back(*reply_to);
  }
  if (!usable_segment(conversation_id)) return std::unexpected(failed("invalid Connector path identity"));
  for (auto segment : segments)
    if (!usable_segment(segment)) return std::unexpected(failed("invalid Connector path identity"));

  auto url = base::url::Url::parse(service_url);
  if (!url || !url->has_host() || url->path().empty() || url->path().front() != '/')
    return std::unexpected(failed("invalid service URL"));
  std::string path = url->path();
  if (path.back() == '/') path.pop_back();
  path += "/v3/conversations/" + escape_segment(conversation_id);
  for (auto segment : segments) path += "/" + escape_segment(segment);
  url->set_path(path);
  url->set_fragment(std::nullopt);
  return url->href();
}

boost::asio::awaitable<Result<std::string>> TeamsAdapter::send_reference(const Reference& context, std::string text,
                                                                         std::optional<std::string> reply_to) const {
  const Settings& settings = state_->settings;
  if (context.app_id != settings.app_id || context.tenant_id != settings.tenant_id ||
      std::find(settings.channels.begin(), settings.channels.end(), context.channel_id) == settings.channels.end())
    co_return std::unexpected(failed("foreign Teams reply context"));

  json::Object body;
  body.set("type", "message");
  body.set("text", std::move(text));
  body.set("textFormat", "plain");
  body.set("from", context.bot);
  const json::Value* user = context.activity.find("from");
  body.set("recipient", user ? *user : json::Value());
  json::Object conversation;
  conversation.set("id", context.conversation_id);
  body.set("conversation", std::move(conversation));
  if (reply_to) body.set("replyToId", *reply_to);

  auto url = reply_url(context.service_url, context.conversation_id, reply_to);
  if (!url) co_return std::unexpected(url.error());
  auto answer = co_await request("POST", *url, json::Value(std::move(body)));
  if (!answer) co_return std::unexpected(answer.error());
  const json::Value* id = answer->find("id");
  if (!id || !id->is_string() || id->as_string().empty())
    co_return std::unexpected(transport(core::TransportOutcome::Unknown));
  co_return id->as_string();
}

boost::asio::awaitable<Result<std::string>> TeamsAdapter::reply(const Reference& context, std::string text) const {
  std::optional<std::string> reply_to;
  if (const json::Value* id = context.activity.find("id"); id && id->is_string()) reply_to = id->as_string();
  co_return co_await send_reference(context, std::move(text), std::move(reply_to));
}

}  // namespace adapters::teams
