#pragma once
// The relay connector object: one relay identity (keys and optional owner attestation tag), the
// relay URL, its HTTP base and one HTTP client shared by every copy. Everything the connector
// signs or sends over HTTP goes through it: channel messages, NIP-98 signed requests, the hosted
// query, Blossom media and the relay information document.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/error.hpp"
#include "adapters/mirel/durations.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "base/net/http_client.hpp"
#include "base/url/url.hpp"
#include "base/uuid/uuid.hpp"
#include "relay/mirel_sdk/builders.hpp"
#include "relay/nostr/event.hpp"

namespace adapters::mirel {

namespace nostr = ::relay::nostr;
using Entry = ::relay::mirel_sdk::Entry;

namespace relay {
struct Input;
}

// The connector's HTTP client: follows no redirects, 120 s per request unless a request sets its
// own limit, keeps its connections. Copies of the connector share one, and so one pool.
using HttpClient = base::net::HttpClient;

class MirelAdapter {
 public:
  static base::Result<MirelAdapter> from_identity(const base::url::Url& relay_url, const nostr::Keys& identity,
                                                  std::optional<nostr::Tag> auth_tag,
                                                  Durations durations = Durations::from_env());
  // "invalid relay scheme" when the scheme cannot become http(s).
  static base::Result<MirelAdapter> with_client(const base::url::Url& relay_url, const nostr::Keys& identity,
                                                std::optional<nostr::Tag> auth_tag,
                                                std::shared_ptr<const HttpClient> client,
                                                Durations durations = Durations::from_env());

  const nostr::Keys& identity() const { return identity_; }
  const std::optional<nostr::Tag>& auth_tag() const { return auth_tag_; }
  const base::url::Url& relay_url() const { return relay_url_; }
  const base::url::Url& base_url() const { return base_url_; }
  const std::shared_ptr<const HttpClient>& client() const { return client_; }
  const Durations& durations() const { return durations_; }

  // A POST of the body to the path joined onto the HTTP base, with a NIP-98 Authorization and the
  // attestation header. Not sent.
  core::Result<base::net::HttpRequest> request_builder(std::string_view path, const base::json::Value& body) const;
  // Adds "x-auth-tag" (the tag as compact JSON) when the identity has a tag.
  base::net::HttpRequest delegated(base::net::HttpRequest request) const;

  // Appends the attestation tag (when there is one) and signs with the identity.
  core::Result<nostr::Event> sign(nostr::EventTemplate event) const;
  // A signed channel message; any builder fault is "Invalid message".
  core::Result<nostr::Event> build_message(const base::uuid::Uuid& channel, std::string content,
                                           const std::optional<::relay::mirel_sdk::Thread>& thread,
                                           const std::vector<std::string>& mentions,
                                           const std::vector<Entry>& media) const;
  // The signed reply to a relay input: same channel and thread, the input's author mentioned.
  base::Result<nostr::Event> completed(const relay::Input& input, std::string text) const;

  // --- media and hosted queries (media.cpp)
  boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> query_hosted(base::json::Value body) const;
  // "Nostr " and the URL-safe unpadded Base64 of a signed kind 24242 authorisation.
  base::Result<std::string> blossom(std::string_view verb, std::optional<std::string_view> sha256) const;
  // Uploads the bytes ("upload", then "media/upload" after 404/405); the "imeta" entry.
  boost::asio::awaitable<base::Result<Entry>> upload_bytes(std::string bytes, std::string mime) const;
  // The URL when it is a content-addressed reference on the relay's own HTTP origin.
  base::Result<base::url::Url> media_url(std::string_view url, std::string_view sha256) const;
  // The media bytes of a content-addressed relay reference, at most min(limit, 7,496,928) bytes,
  // fetched with a Blossom "get" authorisation and the attestation header.
  boost::asio::awaitable<base::Result<std::string>> download_bounded(std::string url, std::string sha256,
                                                                     std::uint64_t limit) const;
  // The file as the reply to a relay input: the upload limit, the media rules for types other than
  // zip, pdf and octet-stream, the upload, then the signed message "{name}\n{url}" in the input's
  // thread, mentioning its author, with the upload's "imeta" tag. Not sent.
  boost::asio::awaitable<base::Result<nostr::Event>> attachment(const relay::Input& input, std::string name,
                                                                std::string mime, std::string bytes) const;
  // The relay's signing key from its information document ("" then "info").
  boost::asio::awaitable<base::Result<nostr::PublicKey>> hosted_relay_key() const;

 private:
  MirelAdapter(const nostr::Keys& identity) : identity_(identity) {}
  nostr::Keys identity_;  // a copy; wiped when this copy goes
  std::optional<nostr::Tag> auth_tag_;
  std::shared_ptr<const HttpClient> client_;
  base::url::Url relay_url_;
  base::url::Url base_url_;
  Durations durations_;
};

// Some tag with at least two elements is [name, value, ...].
bool has(const nostr::Tags& tags, std::string_view name, std::string_view value);
// The second element of the first tag [name, x, ...].
std::optional<std::string> value(const nostr::Tags& tags, std::string_view name);

// The compact JSON text of a tag's elements.
std::string tag_json(const nostr::Tag& tag);

}  // namespace adapters::mirel
