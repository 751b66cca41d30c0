#pragma once
// Byte encodings (hex, base64, bech32), digests, key derivation and secure randomness.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"

namespace base::encode {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// --- hex: lower case out; either case in, even length, nothing else.
std::string hex_encode(ByteView bytes);
Result<Bytes> hex_decode(std::string_view text);
// Decodes into a fixed-size array; the text must be exactly 2*N digits.
template <std::size_t N>
Result<std::array<std::uint8_t, N>> hex_decode_array(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->size() != N) return fail("invalid hex length");
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// --- base64 (RFC 4648). Decoding is strict: the exact alphabet, canonical padding, zero trailing bits.
enum class Padding { kRequired, kNone, kOptional };
std::string base64_encode(ByteView bytes);
Result<Bytes> base64_decode(std::string_view text);
// The URL-safe alphabet; encoding pads when `pad` is set; decoding follows `padding`.
std::string base64url_encode(ByteView bytes, bool pad = false);
Result<Bytes> base64url_decode(std::string_view text, Padding padding = Padding::kOptional);

// --- bech32 (BIP-173 checksum). The 90-character limit of BIP-173 is a parameter: NIP-19 entities
// (nprofile, nevent, ...) are longer.
inline constexpr std::size_t kBech32MaxLength = 90;
struct Bech32 {
  std::string hrp;             // lower case
  std::vector<std::uint8_t> data;  // 5-bit groups, checksum removed
};
Result<std::string> bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data5,
                                  std::size_t max_length = kBech32MaxLength);
Result<Bech32> bech32_decode(std::string_view text, std::size_t max_length = kBech32MaxLength);
// Regroups bits: 8->5 with `pad` set, 5->8 without (leftover bits must be zero and fewer than `from`).
Result<Bytes> convert_bits(std::span<const std::uint8_t> data, int from, int to, bool pad);
// Byte payload convenience over the two above.
Result<std::string> bech32_encode_bytes(std::string_view hrp, ByteView bytes,
                                        std::size_t max_length = kBech32MaxLength);
struct Bech32Bytes {
  std::string hrp;
  Bytes bytes;
};
Result<Bech32Bytes> bech32_decode_bytes(std::string_view text, std::size_t max_length = kBech32MaxLength);

// --- digests and key derivation.
using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
Sha1Digest sha1(ByteView bytes);
Sha256Digest sha256(ByteView bytes);
inline Sha256Digest sha256(std::string_view text) { return sha256(as_bytes(text)); }
Sha256Digest hmac_sha256(ByteView key, ByteView message);
// HKDF-SHA256 (RFC 5869) extract-and-expand to `length` bytes (at most 255*32).
Result<Bytes> hkdf_sha256(ByteView key_material, ByteView salt, ByteView info, std::size_t length);
// The two halves of HKDF-SHA256, for protocols that keep the extracted key (NIP-44): extract is
// HMAC(salt, key material); expand derives `length` bytes (at most 255*32) from a 32-byte-or-longer
// pseudorandom key.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView key_material);
Result<Bytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length);
// Timing-independent equality of two byte strings of the same length (false when lengths differ).
bool equal_constant_time(ByteView a, ByteView b);

// --- ChaCha20 (RFC 8439: 32-byte key, 12-byte nonce, 32-bit block counter starting at
// `counter`). Encrypting and decrypting are the same XOR; `out` may alias `in`, and must be as long.
Result<void> chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                          std::uint32_t counter, ByteView in, std::span<std::uint8_t> out);

// --- randomness and wiping.
// Fills with cryptographically secure random bytes; aborts if the generator fails, which would leave
// keys predictable.
void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t count);
// Overwrites memory in a way the compiler cannot drop.
void secure_wipe(void* data, std::size_t size);
inline void secure_wipe(std::string& text) {
  secure_wipe(text.data(), text.size());
  text.clear();
}
inline void secure_wipe(Bytes& bytes) {
  secure_wipe(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace base::encode
