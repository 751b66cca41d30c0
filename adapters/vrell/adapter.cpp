/*
 * Reads sessions and messages from the chat service and hands on JSON that passed the checks here.
 * Configuration is checked and normalised once in create, and the reads rely on that. A read
 * checks its own arguments first, lets get do the HTTP exchange and the parsing, then checks the
 * shape or identity of the answer before moving it out. Reads by reference turn the reference into
 * a session id and follow the same path. Failures travel as Error values in Result, and the first
 * one ends the call.
 */
#include "adapters/vrell/adapter.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fmt/format.h>

#include "adapters/core/retry_after.hpp"
#include "base/json/json.hpp"
#include "base/net/http_client.hpp"

namespace adapters::vrell {

namespace json = base::json;

namespace {

// Bodies of the chat service are pages of records; past this the answer is refused.
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

// Compares parsed values, not text, so another spelling of the same UUID matches. An absent
// member, a non-string or an unparsable string gives false.
bool uuid_equals(const json::Value* member, const base::uuid::Uuid& expected) {
  if (!member || !member->is_string()) return false;
  auto parsed = base::uuid::Uuid::parse(member->as_string());
  return parsed && *parsed == expected;
}

}  // namespace

Error failed(std::string_view text) { return Error::failed(std::string(text)); }

Result<base::uuid::Uuid> public_id(std::string_view text) {
  auto id = base::uuid::Uuid::parse(text);
  // Replaces the parser's own error with one fixed text, which callers pass on unchanged.
  if (!id) return std::unexpected(failed(kExpectedUuid));
  return *id;
}

Result<base::url::QueryPairs> page_query(const std::optional<std::string>& cursor, std::optional<std::uint64_t> limit) {
  base::url::QueryPairs pairs;
  // Tests presence, not emptiness, so an empty cursor still becomes a pair.
  if (cursor) pairs.emplace_back("cursor", *cursor);
  if (limit) {
    if (*limit < 1 || *limit > 200) return std::unexpected(failed(kLimitRange));
    pairs.emplace_back("limit", std::to_string(*limit));
  }
  return pairs;
}

Result<void> validate_page(const json::Value& page) {
  const json::Value* items = page.find("items");
  const json::Value* more = page.find("has_more");
  const json::Value* next = page.find("next_cursor");
  // The null tests must come before the type tests, since find gives a null pointer for an absent
  // member.
  if (!items || !items->is_array() || !more || !more->is_bool() || !next || !(next->is_null() || next->is_string()))
    return std::unexpected(failed(kInvalidEnvelope));
  // A page that promises more without a usable cursor would leave the caller unable to ask for the
  // next one.
  if (more->as_bool() && (!next->is_string() || next->as_string().empty()))
    return std::unexpected(failed(kInvalidEnvelope));
  return {};
}

// The order of checks decides which message wins: {"id":"x"} reports the UUID, not the absent
// participants. The entries of participants are not looked at.
Result<void> validate_metadata(const json::Value& session) {
  const json::Value* id = session.find("id");
  if (!id || !id->is_string()) return std::unexpected(failed("Missing session identity"));
  if (!base::uuid::Uuid::parse(id->as_string())) return std::unexpected(failed(kExpectedUuid));
  const json::Value* participants = session.find("participants");
  if (!participants || !participants->is_array()) return std::unexpected(failed("Missing session participants"));
  return {};
}

Result<VrellChatAdapter> VrellChatAdapter::create(std::string_view gateway_base, std::string token,
                                                  std::string_view platform_public_id) {
  auto base = base::url::Url::parse(gateway_base);
  if (!base) return std::unexpected(failed("Invalid gateway base"));
  // Query and fragment are tested for presence, so a bare trailing "?" is refused too. User info
  // is refused as well, as the base is written into references.
  if ((base->scheme() != "https" && base->scheme() != "http") || !base->has_host() || base->host().empty() ||
      !base->username().empty() || !base->password().empty() || base->query() || base->fragment() || token.empty())
    return std::unexpected(failed("Invalid gateway configuration"));
  // Joining a relative path replaces whatever follows the last slash, so "/agents" joined with
  // "sessions" would lose "agents". "/api/agents///" is cut to "/api/agents" and ends as
  // "/api/agents/"; a root path becomes empty and then "/".
  std::string path = base->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  base->set_path(path + "/");
  auto id = public_id(platform_public_id);
  if (!id) return std::unexpected(id.error());
  return VrellChatAdapter(std::move(*base), std::move(token), *id);
}

// The path is relative to the base and has no leading slash, which would resolve from the host
// root and drop the base path. The coroutine starts when awaited, so the text behind path must
// live until then.
boost::asio::awaitable<Result<json::Value>> VrellChatAdapter::get(std::string_view path,
                                                                  base::url::QueryPairs query) const {
  auto url = base_.join(path);
  if (!url) co_return std::unexpected(failed("Invalid REST path"));
  url->set_query_pairs(query);
  base::net::HttpRequest request;
  request.url = url->href();
  request.headers.add("Authorization", "Bearer " + token_);
  base::net::HttpOptions options;
  options.timeout = timeout_;
  // No redirect is followed, so the bearer is not carried on to another address.
  options.max_redirects = 0;
  options.proxy_from_environment = false;
  auto sent = co_await base::net::open(std::move(request), std::move(options));
  if (!sent) co_return std::unexpected(Error::transport("Platform REST read failed", core::TransportOutcome::Unknown));
  const unsigned status = sent->status();
  // Has to precede the general status check, which would otherwise swallow 429 and lose the retry
  // delay.
  if (status == 429) co_return std::unexpected(Error::rate_limited(core::retry_after_seconds(sent->headers().get("retry-after"))));
  if (status < 200 || status > 299) co_return std::unexpected(Error::failed(fmt::format("Platform REST HTTP {}", status)));
  auto body = co_await sent->read_to_end(kBodyLimit);
  // A body that cannot be read or exceeds the limit gives the same message as one that does not
  // parse.
  if (!body) co_return std::unexpected(failed("Invalid platform JSON"));
  auto value = json::parse(*body);
  if (!value) co_return std::unexpected(failed("Invalid platform JSON"));
  co_return std::move(*value);
}

boost::asio::awaitable<Result<json::Value>> VrellChatAdapter::session(std::string_view id) const {
  auto uuid = public_id(id);
  if (!uuid) co_return std::unexpected(uuid.error());
  // Builds the path from the parsed id, so the caller's spelling does not reach the URL.
  auto answer = co_await get("sessions/" + uuid->to_string(), {});
  if (!answer) co_return std::unexpected(answer.error());
  // Runs before validate_metadata, so an absent or malformed id is reported as a mismatch; after
  // it, only participants can still fail.
  if (!uuid_equals(answer->find("id"), *uuid)) co_return std::unexpected(failed("Mismatched platform session identity"));
  if (auto checked = validate_metadata(*answer); !checked) co_return std::unexpected(checked.error());
  co_return std::move(*answer);
}

boost::asio::awaitable<Result<json::Value>> VrellChatAdapter::list_sessions(std::optional<std::string> cursor,
                                                                            std::optional<std::uint64_t> limit) const {
  auto query = page_query(cursor, limit);
  if (!query) co_return std::unexpected(query.error());
  query->emplace_back("agent_id", public_id_.to_string());
  auto page = co_await get("sessions", std::move(*query));
  if (!page) co_return std::unexpected(page.error());
  if (auto checked = validate_page(*page); !checked) co_return std::unexpected(checked.error());
  // validate_page has shown that items exists and is an array, so the pointer needs no check. One
  // bad record refuses the whole page.
  for (const auto& item : page->find("items")->as_array())
    if (auto checked = validate_metadata(item); !checked) co_return std::unexpected(checked.error());
  co_return std::move(*page);
}

boost::asio::awaitable<Result<json::Value>> VrellChatAdapter::messages(std::string_view id,
                                                                       std::optional<std::string> cursor,
                                                                       std::optional<std::uint64_t> limit) const {
  // The id and the limit are checked before anything is sent, so a limit of 201 costs no request.
  // A valid call makes two requests, one after the other.
  auto uuid = public_id(id);
  if (!uuid) co_return std::unexpected(uuid.error());
  auto query = page_query(cursor, limit);
  if (!query) co_return std::unexpected(query.error());
  // The session must exist and be valid before its history is read.
  auto known = co_await session(uuid->to_string());
  if (!known) co_return std::unexpected(known.error());
  auto page = co_await get("sessions/" + uuid->to_string() + "/messages", std::move(*query));
  if (!page) co_return std::unexpected(page.error());
  if (auto checked = validate_page(*page); !checked) co_return std::unexpected(checked.error());
  // A single message that names another session, or none, refuses the whole page; an empty page
  // passes.
  for (const auto& item : page->find("items")->as_array())
    if (!uuid_equals(item.find("session_id"), *uuid))
      co_return std::unexpected(failed("Mismatched history session identity"));
  co_return std::move(*page);
}

boost::asio::awaitable<Result<json::Value>> VrellChatAdapter::lookup_session(std::string_view reference) const {
  auto id = reference_session(reference);
  if (!id) co_return std::unexpected(id.error());
  // Awaiting here keeps id alive in this coroutine's frame while session works with a view of it.
  co_return co_await session(*id);
}

boost::asio::awaitable<Result<json::Value>> VrellChatAdapter::lookup_messages(std::string_view reference,
                                                                              std::optional<std::string> cursor,
                                                                              std::optional<std::uint64_t> limit) const {
  // The reference is resolved first, so its error wins over a bad limit, which messages checks
  // later.
  auto id = reference_session(reference);
  if (!id) co_return std::unexpected(id.error());
  co_return co_await messages(*id, std::move(cursor), limit);
}

}  // namespace adapters::vrell
