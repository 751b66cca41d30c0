#pragma once
// The Slack Web API client of one bot installation. Every method call goes through call(), which
// fixes addressing, the bearer token, the encoding and how Slack's answer becomes a value or an
// adapter Error: a definite refusal is Failed, a write whose outcome is left open is Transport with
// Unknown, a rate limit carries Slack's wait hint. Nothing is retried here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/chat_adapter.hpp"
#include "adapters/core/error.hpp"
#include "adapters/core/records.hpp"
#include "adapters/core/text.hpp"
#include "base/json/value.hpp"
#include "base/net/http_client.hpp"
#include "base/url/url.hpp"

namespace adapters::slack {

using core::Error;
using core::Result;

// The public Web API base the host connects to.
inline constexpr std::string_view kPublicApiBase = "https://slack.com/api/";
// Socket Mode tickets must point at a sub-domain of this domain (wss, port 443).
inline constexpr std::string_view kPlatformDomain = "slack.com";
// The one host besides the API origin that serves private file and upload URLs (https, 443).
inline constexpr std::string_view kFileHost = "files.slack.com";

inline constexpr std::string_view kMissingIdentifier = "Slack response missing required identifier";
inline constexpr std::string_view kUncertain = "Slack response did not confirm write outcome";

// The API base the host hands to connect(): kPublicApiBase, unless the test-only setting
// VRELL_ACP_TEST_SLACK_API_BASE points the adapter at a fake Slack.
std::string configured_api_base();

// Time limits of the Slack client and its Socket Mode receiver, shrinkable for tests through
// VRELL_ACP_TEST_DURATIONS ("slack_backoff_unit=20,slack_write_limit=500", milliseconds).
struct Durations {
  std::chrono::milliseconds request_timeout{30'000};  // every Web API request, body included
  std::chrono::milliseconds connect_timeout{30'000};  // the Socket Mode opening handshake
  std::chrono::milliseconds write_limit{3'000};       // an acknowledgement or a pong
  std::chrono::milliseconds backoff_unit{1'000};      // back-off waits are 1, 2, 4 of these
  std::chrono::milliseconds rate_limit_floor{1'000};  // shortest wait after a rate limit

  static Durations from_env();
  static Durations parse(std::string_view text);
};

// The conversation reference's record.
struct Reference {
  std::uint64_t v = 1;
  std::string team;
  std::string bot;
  std::string channel;
  std::optional<std::string> root;
  bool operator==(const Reference&) const = default;
};

Error failed(std::string_view text);
Error uncertain();
// The member as a non-empty string, else Failed "Slack response missing required identifier".
Result<std::string> field(const base::json::Value& value, std::string_view name);
// Query pairs of GET arguments: strings as they are, numbers and booleans as JSON text; null,
// arrays and objects left out; no pairs for arguments that are not an object.
base::url::QueryPairs query_pairs(const base::json::Value& arguments);
// The "retry-after" rule: an unsigned decimal number of seconds, one leading "+" allowed.
std::optional<std::chrono::seconds> parse_retry_after(std::optional<std::string> header);

class SlackAdapter : public core::ChatAdapter {
 public:
  // Proves the bot token with auth.test and learns the installation's identity.
  static boost::asio::awaitable<Result<SlackAdapter>> connect(std::string token, std::string api_base,
                                                              Durations durations = Durations::from_env());

  boost::asio::awaitable<Result<base::json::Value>> call(std::string_view method, base::json::Value arguments,
                                                         bool write) const;

  const base::url::Url& api_base() const { return api_base_; }
  const std::string& team_id() const { return team_id_; }
  const std::string& user_id() const { return user_id_; }
  const std::optional<std::string>& bot_id() const { return bot_id_; }
  const Durations& durations() const { return durations_; }
  // The bearer token (for requests only: never log it).
  const std::string& token() const { return token_; }
  // The HTTP client every copy shares: no redirects, no retries, the request time-out for every
  // request, proxies from the environment.
  const base::net::HttpClient& client() const { return *client_; }

  // References (compact JSON, members in a fixed order, bound to this installation).
  Result<std::string> reference(std::string_view channel, std::optional<std::string_view> root) const;
  Result<Reference> parse_reference(std::string_view text) const;
  Result<std::string> message_reference(std::string_view conversation, std::string_view ts) const;
  Result<std::string> message_ts(std::string_view conversation, std::string_view message) const;
  Result<core::text::ChatReference> author_reference(std::string_view user) const;
  Result<void> validate_authorizations(const base::json::Value& payload) const;

  Result<core::Message> normalize_message(std::string_view conversation, const base::json::Value& event) const;
  // An events_api payload as an IncomingEvent; nullopt when it carries nothing to answer.
  Result<std::optional<core::IncomingEvent>> convert_event(const base::json::Value& payload) const;
  // Marks a thread reply under a thread the bot started (one conversations.replies call when
  // Slack did not say who started the thread).
  boost::asio::awaitable<Result<void>> resolve_reply(const base::json::Value& event, core::IncomingEvent& incoming) const;
  Result<core::text::MessageReferences> message_references(const core::IncomingEvent& event) const;
  Result<std::string> materialize_text(const core::IncomingEvent& event) const;

  // Posts the text; returns the message reference of the posted message.
  boost::asio::awaitable<Result<std::string>> send(core::SendMessage message) const override;
  // Uploads a file into the message's conversation; returns Slack's file id.
  boost::asio::awaitable<Result<std::string>> send_file(core::SendMessage message, std::string file_name,
                                                        std::string bytes) const;
  // At most `limit` bytes of a file of an incoming message.
  boost::asio::awaitable<Result<std::string>> download_file(core::FileReference file, std::uint64_t limit) const;

 private:
  // The thread timestamp a post goes to, with the parsed conversation.
  Result<std::pair<Reference, std::optional<std::string>>> choose_thread(const core::SendMessage& message) const;
  // An upload or download URL Slack handed out: no credentials or fragment, and the API origin or
  // https on the file host at port 443.
  bool trusted_file_url(const base::url::Url& url) const;

  base::url::Url api_base_;
  std::string token_;
  std::shared_ptr<const base::net::HttpClient> client_;
  std::string team_id_;
  std::string user_id_;
  std::optional<std::string> bot_id_;
  Durations durations_;
};

}  // namespace adapters::slack
