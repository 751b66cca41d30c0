/*
 * Encrypts and decrypts NIP-44 payloads. conversation_key reduces two Nostr keys to one shared
 * key, and message_keys stretches that with a nonce into a cipher key, a cipher nonce and a MAC
 * key. encrypt pads, ciphers and then authenticates; decrypt checks the MAC first, then deciphers
 * and removes the padding. Both use one buffer layout, with the version at 0, the nonce at 1, the
 * body at 33 and the MAC in the last 32 bytes, so a change of offset must be made in both.
 */
#include "relay/nostr/nip44.hpp"

#include <bit>
#include <cstring>
#include <string>

#include <secp256k1.h>
#include <secp256k1_ecdh.h>

#include "base/encode/encode.hpp"
#include "relay/nostr/secp_context.hpp"

namespace relay::nostr::nip44 {

namespace {

namespace enc = base::encode;

constexpr std::uint8_t kVersion = 2;
// Part of the key derivation: both sides must use these exact bytes, or their conversation keys
// differ.
constexpr std::string_view kSalt = "nip44-v2";
// Payload bounds: base64 text 132..87472 characters, decoded 99..65603 bytes.
constexpr std::size_t kMinPayload = 132;
constexpr std::size_t kMaxPayload = 87472;
// One plaintext byte pads to 32, giving 1 + 32 + (2 + 32) + 32 = 99 bytes, or 132 base64
// characters. The longest, 65535 bytes, pads to 65536 and gives 65603 bytes, or 87472 characters.
constexpr std::size_t kMinData = 99;
constexpr std::size_t kMaxData = 65603;

// NIP-44 hashes nothing after ECDH: the shared point's x coordinate is the input key material.
int copy_x(unsigned char* output, const unsigned char* x32, const unsigned char*, void*) {
  std::memcpy(output, x32, 32);
  // secp256k1_ecdh treats a return of 0 from this callback as failure.
  return 1;
}

// `out` must have room for 2 + padded_len bytes, and padded_len must not be below the plaintext
// size, or the subtraction for the zero fill wraps. A size of 300 is written as bytes 1 and 44.
void fill_padded(std::string_view plaintext, std::uint8_t* out, std::size_t padded_len) {
  out[0] = static_cast<std::uint8_t>(plaintext.size() >> 8);
  out[1] = static_cast<std::uint8_t>(plaintext.size() & 0xff);
  std::memcpy(out + 2, plaintext.data(), plaintext.size());
  std::memset(out + 2 + plaintext.size(), 0, padded_len - plaintext.size());
}

}  // namespace

ConversationKey::~ConversationKey() { enc::secure_wipe(bytes.data(), bytes.size()); }

MessageKeys::~MessageKeys() {
  enc::secure_wipe(chacha_key.data(), chacha_key.size());
  enc::secure_wipe(hmac_key.data(), hmac_key.size());
}

base::Result<ConversationKey> conversation_key(const Bytes32& secret, const PublicKey& peer) {
  // An x-only key names the point with the even y: the compressed form 02 || x.
  unsigned char compressed[33];
  // Choosing the even y does no harm if the peer's secret belongs to the odd one: a point and its
  // negative give shared points with the same x, and only x is used.
  compressed[0] = 0x02;
  std::memcpy(compressed + 1, peer.bytes().data(), 32);
  secp256k1_pubkey point;
  if (secp256k1_ec_pubkey_parse(secp_context(), &point, compressed, sizeof compressed) != 1)
    return base::fail("public key is not a curve point");
  Bytes32 shared_x{};
  // copy_x always succeeds, so a failure here comes from a secret that is zero or not below the
  // group order.
  if (secp256k1_ecdh(secp_context(), shared_x.data(), &point, secret.data(), copy_x, nullptr) != 1)
    return base::fail("secret key is out of range");
  ConversationKey key(enc::hkdf_sha256_extract(enc::as_bytes(kSalt), shared_x));
  enc::secure_wipe(shared_x.data(), shared_x.size());
  return key;
}

base::Result<ConversationKey> conversation_key(const Keys& keys, const PublicKey& peer) {
  Keys::SecretBytes secret;
  keys.copy_secret(secret);
  // The result is built before `secret` goes out of scope and wipes its copy of the key.
  return conversation_key(secret.bytes, peer);
}

MessageKeys message_keys(const ConversationKey& key, const Bytes32& nonce) {
  MessageKeys out;
  auto derived = enc::hkdf_sha256_expand(key.bytes, nonce, 76);
  // Expand cannot fail for a 32-byte key and 76 bytes of output.
  if (!derived) std::abort();
  // The 76 bytes split as 32 + 12 + 32, hence the offsets 0, 32 and 44. Changing the split would
  // break agreement with the other side.
  std::memcpy(out.chacha_key.data(), derived->data(), 32);
  std::memcpy(out.chacha_nonce.data(), derived->data() + 32, 12);
  std::memcpy(out.hmac_key.data(), derived->data() + 44, 32);
  enc::secure_wipe(*derived);
  return out;
}

std::size_t calc_padded_len(std::size_t unpadded) {
  // Also catches 0, for which `unpadded - 1` below would wrap.
  if (unpadded <= 32) return 32;
  const std::size_t next_power = std::size_t{1} << std::bit_width(unpadded - 1);
  // For 100 bytes the next power is 128 and the chunk 32, giving 32 * (99 / 32 + 1) = 128. For 300
  // they are 512 and 64, giving 64 * (299 / 64 + 1) = 320. Subtracting 1 first keeps exact sizes
  // in place: 64 stays 64.
  const std::size_t chunk = next_power <= 256 ? 32 : next_power / 8;
  return chunk * ((unpadded - 1) / chunk + 1);
}

base::Result<std::string> pad(std::string_view plaintext) {
  if (plaintext.size() < kMinPlaintextSize || plaintext.size() > kMaxPlaintextSize)
    return base::fail("invalid plaintext size: must be between 1 and 65535 bytes");
  const std::size_t padded_len = calc_padded_len(plaintext.size());
  std::string out(2 + padded_len, '\0');
  fill_padded(plaintext, reinterpret_cast<std::uint8_t*>(out.data()), padded_len);
  return out;
}

base::Result<std::string> unpad(std::string_view padded) {
  if (padded.size() < 2) return base::fail("invalid padding");
  const std::size_t len = (static_cast<std::uint8_t>(padded[0]) << 8) | static_cast<std::uint8_t>(padded[1]);
  // The total must be exactly what padding this length would produce: a stated length of 5 is
  // accepted only in a text of 34 bytes.
  if (len == 0 || padded.size() - 2 < len || padded.size() != 2 + calc_padded_len(len))
    return base::fail("invalid padding");
  return std::string(padded.substr(2, len));
}

base::Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key) {
  Bytes32 nonce{};
  // A nonce must not repeat under one conversation key, because the same cipher key and nonce
  // would produce the same keystream twice. Callers of the overload that takes a nonce carry that
  // duty themselves.
  enc::random_bytes(nonce);
  return encrypt(plaintext, key, nonce);
}

base::Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key, const Bytes32& nonce) {
  if (plaintext.size() < kMinPlaintextSize || plaintext.size() > kMaxPlaintextSize)
    return base::fail("invalid plaintext size: must be between 1 and 65535 bytes");
  const MessageKeys keys = message_keys(key, nonce);
  // Unlike in pad, this count includes the two length bytes, which is why 2 is taken off again for
  // fill_padded.
  const std::size_t padded_len = 2 + calc_padded_len(plaintext.size());
  // version || nonce || ciphertext || mac, laid out once; the cipher runs in place.
  enc::Bytes data(1 + 32 + padded_len + 32);
  data[0] = kVersion;
  std::memcpy(data.data() + 1, nonce.data(), 32);
  std::uint8_t* body = data.data() + 33;
  fill_padded(plaintext, body, padded_len - 2);
  auto ciphered = enc::chacha20_xor(keys.chacha_key, keys.chacha_nonce, 0, enc::ByteView(body, padded_len),
                                    std::span<std::uint8_t>(body, padded_len));
  if (!ciphered) {
    enc::secure_wipe(data);
    return base::fail(ciphered.error().message());
  }
  // Computed after the cipher has run in place, so it covers the nonce and the ciphertext. The
  // version byte at offset 0 is left out, and decrypt must use the same range.
  const auto mac = enc::hmac_sha256(keys.hmac_key, enc::ByteView(data.data() + 1, 32 + padded_len));
  std::memcpy(data.data() + 33 + padded_len, mac.data(), 32);
  return enc::base64_encode(data);
}

base::Result<std::string> decrypt(std::string_view payload, const ConversationKey& key) {
  // The character # is not in the base64 alphabet; NIP-44 reserves it as a first character to mark
  // other encodings.
  if (payload.empty() || payload[0] == '#') return base::fail("unknown encryption version");
  // Tested before decoding, so an oversized payload costs no decoding work or memory.
  if (payload.size() < kMinPayload || payload.size() > kMaxPayload) return base::fail("invalid payload length");
  auto data = enc::base64_decode(payload);
  if (!data) return base::fail("invalid base64");
  if (data->size() < kMinData || data->size() > kMaxData) return base::fail("invalid data length");
  if ((*data)[0] != kVersion) return base::fail("unknown encryption version " + std::to_string((*data)[0]));
  Bytes32 nonce{};
  std::memcpy(nonce.data(), data->data() + 1, 32);
  // At least 34, since the data is at least 99 bytes long. The two length bytes therefore exist
  // and `cipher_len - 2` below cannot wrap.
  const std::size_t cipher_len = data->size() - 33 - 32;
  const MessageKeys keys = message_keys(key, nonce);
  const auto mac = enc::hmac_sha256(keys.hmac_key, enc::ByteView(data->data() + 1, 32 + cipher_len));
  // Comes before deciphering, so altered bytes are refused without their padding being looked at.
  if (!enc::equal_constant_time(mac, enc::ByteView(data->data() + 33 + cipher_len, 32)))
    return base::fail("invalid MAC");
  // Deciphered in place and unpadded from the same buffer: one large allocation fewer per message.
  std::uint8_t* body = data->data() + 33;
  auto deciphered = enc::chacha20_xor(keys.chacha_key, keys.chacha_nonce, 0, enc::ByteView(body, cipher_len),
                                      std::span<std::uint8_t>(body, cipher_len));
  if (!deciphered) {
    enc::secure_wipe(*data);
    return base::fail(deciphered.error().message());
  }
  const std::size_t len = (std::size_t{body[0]} << 8) | body[1];
  // A matching MAC shows only that a holder of the key made the payload, so the stated length is
  // still checked before it sets the size of the copy below.
  if (len == 0 || cipher_len - 2 < len || cipher_len != 2 + calc_padded_len(len)) {
    enc::secure_wipe(*data);
    return base::fail("invalid padding");
  }
  // The result is a separate copy, so the working buffer can be wiped afterwards.
  std::string plain(reinterpret_cast<const char*>(body + 2), len);
  enc::secure_wipe(*data);
  return plain;
}

}  // namespace relay::nostr::nip44
