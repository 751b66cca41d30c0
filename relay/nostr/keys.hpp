#pragma once
// Nostr keys: x-only public keys, the secret key pair that signs, and BIP-340 Schnorr signing and
// verification over libsecp256k1 (one process-wide context).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encode/encode.hpp"
#include "base/error/error.hpp"

namespace relay::nostr {

using Bytes32 = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

// A BIP-340 x-only public key as its 32 bytes. Holding one says nothing about whether the bytes
// name a curve point: verification finds that out.
class PublicKey {
 public:
  PublicKey() = default;
  explicit PublicKey(const Bytes32& bytes) : bytes_(bytes) {}
  // Exactly 64 hexadecimal digits (either case).
  static base::Result<PublicKey> from_hex(std::string_view text);

  const Bytes32& bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string to_hex() const;

  friend bool operator==(const PublicKey&, const PublicKey&) = default;

 private:
  Bytes32 bytes_{};
};

// A secret key with its key pair, ready to sign. The secret is wiped when the object goes and is
// never rendered: there is no accessor that returns it as text.
class Keys {
 public:
  // 64 hexadecimal digits (either case) or a NIP-19 "nsec1…" text. Errors name the fault, never
  // the key.
  static base::Result<Keys> parse(std::string_view secret);
  static base::Result<Keys> from_secret_bytes(const Bytes32& secret);
  // A fresh random key.
  static Keys generate();

  Keys(const Keys& other);
  Keys& operator=(const Keys& other);
  ~Keys();

  const PublicKey& public_key() const { return public_key_; }

  // A copy of the 32 secret bytes, for encodings that carry the key (hex for the keychain, nsec)
  // and for ECDH. The copy wipes itself when it goes.
  struct SecretBytes {
    Bytes32 bytes{};
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { base::encode::secure_wipe(bytes.data(), bytes.size()); }
  };
  void copy_secret(SecretBytes& out) const;

  // BIP-340 signature of a 32-byte digest with fresh random auxiliary data.
  base::Result<SignatureBytes> sign(const Bytes32& digest) const;
  // BIP-340 signature of a message of any length with the given auxiliary data (vectors, tests).
  base::Result<SignatureBytes> sign_with_aux(base::encode::ByteView message, const Bytes32& aux) const;

 private:
  Keys() = default;
  std::array<std::uint8_t, 96> keypair_{};  // libsecp256k1's opaque key pair, secret included
  PublicKey public_key_;
};

enum class SchnorrCheck {
  kValid,
  kBadKey,        // the 32 bytes are not the x coordinate of a curve point
  kBadSignature,  // the signature does not verify
};

// BIP-340 verification of `signature` over `message` (any length; event ids are 32 bytes).
SchnorrCheck verify_schnorr(const PublicKey& key, base::encode::ByteView message,
                            std::span<const std::uint8_t, 64> signature);

}  // namespace relay::nostr
