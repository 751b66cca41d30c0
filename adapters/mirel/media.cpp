/*
 * Carries the connector's HTTP traffic with the relay: hosted queries, media uploads and the
 * lookup of the relay's signing key. Requests go out through media::send, which leaves the status
 * to its caller, and answers are read through media::bounded_body, which refuses non-2xx statuses
 * and oversized bodies. Uploads are authorised by a short-lived signed event from blossom. What
 * the relay says about an upload is compared with what was sent, and media_url ties a link to the
 * configured relay and to the content's hash.
 */
#include "adapters/mirel/media.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <array>
#include <cctype>

#include <fmt/format.h>

#include "adapters/mirel/publish.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/redact/redact.hpp"
#include "relay/mirel_core/tenant.hpp"

namespace adapters::mirel {

namespace json = base::json;

namespace media {

namespace {
constexpr std::array<std::string_view, 5> kAllowedMime = {"image/png", "image/gif", "image/jpeg", "image/webp",
                                                           "video/mp4"};
constexpr std::string_view kTooLarge = "relay response exceeds size limit";
}  // namespace

// Reads the body chunk by chunk into one string. The response is held by reference and must
// outlive the coroutine.
boost::asio::awaitable<base::Result<std::string>> bounded_body(base::net::HttpResponseStream& response,
                                                               std::size_t limit) {
  const unsigned status = response.status();
  if (status < 200 || status > 299) co_return base::fail(fmt::format("relay HTTP request failed ({})", status));
  // Refuses early when the declared length is already too large. The check in the loop is still
  // needed, because the length may be absent or differ from what arrives.
  if (auto length = response.content_length(); length && *length > limit) co_return base::fail(std::string(kTooLarge));
  std::string body;
  for (;;) {
    auto chunk = co_await response.read_chunk();
    if (!chunk) co_return std::unexpected(chunk.error().to_error());
    // An empty chunk marks the end of the body.
    if (chunk->empty()) co_return body;
    // Tested before appending, so the string does not grow past the limit: with a limit of 10 and
    // 6 bytes held, a chunk of 5 fails and one of 4 is taken.
    if (body.size() + chunk->size() > limit) co_return base::fail(std::string(kTooLarge));
    body += *chunk;
  }
}

base::Result<void> check_mime(std::string_view mime) {
  for (auto allowed : kAllowedMime)
    if (allowed == mime) return {};
  return base::fail("unsupported Mirel media MIME");
}

// The type is judged before the size, so an unsupported empty file is reported as unsupported.
base::Result<void> check_media(std::uint64_t size, std::string_view mime) {
  if (auto ok = check_mime(mime); !ok) return ok;
  if (size == 0 || size > kMediaLimit) return base::fail("empty or oversized media (native pipe limit)");
  return {};
}

// Success means that a response was opened, whatever its status. upload_bytes and hosted_relay_key
// depend on this to try their second address.
boost::asio::awaitable<base::Result<base::net::HttpResponseStream>> send(base::net::HttpRequest request,
                                                                         const base::net::HttpClient& client,
                                                                         std::chrono::milliseconds limit) {
  // The level is tested first so that the header text is not built for nothing. Authorization
  // holds a signed credential, which is why header values and the URL pass through redact before
  // they are logged.
  if (base::log::enabled(base::log::Level::debug, "vrell_acp::mirel")) {
    std::string headers;
    for (const auto& header : request.headers) {
      if (!headers.empty()) headers += ", ";
      headers += header.name + ": " + base::redact::header_value(header.name, header.value);
    }
    base::log::debug("vrell_acp::mirel", "relay HTTP request",
                     {{"method", request.method}, {"url", base::redact::url(request.url)}, {"headers", headers}});
  }
  // The request is moved away here, so the logging above has to come first.
  auto opening = client.open(std::move(request), limit);
  auto sent = co_await std::move(opening);
  if (!sent) co_return std::unexpected(sent.error().to_error());
  co_return std::move(*sent);
}

}  // namespace media

// All or nothing: one element that cannot be read as an event fails the whole query, and the
// caller does not get a partial list.
boost::asio::awaitable<base::Result<std::vector<nostr::Event>>> MirelAdapter::query_hosted(json::Value body) const {
  auto request = request_builder("query", body);
  if (!request) co_return base::fail(request.error().display());
  auto sending = media::send(std::move(*request), *client_, durations_.query_timeout);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto bytes = co_await media::bounded_body(*sent, media::kQueryLimit);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto parsed = json::parse(*bytes);
  if (!parsed) co_return base::fail(parsed.error().message);
  const auto* items = parsed->if_array();
  if (!items) co_return base::fail("invalid type: expected a sequence");
  std::vector<nostr::Event> events;
  events.reserve(items->size());
  for (const auto& item : *items) {
    auto event = nostr::event_from_json(item);
    if (!event) co_return std::unexpected(std::move(event.error()));
    events.push_back(std::move(*event));
  }
  co_return events;
}

// Builds the Authorization value for a media request: a signed kind 24242 event, as JSON in
// base64url after "Nostr ". It is bound to the verb, to the relay's authority and to a 60 second
// life, so one signed at second 1000 expires at 1060.
base::Result<std::string> MirelAdapter::blossom(std::string_view verb, std::optional<std::string_view> sha256) const {
  nostr::EventTemplate auth;
  auth.kind = 24242;
  auth.content = verb == "upload" ? "Upload file" : "Get media";
  auth.tags = {{"t", std::string(verb)},
               {"expiration", std::to_string(nostr::unix_now() + 60)},
               {"server", ::relay::mirel_core::relay_url_authority(base_url_.href())}};
  // Ties an upload's authorisation to the exact bytes. download_bounded passes no hash, so its
  // event carries no "x" tag.
  if (sha256) auth.tags.push_back({"x", std::string(*sha256)});
  auto signed_event = nostr::sign_event(std::move(auth), identity_);
  if (!signed_event) return std::unexpected(std::move(signed_event.error()));
  return "Nostr " + base::encode::base64url_encode(base::encode::as_bytes(nostr::event_to_json_text(*signed_event)));
}

boost::asio::awaitable<base::Result<Entry>> MirelAdapter::upload_bytes(std::string bytes, std::string mime) const {
  const std::string digest = base::encode::hex_encode(base::encode::sha256(bytes));
  // Filled whenever the loop ends normally: the first endpoint alone may be skipped, and the
  // second stores its answer whatever the status. The dereference after the loop relies on this.
  std::optional<base::net::HttpResponseStream> answer;
  for (std::string_view endpoint : {"upload", "media/upload"}) {
    auto url = base_url_.join(endpoint);
    if (!url) co_return std::unexpected(std::move(url.error()));
    // Signed anew for each attempt, so the second one does not inherit a partly elapsed expiry.
    auto authorization = blossom("upload", digest);
    if (!authorization) co_return std::unexpected(std::move(authorization.error()));
    base::net::HttpRequest request;
    request.method = "PUT";
    request.url = url->href();
    request.headers.add("Authorization", std::move(*authorization));
    request.headers.add("Content-Type", mime);
    request.headers.add("X-SHA-256", digest);
    // Copied, not moved, because a second attempt sends the bytes again and the descriptor check
    // needs their size.
    request.body = bytes;
    request = delegated(std::move(request));
    auto sending = media::send(std::move(request), *client_, durations_.http_timeout);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // 404 and 405 are taken to mean that the relay has no such endpoint. Other statuses are kept
    // and judged by bounded_body, and a failed connection ends the upload without a second
    // attempt.
    if (endpoint == "upload" && (sent->status() == 404 || sent->status() == 405)) continue;
    answer.emplace(std::move(*sent));
    break;
  }
  auto body = co_await media::bounded_body(*answer, media::kDescriptorLimit);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto descriptor = json::parse(*body);
  if (!descriptor) co_return base::fail(descriptor.error().message);
  constexpr std::string_view kDiffers = "upload descriptor differs from submitted payload";
  const json::Value* sha = descriptor->find("sha256");
  // Hash, size and type must all match what was submitted; a field that is missing or of the wrong
  // JSON type counts as a difference. The hash is compared as text, so its letter case matters
  // too.
  if (!sha || !sha->is_string() || sha->as_string() != digest) co_return base::fail(std::string(kDiffers));
  const json::Value* size = descriptor->find("size");
  auto size_value = size && size->is_number() ? size->as_number().as_uint() : std::nullopt;
  if (!size_value || *size_value != bytes.size()) co_return base::fail(std::string(kDiffers));
  const json::Value* type = descriptor->find("type");
  if (!type || !type->is_string() || type->as_string() != mime) co_return base::fail(std::string(kDiffers));
  const json::Value* url = descriptor->find("url");
  if (!url || !url->is_string()) co_return base::fail("upload descriptor lacks URL");
  auto checked = media_url(url->as_string(), digest);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The order and the prefixes matter to MirelAdapter::attachment, which takes the entry at index
  // 1 and drops its first four characters to get the link.
  co_return Entry{"imeta", "url " + url->as_string(), "m " + mime, "x " + digest,
                  "size " + std::to_string(bytes.size())};
}

// Accepts a link if it has the relay's scheme, host and port and its file name is the given hash.
// Used both for links the relay returns after an upload and for links about to be downloaded.
base::Result<base::url::Url> MirelAdapter::media_url(std::string_view text, std::string_view sha256) const {
  bool hex = sha256.size() == 64;
  for (char c : sha256) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return base::fail("media reference requires a SHA-256");
  auto url = base::url::Url::parse(text);
  if (!url) return std::unexpected(std::move(url.error()));
  constexpr std::string_view kForeign = "media must belong to configured relay without credentials or redirects";
  // Ports are compared after defaults are filled in, so an https URL without a port equals one
  // that spells out 443.
  const bool same_origin = url->has_host() && url->origin() != "null" && url->scheme() == base_url_.scheme() &&
                           url->host() == base_url_.host() &&
                           url->port_or_known_default() == base_url_.port_or_known_default();
  if (!same_origin) return base::fail(std::string(kForeign));
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment())
    return base::fail(std::string(kForeign));
  std::string_view path = url->path();
  // Both path forms are accepted, with and without the media directory. The stem ends at the first
  // dot, so a hash followed by ".tar.gz" still matches; the slash test below catches further
  // segments after the dot, as in ".png/extra".
  if (path.starts_with("/media/")) path.remove_prefix(7);
  else if (path.starts_with("/")) path.remove_prefix(1);
  const std::string_view stem = path.substr(0, path.find('.'));
  // Byte for byte: a reference spelt in the other letter case is not the one that was stored.
  if (stem != sha256 || path.find('/') != std::string_view::npos)
    return base::fail("media URL is not a content-addressed relay reference");
  return std::move(*url);
}

// Tries two addresses in turn and returns the first "self" key found. A non-2xx status or a
// document without a text "self" moves on to the next address, while a failed request, an
// unreadable document or a malformed key ends the search with that error.
boost::asio::awaitable<base::Result<nostr::PublicKey>> MirelAdapter::hosted_relay_key() const {
  for (std::string_view reference : {"", "info"}) {
    auto url = base_url_.join(reference);
    if (!url) co_return std::unexpected(std::move(url.error()));
    base::net::HttpRequest request;
    request.method = "GET";
    request.url = url->href();
    request.headers.add("Accept", "application/nostr+json");
    auto sending = media::send(std::move(request), *client_, durations_.info_timeout);
    auto sent = co_await std::move(sending);
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    if (sent->status() < 200 || sent->status() > 299) continue;
    auto body = co_await media::bounded_body(*sent, media::kInfoLimit);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto document = json::parse(*body);
    if (!document) co_return base::fail(document.error().message);
    const json::Value* self = document->find("self");
    if (!self || !self->is_string()) continue;
    auto key = nostr::PublicKey::from_hex(self->as_string());
    if (!key) co_return std::unexpected(std::move(key.error()));
    co_return *key;
  }
  co_return base::fail("relay did not provide a signing identity");
}

}  // namespace adapters::mirel
