// The connector object without a network: the HTTP base, signed requests, message signing and
// replies, Blossom authorisations, media URLs and types, tag lookups, workflow authors and the
// size estimate of relay messages.
#include <gtest/gtest.h>

#include "adapters/mirel/media.hpp"
#include "adapters/mirel/publish.hpp"
#include "adapters/mirel/relay.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "relay/mirel_core/verification.hpp"

namespace mirel = adapters::mirel;
namespace mrelay = adapters::mirel::relay;
namespace nostr = relay::nostr;
namespace json = base::json;

namespace {

// Both results are dereferenced without a check, so callers must pass a relay URL that parses. The
// default key argument is evaluated at each call, so two adapters made without explicit keys have
// different identities.
mirel::MirelAdapter adapter_for(std::string_view relay_url, std::optional<nostr::Tag> tag = std::nullopt,
                                const nostr::Keys& keys = nostr::Keys::generate()) {
  return *mirel::MirelAdapter::from_identity(*base::url::Url::parse(relay_url), keys, std::move(tag));
}

// Turns an authorisation header back into its event: the six characters of "Nostr " are cut off,
// the rest is decoded and parsed as JSON, and the signature is verified before the event is
// returned. The tests below can therefore compare fields without checking the signature
// themselves.
nostr::Event decode_token(std::string_view header, bool url_safe) {
  EXPECT_TRUE(header.starts_with("Nostr "));
  header.remove_prefix(6);
  // The two uses differ in alphabet. Signed requests carry padded standard base64, while Blossom
  // values carry base64url without padding, so the caller has to say which one it expects.
  auto bytes = url_safe ? base::encode::base64url_decode(header, base::encode::Padding::kNone)
                        : base::encode::base64_decode(header);
  EXPECT_TRUE(bytes) << header;
  auto value = json::parse(base::encode::as_text(*bytes));
  auto event = nostr::event_from_json(*value);
  EXPECT_TRUE(event);
  EXPECT_TRUE(relay::mirel_core::verify_event(*event));
  return *event;
}

// The tests compare this tag as a whole, as the JSON text of a header and as the last tag of an
// event. The header test spells the same members out again, so a change here has to be repeated
// there.
const nostr::Tag kTag = {"auth", std::string(64, 'a'), "kind=9", std::string(128, 'b')};

}  // namespace

TEST(MirelAdapter, HttpBaseFollowsTheRelayUrl) {
  struct Case {
    const char* relay;
    const char* base;
    const char* query;
  };
  // The scheme follows the relay's, wss to https and ws to http, and the relay's path is dropped:
  // "/a/b" leaves just "/". A port survives only where it isn't the scheme's default, so 8443
  // stays while 80 under ws and 443 under wss disappear.
  const Case cases[] = {
      {"wss://relay.example.com:8443/ws", "https://relay.example.com:8443/", "https://relay.example.com:8443/query"},
      {"ws://relay.example.com", "http://relay.example.com/", "http://relay.example.com/query"},
      {"ws://relay.example.com:80/a/b", "http://relay.example.com/", "http://relay.example.com/query"},
      {"wss://relay.example.com:443", "https://relay.example.com/", "https://relay.example.com/query"},
  };
  for (const auto& c : cases) {
    auto a = adapter_for(c.relay);
    EXPECT_EQ(a.base_url().href(), c.base) << c.relay;
    // The name passed in is placed directly after the base, whose href ends in a slash, so "query"
    // becomes "/query" at the root of the host. An empty object is enough of a body to build a
    // request.
    auto request = a.request_builder("query", json::Object{});
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, c.query);
    EXPECT_EQ(request->method, "POST");
  }
}

TEST(MirelAdapter, SignedRequestsAndTheAttestationHeader) {
  auto plain = adapter_for("wss://relay.example.com");
  json::Value body = json::Object{{"kinds", json::Array{9}}};
  // Two requests are built from one body with the same adapter, so whatever differs between their
  // tokens comes from the individual request and not from its input.
  auto a = *plain.request_builder("query", body);
  auto b = *plain.request_builder("query", body);
  // The body is compact JSON without spaces. The payload tag checked below is a hash of exactly
  // these bytes, so serialising the value again in another form before sending would break the
  // match.
  EXPECT_EQ(a.body, "{\"kinds\":[9]}");
  EXPECT_EQ(a.headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(a.headers.contains("x-auth-tag"));
  auto ea = decode_token(*a.headers.get("Authorization"), false);
  auto eb = decode_token(*b.headers.get("Authorization"), false);
  EXPECT_EQ(ea.kind, 27235);
  // Stops the test here if the count is wrong, because the lines below index the tags directly.
  ASSERT_EQ(ea.tags.size(), 4u);
  EXPECT_EQ(ea.tags[0], (nostr::Tag{"u", "https://relay.example.com/query"}));
  EXPECT_EQ(ea.tags[1], (nostr::Tag{"method", "POST"}));
  // Binds the token to the body: the tag holds the SHA-256 of the text sent, in hex. Equal bodies
  // give equal payload tags, as the comparison with the second token shows.
  EXPECT_EQ(ea.tags[2], (nostr::Tag{"payload", base::encode::hex_encode(base::encode::sha256(a.body))}));
  EXPECT_EQ(ea.tags[2], eb.tags[2]);
  // The fourth tag changes between otherwise equal requests. Without it, two requests signed
  // within the same second would have the same event id, since the id is a hash over the key,
  // time, kind, tags and content.
  EXPECT_NE(ea.tags[3], eb.tags[3]);
  EXPECT_EQ(ea.pubkey, plain.identity().public_key());

  auto tagged = adapter_for("wss://relay.example.com", kTag);
  auto t = *tagged.request_builder("query", body);
  // The header value is the tag written as a compact JSON array, with its four members in their
  // original order.
  EXPECT_EQ(t.headers.get("x-auth-tag"), "[\"auth\",\"" + std::string(64, 'a') + "\",\"kind=9\",\"" +
                                              std::string(128, 'b') + "\"]");
  auto et = decode_token(*t.headers.get("Authorization"), false);
  // The attestation travels beside the token and not inside it, so the signed event must have no
  // tag of that name.
  for (const auto& tag : et.tags) EXPECT_NE(tag[0], "auth");
  EXPECT_FALSE(plain.delegated({}).headers.contains("x-auth-tag"));
}

TEST(MirelAdapter, MessagesCarryTheTagLastAndRepliesFollowTheThread) {
  auto tagged = adapter_for("wss://relay.example.com", kTag);
  auto plain = adapter_for("wss://relay.example.com");
  auto channel = base::uuid::Uuid::v4();
  // An extra tag is passed along so that the check on the last position means something: the
  // adapter's own tag has to come after those supplied by the caller.
  auto m = *tagged.build_message(channel, "hi", std::nullopt, {}, {{"imeta", "url x"}});
  EXPECT_EQ(m.tags.back(), kTag);
  EXPECT_TRUE(relay::mirel_core::verify_event(m));
  auto p = *plain.build_message(channel, "hi", std::nullopt, {}, {});
  for (const auto& tag : p.tags) EXPECT_NE(tag[0], "auth");
  // The limit on content is 65536 bytes: this text is one byte over and is refused, while the text
  // of exactly 65536 bytes further down is accepted.
  auto too_long = plain.build_message(channel, std::string(65537, 'x'), std::nullopt, {}, {});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), adapters::core::Error::failed("Invalid message"));
  EXPECT_TRUE(plain.build_message(channel, std::string(65536, 'x'), std::nullopt, {}, {}));
  // The 51 mentions are equal strings, yet the list is refused, with the same message as oversized
  // content.
  std::vector<std::string> many(51, std::string(64, 'c'));
  EXPECT_EQ(plain.build_message(channel, "x", std::nullopt, many, {}).error().message(), "Invalid message");

  auto author = nostr::Keys::generate();
  // The incoming message is signed by a separate key, so the "p" tag of the reply can be seen to
  // name the author of that message and not the adapter itself.
  auto incoming = *nostr::sign_event(nostr::EventTemplate{9, "q", {{"h", channel.to_string()}}}, author);
  mrelay::Input input;
  input.event = incoming;
  input.channel = channel;
  // A root equal to the message's own id means that the message starts the thread. The reply then
  // needs a single "e" tag, marked "reply", and no "root" tag.
  input.root = incoming.id;
  input.author = author.public_key();
  auto top = *plain.completed(input, "answer");
  EXPECT_EQ(top.content, "answer");
  EXPECT_EQ(top.tags, (nostr::Tags{{"h", channel.to_string()},
                                   {"e", incoming.id_hex(), "", "reply"},
                                   {"p", author.public_key().to_hex()}}));
  // Now the root differs from the incoming message, so the reply carries two "e" tags, the root
  // first and the direct parent second. The id is zero apart from its first byte, so its hex form
  // starts with "07".
  nostr::EventId root{};
  root[0] = 7;
  input.root = root;
  auto threaded = *tagged.completed(input, "answer");
  EXPECT_EQ(threaded.tags[1], (nostr::Tag{"e", base::encode::hex_encode(root), "", "root"}));
  EXPECT_EQ(threaded.tags[2], (nostr::Tag{"e", incoming.id_hex(), "", "reply"}));
  // The position rule holds for replies too: the adapter's tag follows the thread and author tags.
  EXPECT_EQ(threaded.tags.back(), kTag);
}

TEST(MirelMedia, BlossomAuthorisations) {
  // The mixed-case host, the port and the path all matter here: the "server" tag expected below
  // has the host in lower case, keeps the port and leaves out "/ws".
  auto a = adapter_for("wss://Relay.Example.com:8443/ws", kTag);
  const std::string digest(64, 'd');
  auto upload = decode_token(*a.blossom("upload", digest), true);
  EXPECT_EQ(upload.kind, 24242);
  EXPECT_EQ(upload.content, "Upload file");
  // Four tags also means that the adapter's own auth tag is not copied into the authorisation,
  // although this adapter has one.
  ASSERT_EQ(upload.tags.size(), 4u);
  EXPECT_EQ(upload.tags[0], (nostr::Tag{"t", "upload"}));
  EXPECT_EQ(upload.tags[1][0], "expiration");
  // The authorisation lasts about 60 seconds. One second of slack on both sides allows for the
  // clock moving on between the two time readings: an event created at 1000 may expire from 1059
  // to 1061.
  const auto expiration = std::stoull(upload.tags[1][1]);
  EXPECT_GE(expiration, upload.created_at + 59);
  EXPECT_LE(expiration, upload.created_at + 61);
  EXPECT_EQ(upload.tags[2], (nostr::Tag{"server", "relay.example.com:8443"}));
  EXPECT_EQ(upload.tags[3], (nostr::Tag{"x", digest}));
  // Without a digest there is no "x" tag, which leaves "t", "expiration" and "server".
  auto get = decode_token(*a.blossom("get", std::nullopt), true);
  EXPECT_EQ(get.content, "Get media");
  EXPECT_EQ(get.tags.size(), 3u);
  auto value = *a.blossom("upload", digest);
  // These three characters belong to standard base64 and its padding. Their absence shows that the
  // value uses the URL alphabet and is unpadded.
  EXPECT_EQ(value.find_first_of("+/="), std::string::npos);
}

TEST(MirelMedia, MediaUrlsMustBeContentAddressedOnTheRelayOrigin) {
  auto a = adapter_for("wss://relay.example.com:8443/ws");
  // The tests on letter case need a digest that contains letters, since one made of digits alone
  // would read the same in upper and lower case. The hash of "x" has several.
  const std::string digest = base::encode::hex_encode(base::encode::sha256(std::string("x")));
  const std::string upper = base::text::to_upper_ascii(digest);
  const std::string origin = "https://relay.example.com:8443";
  const std::string foreign = "media must belong to configured relay without credentials or redirects";
  const std::string not_addressed = "media URL is not a content-addressed relay reference";
  struct Case {
    std::string url;
    std::string sha;
    std::string error;  // empty: accepted
  };
  // The first error covers the address as a whole: another scheme, host or port, credentials, or a
  // query or fragment, even an empty one such as a bare "?". The second covers the path, which
  // must be the digest directly under "/" or "/media/", with an optional extension. The third
  // covers the digest argument itself, as with 63 characters or the letter "g".
  const std::vector<Case> cases = {
      {origin + "/media/" + digest + ".png", digest, ""},
      {origin + "/" + digest, digest, ""},
      // The digest must be spelt as given, letter case included.
      {origin + "/media/" + digest, upper, not_addressed},
      {origin + "/media/" + upper + ".png", digest, not_addressed},
      {origin + "/media/" + upper, upper, ""},
      {origin + "/media/" + std::string(64, 'A'), digest, not_addressed},
      {origin + "/media/" + digest + ".png?", digest, foreign},
      {origin + "/media/" + digest + ".png#", digest, foreign},
      {"https://relay.example.com:9443/media/" + digest, digest, foreign},
      {"http://relay.example.com:8443/media/" + digest, digest, foreign},
      {"https://u:p@relay.example.com:8443/media/" + digest, digest, foreign},
      {origin + "/media/x/" + digest, digest, not_addressed},
      {origin + "/media/" + digest + "/x.png", digest, not_addressed},
      {origin + "/other/" + digest, digest, not_addressed},
      {origin + "/media/" + digest, digest.substr(1), "media reference requires a SHA-256"},
      {origin + "/media/" + digest, std::string(64, 'g'), "media reference requires a SHA-256"},
      {"mailto:x", digest, foreign},
  };
  for (const auto& c : cases) {
    auto url = a.media_url(c.url, c.sha);
    if (c.error.empty()) {
      EXPECT_TRUE(url) << c.url;
    } else {
      ASSERT_FALSE(url) << c.url;
      EXPECT_EQ(url.error().message(), c.error) << c.url;
    }
  }
  // Text that doesn't parse as a URL is refused too; the wording of that error is left open here.
  EXPECT_FALSE(a.media_url("not a url", digest));
  auto on_default_port = adapter_for("wss://relay.example.com");
  // An explicit 443 under https is the same origin as no port at all, so both spellings must be
  // accepted.
  EXPECT_TRUE(on_default_port.media_url("https://relay.example.com:443/" + digest, digest));
}

TEST(MirelMedia, TypesAndSizes) {
  const std::string oversized = "empty or oversized media (native pipe limit)";
  const std::string unsupported = "unsupported Mirel media MIME";
  struct Case {
    std::uint64_t size;
    const char* mime;
    std::string error;
  };
  // The largest accepted size is 7,496,928 bytes, one more is refused, and so is zero. MIME types
  // must match exactly: upper case and the "image/jpg" spelling are turned down. The empty
  // "text/plain" entry breaks both rules and reports the type, so the type is checked before the
  // size.
  const std::vector<Case> cases = {
      {7'496'928, "image/png", ""},  {1, "image/gif", ""},           {10, "image/jpeg", ""},
      {10, "image/webp", ""},        {10, "video/mp4", ""},          {7'496'929, "image/png", oversized},
      {0, "image/png", oversized},   {10, "IMAGE/PNG", unsupported}, {10, "image/jpg", unsupported},
      {0, "text/plain", unsupported}, {10, "application/pdf", unsupported},
  };
  for (const auto& c : cases) {
    auto checked = mirel::media::check_media(c.size, c.mime);
    // Success is mapped to an empty string, so one comparison serves both accepted and refused
    // entries.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error) << c.mime << " " << c.size;
  }
}

TEST(MirelRelay, TagLookupsWorkflowAuthorsAndMessageSizes) {
  // The bare {"p"} comes first on purpose: a lookup must pass over a tag without a value instead
  // of reading beyond its end. In the next tag "a" is the value and "x" is a further member, which
  // a match has to ignore.
  const nostr::Tags tags = {{"p"}, {"p", "a", "x"}, {"d", "first"}, {"d", "second"}};
  EXPECT_TRUE(mirel::has(tags, "p", "a"));
  EXPECT_FALSE(mirel::has(tags, "p", "x"));
  // The first matching tag that has a value wins, so the second "d" is not reached, while "p"
  // yields "a" from its second tag.
  EXPECT_EQ(mirel::value(tags, "d"), "first");
  EXPECT_EQ(mirel::value(tags, "p"), "a");
  EXPECT_FALSE(mirel::value(tags, "q"));

  auto relay_keys = nostr::Keys::generate();
  auto own = nostr::Keys::generate().public_key();
  auto owner = nostr::Keys::generate().public_key();
  // Builds an event that is acceptable by default once a mention is added. The checks below each
  // change one thing, so a refusal can be traced to that change.
  auto workflow = [&](nostr::Tags extra, std::uint16_t kind = 9, const nostr::Keys* by = nullptr) {
    nostr::Tags t = {{"mirel:workflow", "true"}, {"mirel:workflow-owner", owner.to_hex()}};
    t.insert(t.end(), extra.begin(), extra.end());
    return *nostr::sign_event(nostr::EventTemplate{kind, "", std::move(t)}, by ? *by : relay_keys);
  };
  auto stranger = nostr::Keys::generate();
  // The author returned is the key named in the owner tag, not the relay key that signed the
  // event.
  EXPECT_EQ(mrelay::workflow_author(workflow({{"mirel:workflow-mention", own.to_hex()}}), relay_keys.public_key(), own), owner);
  // From here on one condition is broken at a time: the kind is 1 instead of 9, the signer is not
  // the relay, the workflow tag appears twice, the mention has a third member, and the mentioned
  // key is in upper-case hex.
  EXPECT_FALSE(mrelay::workflow_author(workflow({{"mirel:workflow-mention", own.to_hex()}}, 1), relay_keys.public_key(), own));
  EXPECT_FALSE(mrelay::workflow_author(workflow({{"mirel:workflow-mention", own.to_hex()}}, 9, &stranger), relay_keys.public_key(), own));
  EXPECT_FALSE(mrelay::workflow_author(workflow({{"mirel:workflow", "true"}, {"mirel:workflow-mention", own.to_hex()}}), relay_keys.public_key(), own));
  EXPECT_FALSE(mrelay::workflow_author(workflow({{"mirel:workflow-mention", own.to_hex(), "x"}}), relay_keys.public_key(), own));
  EXPECT_FALSE(mrelay::workflow_author(workflow({{"mirel:workflow-mention", base::text::to_upper_ascii(own.to_hex())}}), relay_keys.public_key(), own));

  using namespace relay::mirel_ws_client;
  // An event's JSON cannot be as short as 200 bytes (its hex members alone take 256), so the rule
  // is checked as 56 + subscription id + compact event JSON.
  nostr::Event sized{};
  sized.kind = 1;
  // The kind is set before measuring because its digits count towards the length. The content is
  // then filled with 400 - bare plain letters, which need no escaping, so the JSON comes to
  // exactly 400 bytes. The unsigned subtraction relies on the bare event being no longer than 400.
  const std::size_t bare = json::write_compact(nostr::event_to_json(sized)).size();
  sized.content = std::string(400 - bare, 'x');
  // 56 + 0 + 400 gives 456, and a subscription id of three characters raises it to 459.
  EXPECT_EQ(mrelay::relay_message_bytes(EventMessage{"", sized}), 456u);
  EXPECT_EQ(mrelay::relay_message_bytes(EventMessage{"sub", sized}), 459u);
  // An OK message counts its two texts and not the flag: 56 + 100 + 100 is 256, and 56 + 3 + 2 is
  // 61.
  EXPECT_EQ(mrelay::relay_message_bytes(OkMessage{std::string(100, 'a'), false, std::string(100, 'b')}), 256u);
  EXPECT_EQ(mrelay::relay_message_bytes(OkMessage{"abc", true, "de"}), 61u);
  EXPECT_EQ(mrelay::relay_message_bytes(ClosedMessage{"s", "why"}), 60u);
  EXPECT_EQ(mrelay::relay_message_bytes(AuthMessage{"ch"}), 58u);
  EXPECT_EQ(mrelay::relay_message_bytes(NoticeMessage{""}), 56u);
  EXPECT_EQ(mrelay::relay_message_bytes(EoseMessage{"sub"}), 59u);
  // The number in a count message adds nothing: 56 + 3 is 59, the same as for the
  // end-of-stored-events message with the same id.
  EXPECT_EQ(mrelay::relay_message_bytes(CountMessage{"sub", 5}), 59u);
}
