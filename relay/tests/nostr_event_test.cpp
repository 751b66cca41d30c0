// Event model: the id serialisation, signing, keys from hex or nsec, and the strict event reader.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "relay/mirel_core/verification.hpp"
#include "relay/nostr/event.hpp"

namespace {

using relay::nostr::Event;
using relay::nostr::EventTemplate;
using relay::nostr::Keys;
using relay::nostr::PublicKey;

// Checks the path of an event from template to signed JSON and back, together with the keys that
// sign it. The serialised text is hashed into the id, the id is signed, and the written JSON must
// read back as an equal event. The tests share one small fixed secret and its known public key, so
// serialisations can be spelled out in full. Failing inputs are matched by their exact message,
// which makes those texts and the order of the checks part of what is held fixed here.
const std::string kSecretHex = "0000000000000000000000000000000000000000000000000000000000000003";
// The x-only public key that belongs to the secret above; the two constants must change together.
const std::string kPubkeyHex = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

// Dereferences without a check, which relies on the constant being a valid key.
Keys test_keys() { return *Keys::parse(kSecretHex); }

TEST(NostrEventId, SerialisationEscapesAsJsonStringifyDoes) {
  struct Case {
    std::string content;
    std::string written;
  };
  // The id is a hash of this text, so one different escape changes the id and breaks agreement
  // with other clients. Quotes, backslashes and control characters are escaped, with short forms
  // where JSON has them, while the slash, 0x7f and U+2028 stay raw. The control-character row
  // gives its length of 3 because the string starts with a zero byte.
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
      {"\U0001F600 \u00e9", "\"\U0001F600 \u00e9\""},
  };
  PublicKey pk = *PublicKey::from_hex(kPubkeyHex);
  for (const auto& c : cases) {
    // Each text is used both as a tag value and as the content, so both places must escape alike.
    // For plain the middle reads [["e","plain",""],["p"]],"plain", without any spaces.
    std::string expected = "[0,\"" + kPubkeyHex + "\",1700000000,1,[[\"e\"," + c.written + ",\"\"],[\"p\"]]," +
                           c.written + "]";
    EXPECT_EQ(relay::nostr::serialize_for_id(pk, 1700000000, 1, {{"e", c.content, ""}, {"p"}}, c.content), expected);
  }
  // The ends of the ranges: time 0, kind 65535, and no tags, which must be written as an empty
  // array.
  EXPECT_EQ(relay::nostr::serialize_for_id(pk, 0, 65535, {}, "x"), "[0,\"" + kPubkeyHex + "\",0,65535,[],\"x\"]");
}

TEST(NostrEventId, SignedEventCarriesTheHashOfItsSerialisationAndVerifies) {
  Keys keys = test_keys();
  auto event = relay::nostr::sign_event(EventTemplate{1, "hello", {{"t", "x"}}}, keys, 1700000000);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->pubkey.to_hex(), kPubkeyHex);
  // Recomputes the id from the event's public parts, as a receiver would, to show that the id
  // covers the serialised text and nothing else.
  EXPECT_EQ(event->id, base::encode::sha256(relay::nostr::serialize_for_id(event->pubkey, 1700000000, 1,
                                                                            {{"t", "x"}}, "hello")));
  EXPECT_TRUE(relay::mirel_core::verify_event(*event));

  // Fresh auxiliary randomness: the same event signed twice gets two different valid signatures.
  auto again = relay::nostr::sign_event(EventTemplate{1, "hello", {{"t", "x"}}}, keys, 1700000000);
  ASSERT_TRUE(again);
  // The id depends on the content alone and stays the same, so two copies of an event can be
  // recognised by id but not by signature.
  EXPECT_EQ(again->id, event->id);
  EXPECT_NE(again->sig, event->sig);
  EXPECT_TRUE(relay::mirel_core::verify_event(*again));
}

TEST(NostrEventId, TextThatIsNotUtf8IsRefusedBeforeSigning) {
  Keys keys = test_keys();
  // The byte 0xff cannot occur in UTF-8 at all. In the tag below, 0xc3 starts a two-byte character
  // that is missing its second byte. The messages tell which part was refused.
  auto bad_content = relay::nostr::sign_event(EventTemplate{1, "a\xff", {}}, keys);
  ASSERT_FALSE(bad_content);
  EXPECT_EQ(bad_content.error().message(), "event content is not valid UTF-8");
  auto bad_tag = relay::nostr::sign_event(EventTemplate{1, "a", {{"t", "\xc3"}}}, keys);
  ASSERT_FALSE(bad_tag);
  EXPECT_EQ(bad_tag.error().message(), "event tag is not valid UTF-8");
}

TEST(NostrKeys, SecretKeysLoadFromHexOrNsec) {
  auto secret = *base::encode::hex_decode(kSecretHex);
  std::string nsec = *base::encode::bech32_encode_bytes("nsec", secret);
  std::string upper_hex = kSecretHex;
  for (auto& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& text : {kSecretHex, upper_hex, nsec}) {
    auto keys = Keys::parse(text);
    ASSERT_TRUE(keys) << text;
    EXPECT_EQ(keys->public_key().to_hex(), kPubkeyHex);
  }
}

TEST(NostrKeys, BadSecretsFailWithoutShowingTheKey) {
  auto secret = *base::encode::hex_decode(kSecretHex);
  // The same 32 bytes under a different prefix. The text is well-formed bech32, so its refusal
  // shows that the prefix is checked and a public key is not taken for a secret.
  std::string npub = *base::encode::bech32_encode_bytes("npub", secret);
  std::string nsec = *base::encode::bech32_encode_bytes("nsec", secret);
  // Swaps the last character for another one of the bech32 alphabet. Choosing p when it was q
  // guarantees a real change, so the checksum is what fails.
  std::string bad_checksum = nsec.substr(0, nsec.size() - 1) + (nsec.back() == 'q' ? 'p' : 'q');
  // Has a correct checksum over 31 bytes, so decoding succeeds and the length check is what
  // refuses it.
  std::string short_nsec = *base::encode::bech32_encode_bytes("nsec", std::vector<std::uint8_t>(31, 7));
  struct Case {
    std::string text;
    std::string message;
  };
  // Length is checked before digits: 62 digits give the length message, while zz plus 62 digits
  // has the right length and fails as not hexadecimal. The long FFFF value is the order of the
  // curve itself; valid secrets end one below it.
  const std::vector<Case> cases = {
      {"", "secret key must be 64 hex digits or an nsec key"},
      {kSecretHex.substr(2), "secret key must be 64 hex digits or an nsec key"},
      {"zz" + kSecretHex.substr(2), "secret key is not hexadecimal"},
      {std::string(64, '0'), "secret key is out of range"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141", "secret key is out of range"},
      {npub, "secret key must be 64 hex digits or an nsec key"},
      {short_nsec, "invalid nsec key: payload must be 32 bytes"},
  };
  for (const auto& c : cases) {
    auto keys = Keys::parse(c.text);
    ASSERT_FALSE(keys) << c.text;
    EXPECT_EQ(keys.error().message(), c.message) << c.text;
  }
  auto checksum = Keys::parse(bad_checksum);
  ASSERT_FALSE(checksum);
  EXPECT_TRUE(checksum.error().message().starts_with("invalid nsec key: "));
  // Dropping the first five characters removes nsec1, which the message may mention, and leaves
  // the secret part, which must not appear in an error text.
  EXPECT_EQ(checksum.error().message().find(bad_checksum.substr(5)), std::string::npos);
}

TEST(NostrEventJson, WrittenEventReadsBackEqualWithMembersInOrder) {
  auto event = relay::nostr::sign_event(EventTemplate{7, "c\u2028\"", {{"e", "a"}, {}}}, test_keys(), 12);
  ASSERT_TRUE(event);
  std::string text = relay::nostr::event_to_json_text(*event);
  // Comparing the start and the end as text fixes the order of the members, which a comparison of
  // parsed values would not notice.
  EXPECT_TRUE(text.starts_with("{\"id\":\"" + event->id_hex() + "\",\"pubkey\":\"" + kPubkeyHex +
                               "\",\"created_at\":12,\"kind\":7,\"tags\":[[\"e\",\"a\"],[]],\"content\":"));
  EXPECT_TRUE(text.ends_with(",\"sig\":\"" + event->sig_hex() + "\"}"));
  auto back = relay::nostr::event_from_json(*base::json::parse(text));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *event);
}

TEST(NostrEventJson, ReaderRefusesEveryMalformedMember) {
  // Right in length and alphabet but not a real hash, key or signature. The first rows still read,
  // so the reader checks form and leaves verification to others.
  const std::string id(64, 'a'), pk(64, 'b'), sig(128, 'c');
  // Takes every member as raw JSON text, so a row can put a wrong type in any place: 1 is a
  // number, while q("1") is a string.
  auto object = [&](std::string id_v, std::string pk_v, std::string created, std::string kind, std::string tags,
                    std::string content, std::string sig_v) {
    return "{\"id\":" + id_v + ",\"pubkey\":" + pk_v + ",\"created_at\":" + created + ",\"kind\":" + kind +
           ",\"tags\":" + tags + ",\"content\":" + content + ",\"sig\":" + sig_v + "}";
  };
  auto q = [](const std::string& s) { return "\"" + s + "\""; };
  struct Case {
    std::string text;
    std::string message;  // empty: reads
  };
  // Numbers are judged by value: 1e3 is 1000 and 1.0 is 1, so both read, but 1.5 does not. The
  // upper limits are 18446744073709551615 for the time and 65535 for the kind, each tested with
  // the next value refused. An object with just a bad pubkey reports the missing id, because id is
  // looked at first.
  const std::vector<Case> cases = {
      {object(q(id), q(pk), "1", "1", "[]", q(""), q(sig)), ""},
      {object(q(id), q(pk), "1e3", "1.0", "[[]]", q(""), q(sig)), ""},
      {object(q(id), q(pk), "18446744073709551615", "65535", "[]", q(""), q(sig)), ""},
      {"[]", "event must be a JSON object"},
      {R"({"pubkey":"x"})", "missing member id"},
      {object(q(std::string(64, 'A')), q(pk), "1", "1", "[]", q(""), q(sig)), "id must be 64 lower-case hex digits"},
      {object(q(id.substr(1)), q(pk), "1", "1", "[]", q(""), q(sig)), "id must be 64 lower-case hex digits"},
      {object("1", q(pk), "1", "1", "[]", q(""), q(sig)), "id must be 64 lower-case hex digits"},
      {object(q(id), q(pk + "0"), "1", "1", "[]", q(""), q(sig)), "pubkey must be 64 lower-case hex digits"},
      {object(q(id), q(pk), "-1", "1", "[]", q(""), q(sig)), "created_at must be a non-negative integer"},
      {object(q(id), q(pk), "1.5", "1", "[]", q(""), q(sig)), "created_at must be a non-negative integer"},
      {object(q(id), q(pk), q("1"), "1", "[]", q(""), q(sig)), "created_at must be a non-negative integer"},
      {object(q(id), q(pk), "18446744073709551616", "1", "[]", q(""), q(sig)), "created_at must be a non-negative integer"},
      {object(q(id), q(pk), "1", "65536", "[]", q(""), q(sig)), "kind must be an integer from 0 to 65535"},
      {object(q(id), q(pk), "1", "-1", "[]", q(""), q(sig)), "kind must be an integer from 0 to 65535"},
      {object(q(id), q(pk), "1", "1", "{}", q(""), q(sig)), "tags must be an array of arrays of strings"},
      {object(q(id), q(pk), "1", "1", "[\"e\"]", q(""), q(sig)), "tags must be an array of arrays of strings"},
      {object(q(id), q(pk), "1", "1", "[[\"e\",1]]", q(""), q(sig)), "tags must be an array of arrays of strings"},
      {object(q(id), q(pk), "1", "1", "[]", "null", q(sig)), "content must be a string"},
      {object(q(id), q(pk), "1", "1", "[]", q(""), q(sig.substr(2))), "sig must be 128 lower-case hex digits"},
  };
  for (const auto& c : cases) {
    auto value = base::json::parse(c.text);
    // Each text must be valid JSON, so that a refusal comes from the event reader and not from the
    // parser.
    ASSERT_TRUE(value) << c.text;
    auto event = relay::nostr::event_from_json(*value);
    if (c.message.empty()) {
      EXPECT_TRUE(event) << c.text << ": " << event.error().message();
    } else {
      ASSERT_FALSE(event) << c.text;
      EXPECT_EQ(event.error().message(), c.message) << c.text;
    }
  }
}

}  // namespace

namespace {

TEST(NostrKeys, VerificationTellsAuthorsApartWhoseKeysShareALookupSlot) {
  // Parsed keys are kept per thread in slots chosen by the key's first byte: keys sharing a slot
  // must still verify only their own signatures, whichever verified last.
  Keys first = Keys::generate();
  Keys second = Keys::generate();
  // Compares the low four bits of the first byte, which makes 16 possible slots: 0x1f and 0x2f
  // both give 15. New keys are drawn until the slots match, about 16 tries on average, and an
  // identical key is rejected since it would prove nothing.
  while ((second.public_key().bytes()[0] & 15) != (first.public_key().bytes()[0] & 15) ||
         second.public_key() == first.public_key())
    second = Keys::generate();
  relay::nostr::Bytes32 digest = base::encode::sha256(std::string_view("message"));
  auto sig_first = *first.sign(digest);
  auto sig_second = *second.sign(digest);
  using relay::nostr::SchnorrCheck;
  // The order first, second, second, first, run twice, asks for a key both right after itself and
  // right after its neighbour. A stale key left in the slot would turn a valid result into a bad
  // one or the reverse.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(relay::nostr::verify_schnorr(first.public_key(), digest, sig_first), SchnorrCheck::kValid);
    EXPECT_EQ(relay::nostr::verify_schnorr(second.public_key(), digest, sig_first), SchnorrCheck::kBadSignature);
    EXPECT_EQ(relay::nostr::verify_schnorr(second.public_key(), digest, sig_second), SchnorrCheck::kValid);
    EXPECT_EQ(relay::nostr::verify_schnorr(first.public_key(), digest, sig_second), SchnorrCheck::kBadSignature);
  }
}

}  // namespace
