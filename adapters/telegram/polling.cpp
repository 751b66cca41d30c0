// One long poll for updates and how its answer becomes updates or a reason to wait or stop.
#include "adapters/telegram/adapter.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/net/http_client.hpp"

namespace adapters::telegram {

namespace json = base::json;

namespace {

// The bound handed to read_to_end for the body of one poll, 33,554,432 bytes.
constexpr std::size_t kPollLimit = 32 * 1024 * 1024;
// Longest wait a rate limit may ask for that is still taken as given (a day).
constexpr std::uint64_t kLongestRetry = 86'400;

// Empty when `value` is null, the member is absent or not a number, or as_uint gives nothing.
// Accepting null lets updates() pass the result of a lookup straight in, as it does for
// "parameters".
std::optional<std::uint64_t> uint_member(const json::Value* value, std::string_view name) {
  const json::Value* member = value ? value->find(name) : nullptr;
  if (!member || !member->is_number()) return std::nullopt;
  return member->as_number().as_uint();
}

}  // namespace

// The wait of a Retry is left out of this text; debug() shows it.
std::string PollError::display() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Retry>) return "Telegram polling rate limited";
        else if constexpr (std::is_same_v<K, Transient>) return "Telegram polling temporarily unavailable";
        else if constexpr (std::is_same_v<K, Stopped>) return fmt::format("Telegram polling refused (code {})", k.code);
        else return "Invalid Telegram polling response";
      },
      kind_);
}

std::string PollError::debug() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Retry>) return fmt::format("Retry({}s)", k.after.count());
        else if constexpr (std::is_same_v<K, Transient>) return "Transient";
        else if constexpr (std::is_same_v<K, Stopped>) return fmt::format("Stopped({})", k.code);
        else return "InvalidResponse";
      },
      kind_);
}

// Failures are sorted in a fixed order: transport, HTTP status, body, then the code inside the
// body. The first test that matches decides, so moving one changes what the caller is told to do.
boost::asio::awaitable<std::expected<std::vector<json::Value>, PollError>> TelegramAdapter::updates(
    std::int64_t offset) const {
  using Out = std::expected<std::vector<json::Value>, PollError>;
  json::Object body;
  // The Bot API treats updates below this offset as confirmed and does not send them again. No
  // position is kept here, so the caller has to pass one more than the last update_id it has dealt
  // with.
  body.set("offset", offset);
  // Seconds the server may hold the request. It must stay below poll_timeout: with the default of
  // 29 s, 9 s remain for connecting and transfer.
  body.set("timeout", 20);
  body.set("limit", 17);
  // The same two kinds that incoming_event looks for; a new kind has to be added in both places.
  body.set("allowed_updates", json::Array{json::Value("message"), json::Value("channel_post")});

  base::net::HttpRequest request;
  request.method = "POST";
  request.url = method_url("getUpdates");
  request.headers.add("Content-Type", "application/json");
  request.body = json::write_compact(json::Value(std::move(body)));
  auto sent = co_await http_->polls.open(std::move(request));
  if (!sent) co_return Out(std::unexpect, PollError::Transient{});
  const unsigned status = sent->status();
  // Decided before the body is read, so these refusals are recognised even when the body is not
  // JSON. 409 is the Bot API's answer when another poll or a webhook is active.
  if (status == 401 || status == 403 || status == 409)
    co_return Out(std::unexpect, PollError::Stopped{static_cast<std::uint16_t>(status)});
  if (status > 499) co_return Out(std::unexpect, PollError::Transient{});
  auto text = co_await sent->read_to_end(kPollLimit);
  // The answer arrived; a body that cannot be read is a bad answer, not a failed request.
  if (!text) co_return Out(std::unexpect, PollError::InvalidResponse{});
  auto answer = json::parse(*text);
  if (!answer) co_return Out(std::unexpect, PollError::InvalidResponse{});

  // A fitting "error_code" takes precedence over the HTTP status. Codes from 65536 up are ignored
  // because Stopped holds 16 bits.
  unsigned code = status;
  if (auto given = uint_member(&*answer, "error_code"); given && *given < 65536) code = static_cast<unsigned>(*given);
  if (status == 429 || code == 429) {
    // A missing wait becomes 1 s, 0 also becomes 1 s, and 100000 becomes 86400 s. The lower bound
    // keeps the caller from polling again at once.
    std::uint64_t seconds = uint_member(answer->find("parameters"), "retry_after").value_or(1);
    seconds = std::clamp<std::uint64_t>(seconds, 1, kLongestRetry);
    co_return Out(std::unexpect, PollError::Retry{std::chrono::seconds(static_cast<std::int64_t>(seconds))});
  }
  // Repeats the earlier test for the code from the body: HTTP 200 with error_code 502 is
  // Transient.
  if (code > 499) co_return Out(std::unexpect, PollError::Transient{});
  if (status < 200 || status > 299) co_return Out(std::unexpect, PollError::Stopped{static_cast<std::uint16_t>(code)});
  const json::Value* ok = answer->find("ok");
  const json::Value* result = answer->find("result");
  if (ok && ok->is_bool() && !ok->as_bool()) co_return Out(std::unexpect, PollError::Stopped{static_cast<std::uint16_t>(code)});
  // An empty array is a success too, the usual end of a poll in which nothing arrived.
  if (ok && ok->is_bool() && ok->as_bool() && result && result->is_array()) co_return result->as_array();
  co_return Out(std::unexpect, PollError::InvalidResponse{});
}

}  // namespace adapters::telegram
