#pragma once
// Replies into Microsoft Teams conversations through the Bot Framework Connector, authenticated
// with an OAuth 2.0 client-credentials token that copies of the adapter share and refresh one at a
// time. A post whose outcome is unclear is Transport with Unknown and is never sent again here.
// Nothing in this system produces Teams inputs yet; this is the reply path only.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/error.hpp"
#include "adapters/core/records.hpp"
#include "adapters/core/text.hpp"
#include "base/json/value.hpp"
#include "base/net/headers.hpp"

namespace adapters::teams {

using core::Error;
using core::Result;

inline constexpr std::string_view kPublicTokenEndpoint =
    "https://login.microsoftonline.com/botframework.com/oauth2/v2.0/token";
inline constexpr std::string_view kBotFrameworkScope = "https://api.botframework.com/.default";
inline constexpr std::string_view kOutcomeUnavailable = "Connector request outcome unavailable";

Error failed(std::string message);
Error transport(core::TransportOutcome outcome);

struct Settings {
  std::string app_id;         // sent as client_id; a reply context's bot must be this app
  std::string client_secret;  // never logged
  std::string tenant_id;      // a reply context must come from this tenant
  // Channels whose replies this adapter posts.
  std::vector<std::string> channels{"msteams"};
  std::string token_endpoint{kPublicTokenEndpoint};
  std::string scope{kBotFrameworkScope};
  std::chrono::milliseconds request_timeout{30'000};
};

// The reply context of one incoming activity.
struct Reference {
  std::string app_id;      // checked against the adapter's application id
  std::string tenant_id;   // checked against the adapter's tenant
  std::string channel_id;  // one of the adapter's channels
  std::string service_url;
  std::string conversation_id;
  base::json::Value bot;       // the incoming activity's "recipient"
  base::json::Value activity;  // the incoming activity; its "from" is the user
};

// A Teams event with its chat references.
struct ReferencedEvent {
  core::IncomingEvent event;
  core::text::MessageReferences references;
  std::string materialize_text() const { return references.render_text(event.message.text); }
};

class TeamsAdapter {
 public:
  explicit TeamsAdapter(Settings settings);

  // Success for 2xx; otherwise the error of that status (Unknown for a 5xx when `uncertain`).
  static Result<void> status(unsigned code, const base::net::Headers& headers, bool uncertain);

  // A token from the cache, or a fresh one.
  boost::asio::awaitable<Result<std::string>> access_token() const;
  // One Connector request with the token; the answer's JSON (null for 204).
  boost::asio::awaitable<Result<base::json::Value>> request(std::string_view method, std::string_view url,
                                                            std::optional<base::json::Value> body) const;
  // Posts the text into the context's conversation, as a reply to `reply_to` when given; the
  // posted activity's id.
  boost::asio::awaitable<Result<std::string>> send_reference(const Reference& context, std::string text,
                                                             std::optional<std::string> reply_to) const;
  // A reply to the context's own activity (its "id"; a plain post when it has none).
  boost::asio::awaitable<Result<std::string>> reply(const Reference& context, std::string text) const;

  // The Connector URL of a post: the service URL's path, then v3/conversations/{id}/activities
  // [/{reply_to}], each an escaped segment; the service URL's query kept.
  static Result<std::string> reply_url(std::string_view service_url, std::string_view conversation_id,
                                       const std::optional<std::string>& reply_to);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace adapters::teams
