// The published NIP-44 version 2 vectors: conversation keys, message keys, padded lengths,
// encryption and decryption (short and long messages) and every invalid case.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "relay/nostr/nip44.hpp"

namespace {

using namespace relay::nostr;
namespace enc = base::encode;
namespace json = base::json;

// Runs the encryption functions against a JSON file of known inputs and outputs, then adds a few
// cases of its own for padding and tampering. The file is read once, on first use, and the tests
// reach into it with dotted paths through at, while str and the hex helpers turn single members
// into function arguments. Fixed nonces from the file make the encrypted text reproducible, so it
// can be compared exactly. The helpers dereference without checks and so rely on a well-formed
// vector file.
const json::Object& vectors() {
  // The static value lives until the program ends, which lets the function return a reference into
  // it. A failed parse throws, because an empty document would leave the later lookups with null
  // pointers.
  static const json::Value value = [] {
    std::ifstream in(VRELL_VECTORS_DIR "/nip44.vectors.json");
    std::stringstream text;
    text << in.rdbuf();
    auto parsed = json::parse(text.str());
    if (!parsed) throw std::runtime_error("NIP-44 vectors not found under " VRELL_VECTORS_DIR);
    return *parsed;
  }();
  return *value.if_object()->find("v2")->if_object();
}

// Follows one member name per step: valid.get_message_keys.keys goes through three objects. An
// empty path returns the value itself. A missing member throws, but every value passed through
// must be an object.
const json::Value& at(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  while (!path.empty()) {
    auto dot = path.find('.');
    cur = cur->if_object()->find(path.substr(0, dot));
    if (cur == nullptr) throw std::runtime_error("vector member missing");
    // The last name has no dot after it and needs its own case: npos + 1 wraps to 0, so substr
    // would return the same path again and the loop would not end.
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  }
  return *cur;
}
const json::Value& at(std::string_view path) {
  // Wraps the v2 object in a Value so that the general overload can walk it. Being static, it
  // keeps the returned references valid.
  static const json::Value root = json::Value(vectors());
  return at(root, path);
}
std::string str(const json::Value& v, std::string_view key) { return *at(v, key).if_string(); }

// Expects exactly 64 hex digits; other text leaves nothing to dereference.
Bytes32 b32(std::string_view hex) { return *enc::hex_decode_array<32>(hex); }
nip44::ConversationKey ck(std::string_view hex) { return nip44::ConversationKey(b32(hex)); }

TEST(Nip44Vectors, ConversationKeysMatch) {
  const auto& rows = *at("valid.get_conversation_key").if_array();
  ASSERT_GE(rows.size(), 30u);
  for (const auto& row : rows) {
    auto key = nip44::conversation_key(b32(str(row, "sec1")), *PublicKey::from_hex(str(row, "pub2")));
    ASSERT_TRUE(key) << str(row, "pub2");
    EXPECT_EQ(enc::hex_encode(key->bytes), str(row, "conversation_key"));
  }
}

TEST(Nip44Vectors, ConversationKeyIsSymmetricThroughKeys) {
  const auto a = Keys::generate();
  const auto b = Keys::generate();
  // Each side combines its own secret with the other's public key, and both must reach the same
  // shared key, or the receiver could not decrypt.
  EXPECT_EQ(nip44::conversation_key(a, b.public_key())->bytes, nip44::conversation_key(b, a.public_key())->bytes);
}

TEST(Nip44Vectors, MessageKeysMatch) {
  const auto conversation = ck(*at("valid.get_message_keys.conversation_key").if_string());
  for (const auto& row : *at("valid.get_message_keys.keys").if_array()) {
    // One conversation key and a nonce yield three separate values, so a new nonce changes the
    // cipher key as well as the MAC key.
    const auto keys = nip44::message_keys(conversation, b32(str(row, "nonce")));
    EXPECT_EQ(enc::hex_encode(keys.chacha_key), str(row, "chacha_key"));
    EXPECT_EQ(enc::hex_encode(keys.chacha_nonce), str(row, "chacha_nonce"));
    EXPECT_EQ(enc::hex_encode(keys.hmac_key), str(row, "hmac_key"));
  }
}

TEST(Nip44Vectors, PaddedLengthsMatch) {
  for (const auto& row : *at("valid.calc_padded_len").if_array()) {
    const auto& pair = *row.if_array();
    // Each row is a pair: the message length, then the padded length.
    EXPECT_EQ(nip44::calc_padded_len(*pair[0].if_number()->as_uint()), *pair[1].if_number()->as_uint());
  }
}

TEST(Nip44Vectors, EncryptAndDecryptMatch) {
  for (const auto& row : *at("valid.encrypt_decrypt").if_array()) {
    const auto sec1 = b32(str(row, "sec1"));
    const auto sec2 = b32(str(row, "sec2"));
    const auto pub2 = Keys::from_secret_bytes(sec2)->public_key();
    const auto pub1 = Keys::from_secret_bytes(sec1)->public_key();
    const auto key = nip44::conversation_key(sec1, pub2);
    ASSERT_TRUE(key);
    EXPECT_EQ(enc::hex_encode(key->bytes), str(row, "conversation_key"));
    // Derives the key from the other side as well, so the row covers the receiver's view.
    EXPECT_EQ(nip44::conversation_key(sec2, pub1)->bytes, key->bytes);
    // The nonce is passed in here; without it each call would give a different payload and could
    // not match the file.
    auto payload = nip44::encrypt(str(row, "plaintext"), *key, b32(str(row, "nonce")));
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload, str(row, "payload"));
    auto plain = nip44::decrypt(str(row, "payload"), *key);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, str(row, "plaintext"));
  }
}

TEST(Nip44Vectors, LongMessagesMatchTheirDigests) {
  for (const auto& row : *at("valid.encrypt_decrypt_long_msg").if_array()) {
    std::string plaintext;
    const auto pattern = str(row, "pattern");
    // The file stores long texts as a pattern and a repeat count, and the results as digests, so
    // the plaintext is built first and checked against its own digest.
    for (std::uint64_t i = 0; i < *at(row, "repeat").if_number()->as_uint(); ++i) plaintext += pattern;
    EXPECT_EQ(enc::hex_encode(enc::sha256(plaintext)), str(row, "plaintext_sha256"));
    const auto key = ck(str(row, "conversation_key"));
    auto payload = nip44::encrypt(plaintext, key, b32(str(row, "nonce")));
    ASSERT_TRUE(payload);
    EXPECT_EQ(enc::hex_encode(enc::sha256(*payload)), str(row, "payload_sha256"));
    EXPECT_EQ(*nip44::decrypt(*payload, key), plaintext);
  }
}

TEST(Nip44Vectors, InvalidMessageLengthsAreRefused) {
  const auto key = ck(std::string(64, '1'));
  for (const auto& len : *at("invalid.encrypt_msg_lengths").if_array()) {
    const auto n = *len.if_number()->as_uint();
    EXPECT_FALSE(nip44::encrypt(std::string(n, 'a'), key)) << n;
  }
  // The bounds themselves.
  EXPECT_TRUE(nip44::encrypt(std::string(1, 'a'), key));
  EXPECT_TRUE(nip44::encrypt(std::string(65535, 'a'), key));
}

TEST(Nip44Vectors, InvalidConversationKeysAreRefused) {
  for (const auto& row : *at("invalid.get_conversation_key").if_array()) {
    const auto sec = enc::hex_decode_array<32>(str(row, "sec1"));
    const auto pub = PublicKey::from_hex(str(row, "pub2"));
    // A row may fail at the secret, the public key or the derivation, and any of them counts. The
    // order also guards the dereferences, which are reached only when both values exist.
    const bool refused = !sec || !pub || !nip44::conversation_key(*sec, *pub);
    EXPECT_TRUE(refused) << str(row, "note");
  }
}

TEST(Nip44Vectors, InvalidPayloadsAreRefused) {
  for (const auto& row : *at("invalid.decrypt").if_array()) {
    auto plain = nip44::decrypt(str(row, "payload"), ck(str(row, "conversation_key")));
    EXPECT_FALSE(plain) << str(row, "note");
  }
}

TEST(Nip44, PaddingRoundTripsAndRefusesForgedLengths) {
  for (std::size_t n : {1u, 31u, 32u, 33u, 257u, 65535u}) {
    auto padded = nip44::pad(std::string(n, 'z'));
    ASSERT_TRUE(padded);
    // The extra 2 bytes hold the length. For example, 257 is padded to 320, so the result has 322
    // bytes.
    EXPECT_EQ(padded->size(), 2 + nip44::calc_padded_len(n));
    EXPECT_EQ(nip44::unpad(*padded)->size(), n);
  }
  // Takes 34 bytes: the length 0, 3 and then 32 bytes of padded text. Changing byte 1 alters the
  // low half of the length. A claimed 40 would fit a padded length of 64, not 32, so it is
  // refused.
  auto padded = *nip44::pad("abc");
  padded[1] = 0;  // length 0
  EXPECT_FALSE(nip44::unpad(padded));
  padded[1] = 40;  // longer than this padded length allows
  EXPECT_FALSE(nip44::unpad(padded));
  EXPECT_FALSE(nip44::unpad(std::string(3, '\0')));
}

TEST(Nip44, TamperedPayloadFailsItsMac) {
  const auto key = ck(std::string(64, '2'));
  auto payload = *nip44::encrypt("hello", key);
  auto data = *enc::base64_decode(payload);
  // One version byte and a 32-byte nonce come first, so byte 40 lies in the encrypted text, which
  // the MAC covers.
  data[40] ^= 1;
  EXPECT_EQ(nip44::decrypt(enc::base64_encode(data), key).error().message(), "invalid MAC");
  EXPECT_FALSE(nip44::decrypt(payload, ck(std::string(64, '3'))));
  // The untouched payload still decrypts, so the refusals above come from the changed byte and the
  // wrong key.
  EXPECT_EQ(*nip44::decrypt(payload, key), "hello");
}

}  // namespace
