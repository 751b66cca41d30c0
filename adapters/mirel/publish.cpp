/*
 * Builds the connector and uses its identity to sign events and HTTP requests, sending none of
 * them. Both factories end in with_client, which derives the HTTP base that request_builder later
 * joins paths onto. Messages go from build_message through sign, requests from request_builder
 * through delegated. The optional attestation tag travels inside the signed event on the first
 * path and in a header on the second.
 */
#include "adapters/mirel/publish.hpp"

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/uuid/uuid.hpp"

namespace adapters::mirel {

namespace json = base::json;

base::Result<MirelAdapter> MirelAdapter::from_identity(const base::url::Url& relay_url, const nostr::Keys& identity,
                                                       std::optional<nostr::Tag> auth_tag, Durations durations) {
  base::net::HttpOptions options;
  // A signed request names one URL in its "u" tag, so a followed redirect would carry the
  // signature to an address it does not match.
  options.max_redirects = 0;
  options.timeout = durations.http_timeout;
  auto client = std::make_shared<const HttpClient>(std::move(options));
  return with_client(relay_url, identity, std::move(auth_tag), std::move(client), durations);
}

base::Result<MirelAdapter> MirelAdapter::with_client(const base::url::Url& relay_url, const nostr::Keys& identity,
                                                     std::optional<nostr::Tag> auth_tag,
                                                     std::shared_ptr<const HttpClient> client, Durations durations) {
  base::url::Url base = relay_url;
  if (!base.set_scheme(relay_url.scheme() == "wss" ? "https" : "http")) return base::fail("invalid relay scheme");
  base.set_path("/");
  MirelAdapter adapter(identity);
  adapter.auth_tag_ = std::move(auth_tag);
  adapter.client_ = std::move(client);
  adapter.relay_url_ = relay_url;
  adapter.base_url_ = std::move(base);
  adapter.durations_ = durations;
  return adapter;
}

core::Result<base::net::HttpRequest> MirelAdapter::request_builder(std::string_view path,
                                                                   const json::Value& body) const {
  auto joined = base_url_.join(path);
  if (!joined) return core::failed("Invalid endpoint");
  // Serialised once: the digest in the "payload" tag and the body sent must come from the same
  // bytes.
  std::string bytes = json::write_compact(body);
  auto url = base::url::Url::parse(joined->href());
  if (!url) return core::failed("Invalid endpoint");
  auto digest = base::encode::sha256(bytes);
  std::string payload = base::encode::hex_encode(digest);
  if (payload.size() != 64) return core::failed("Invalid payload digest");

  nostr::EventTemplate auth;
  auth.kind = 27235;
  // The "u" tag and the request's URL both use the reparsed href, so they match exactly. The nonce
  // gives identical requests made within one second different event ids.
  auth.tags = {{"u", url->href()},
               {"method", "POST"},
               {"payload", std::move(payload)},
               {"nonce", base::uuid::Uuid::v4().to_string()}};
  auto signed_event = nostr::sign_event(std::move(auth), identity_);
  if (!signed_event) return core::failed("Cannot authenticate request");

  base::net::HttpRequest request;
  request.method = "POST";
  request.url = url->href();
  request.headers.add("Authorization",
                      "Nostr " + base::encode::base64_encode(base::encode::as_bytes(nostr::event_to_json_text(*signed_event))));
  request.headers.add("Content-Type", "application/json");
  request.body = std::move(bytes);
  return delegated(std::move(request));
}

base::net::HttpRequest MirelAdapter::delegated(base::net::HttpRequest request) const {
  // The header stands beside the Authorization event and is not covered by its signature.
  if (auth_tag_) request.headers.add("x-auth-tag", tag_json(*auth_tag_));
  return request;
}

core::Result<nostr::Event> MirelAdapter::sign(nostr::EventTemplate event) const {
  // Must precede signing, since the event id and signature cover the tags.
  if (auth_tag_) event.tags.push_back(*auth_tag_);
  auto signed_event = nostr::sign_event(std::move(event), identity_);
  if (!signed_event) return core::failed("Cannot sign Mirel event");
  return std::move(*signed_event);
}

core::Result<nostr::Event> MirelAdapter::build_message(const base::uuid::Uuid& channel, std::string content,
                                                       const std::optional<::relay::mirel_sdk::Thread>& thread,
                                                       const std::vector<std::string>& mentions,
                                                       const std::vector<Entry>& media) const {
  auto built = ::relay::mirel_sdk::build_message(channel, std::move(content), thread, mentions, false, media, {});
  if (!built) return core::failed("Invalid message");
  return sign(std::move(*built));
}

// Elements after the second are ignored: ["p", "k", "x"] matches "p" and "k", while ["p"] alone
// never matches.
bool has(const nostr::Tags& tags, std::string_view name, std::string_view value) {
  for (const auto& tag : tags)
    if (tag.size() >= 2 && tag[0] == name && tag[1] == value) return true;
  return false;
}

// A tag holding just the name is passed over and the search goes on; ["d", ""] yields an empty
// string, not nullopt.
std::optional<std::string> value(const nostr::Tags& tags, std::string_view name) {
  for (const auto& tag : tags)
    if (tag.size() >= 2 && tag[0] == name) return tag[1];
  return std::nullopt;
}

// Elements stay JSON strings, so a tag of a and 1 gives ["a","1"], and an empty tag gives [].
std::string tag_json(const nostr::Tag& tag) {
  json::Array items;
  for (const auto& element : tag) items.emplace_back(element);
  return json::write_compact(json::Value(std::move(items)));
}

}  // namespace adapters::mirel
