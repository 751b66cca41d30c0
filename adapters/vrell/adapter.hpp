#pragma once
// The read-only REST client of the makers' own chat service: the sessions an agent takes part in,
// one session, and pages of its messages. Everything the service answers is checked for shape and
// identity before it is handed on, and sessions are named to the agent by "vrell:" references
// bound to this gateway and this agent.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/error.hpp"
#include "base/json/value.hpp"
#include "base/url/url.hpp"
#include "base/uuid/uuid.hpp"

namespace adapters::vrell {

using core::Error;
using core::Result;

inline constexpr std::string_view kPlatform = "vrell";
inline constexpr std::string_view kExpectedUuid = "Expected public platform UUID";
inline constexpr std::string_view kOutsideScope = "Platform reference is outside configured scope";
inline constexpr std::string_view kInvalidReference = "Invalid platform reference";
inline constexpr std::string_view kLimitRange = "Page limit must be 1..=200";
inline constexpr std::string_view kInvalidEnvelope = "Invalid platform page envelope";

Error failed(std::string_view text);
Result<base::uuid::Uuid> public_id(std::string_view text);
// ("cursor", as given) then ("limit", decimal); a limit outside 1..=200 is refused.
Result<base::url::QueryPairs> page_query(const std::optional<std::string>& cursor,
                                         std::optional<std::uint64_t> limit);
Result<void> validate_page(const base::json::Value& page);
Result<void> validate_metadata(const base::json::Value& session);

class VrellChatAdapter {
 public:
  static Result<VrellChatAdapter> create(std::string_view gateway_base, std::string token,
                                         std::string_view platform_public_id);

  // The gateway base as references carry it: its path ends in exactly one "/".
  std::string gateway_base() const { return base_.href(); }
  // Lowercase hyphenated.
  std::string platform_public_id() const { return public_id_.to_string(); }

  boost::asio::awaitable<Result<base::json::Value>> get(std::string_view path, base::url::QueryPairs query) const;
  boost::asio::awaitable<Result<base::json::Value>> session(std::string_view id) const;
  boost::asio::awaitable<Result<base::json::Value>> list_sessions(std::optional<std::string> cursor,
                                                                  std::optional<std::uint64_t> limit) const;
  boost::asio::awaitable<Result<base::json::Value>> messages(std::string_view id, std::optional<std::string> cursor,
                                                             std::optional<std::uint64_t> limit) const;
  // reference_session, then session / messages.
  boost::asio::awaitable<Result<base::json::Value>> lookup_session(std::string_view reference) const;
  boost::asio::awaitable<Result<base::json::Value>> lookup_messages(std::string_view reference,
                                                                    std::optional<std::string> cursor,
                                                                    std::optional<std::uint64_t> limit) const;

  // "vrell:" + ["v1","<gateway base>","<public id>","<session id>"] (compact JSON).
  Result<std::string> session_reference(std::string_view session_id) const;
  // The session id (lowercase hyphenated) of a reference this client made.
  Result<std::string> reference_session(std::string_view reference) const;

  // Every request's limit (30 s; shorter in tests).
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

 private:
  VrellChatAdapter(base::url::Url base, std::string token, base::uuid::Uuid id)
      : base_(std::move(base)), token_(std::move(token)), public_id_(id) {}

  base::url::Url base_;
  std::string token_;  // the bearer: never logged
  base::uuid::Uuid public_id_;
  std::chrono::milliseconds timeout_{30'000};
};

}  // namespace adapters::vrell
