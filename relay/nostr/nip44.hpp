#pragma once
// NIP-44 version 2 encryption: the conversation key of two Nostr keys (secp256k1 ECDH, unhashed x,
// HKDF-extract with salt "nip44-v2"), the per-message keys, the padding scheme, and the sealed
// payload (base64 of version 2, nonce, ChaCha20 ciphertext and HMAC-SHA256).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.hpp"
#include "relay/nostr/keys.hpp"

namespace relay::nostr::nip44 {

// Plaintexts are 1 to 65535 bytes long.
inline constexpr std::size_t kMinPlaintextSize = 1;
inline constexpr std::size_t kMaxPlaintextSize = 65535;

// A conversation key; wipes itself when it goes.
struct ConversationKey {
  Bytes32 bytes{};
  ConversationKey() = default;
  explicit ConversationKey(const Bytes32& b) : bytes(b) {}
  ConversationKey(const ConversationKey& other) : bytes(other.bytes) {}
  ConversationKey& operator=(const ConversationKey& other) {
    bytes = other.bytes;
    return *this;
  }
  ~ConversationKey();
};

// The shared conversation key of `keys` and `peer` (symmetric: A with B equals B with A). Fails
// when `peer` is not the x coordinate of a curve point.
base::Result<ConversationKey> conversation_key(const Keys& keys, const PublicKey& peer);
base::Result<ConversationKey> conversation_key(const Bytes32& secret, const PublicKey& peer);

struct MessageKeys {
  std::array<std::uint8_t, 32> chacha_key{};
  std::array<std::uint8_t, 12> chacha_nonce{};
  std::array<std::uint8_t, 32> hmac_key{};
  ~MessageKeys();
};
MessageKeys message_keys(const ConversationKey& key, const Bytes32& nonce);

// The padded length of a plaintext of `unpadded` bytes (without the two length bytes).
std::size_t calc_padded_len(std::size_t unpadded);
// The two big-endian length bytes, the plaintext and zero bytes up to the padded length.
base::Result<std::string> pad(std::string_view plaintext);
base::Result<std::string> unpad(std::string_view padded);

// The base64 payload of `plaintext` under a fresh random nonce.
base::Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key);
base::Result<std::string> encrypt(std::string_view plaintext, const ConversationKey& key, const Bytes32& nonce);
// Opens a payload: refuses an unknown version, lengths outside the standard's bounds, bad base64,
// a MAC mismatch (compared in constant time) and bad padding.
base::Result<std::string> decrypt(std::string_view payload, const ConversationKey& key);

}  // namespace relay::nostr::nip44
