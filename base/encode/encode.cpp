/*
 * Implements the text encodings, digests, key derivation, stream cipher and randomness of this
 * module. Decoders take outside text and return an error naming the first rule it breaks, while
 * encoders build their output directly. Base64 in both alphabets shares one encoder and one
 * decoder, and bech32 on bytes is the 5-bit codec with convert_bits on either side. Digests, HMAC,
 * HKDF and ChaCha20 go through OpenSSL, and some of its algorithm objects are fetched on first use
 * and kept in function-local statics for the life of the process. Random bytes come from the
 * kernel instead.
 */
#include "base/encode/encode.hpp"

#include <sys/random.h>

#include <cerrno>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

namespace base::encode {
namespace {

// Returns 0 to 15 for a hex digit of either case and -1 for anything else, so callers must test
// the sign before shifting the result into a byte.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each three input bytes form a 24-bit number that is cut into four 6-bit alphabet indexes. "Man"
// is 0x4d616e, which splits into 19, 22, 5, 46 and gives "TWFu".
std::string b64_encode(ByteView in, const char* alphabet, bool pad) {
  std::string out;
  // Reserves room for the final partial group too, so the appends after the main loop do not
  // reallocate. For 4 bytes this is (4 + 2) / 3 * 4 = 8 characters, although only 4 are sized up
  // front.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Whole groups straight into a sized buffer: appending a character at a time is several times
  // slower on the large payloads NIP-44 carries.
  out.resize(in.size() / 3 * 4);
  char* o = out.data();
  for (; i + 3 <= in.size(); i += 3, o += 4) {
    const std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    o[0] = alphabet[v >> 18 & 63];
    o[1] = alphabet[v >> 12 & 63];
    o[2] = alphabet[v >> 6 & 63];
    o[3] = alphabet[v & 63];
  }
  // One or two bytes may be left over. They sit at the top of the 24-bit number with zeros below,
  // and only the characters that carry input bits are written: "M" gives "TQ", plus "==" when
  // padding.
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = in[i] << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = in[i] << 16 | in[i + 1] << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// 6-bit values by byte, 0xff for bytes outside the alphabet.
struct B64Table {
  // Indexed by unsigned byte value, so all 256 possible characters have an entry and the decoder
  // needs no range check.
  std::array<std::uint8_t, 256> v{};
  constexpr explicit B64Table(const char* alphabet) {
    for (auto& x : v) x = 0xff;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
};
constexpr B64Table kBase64Table(kBase64);
constexpr B64Table kBase64UrlTable(kBase64Url);

// Same mapping as the tables but with -1 for a foreign character. The slow path of b64_decode uses
// it to find the exact offset of a fault.
[[maybe_unused]] int b64_value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Checks length and padding first, then decodes whole groups by table and the remainder one
// character at a time. With Padding::kOptional both "TQ" and "TQ==" pass, but padding that is
// present must still complete a group of four.
Result<Bytes> b64_decode(std::string_view text, bool url, Padding padding) {
  std::size_t pads = 0;
  while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  // At most two '=' are stripped. Any further one stays in the body and is rejected there as an
  // invalid character.
  const std::string_view body = text.substr(0, text.size() - pads);
  if (pads > 0) {
    if (padding == Padding::kNone) return fail("invalid base64: padding not allowed");
    if (text.size() % 4 != 0) return fail("invalid base64: invalid padding");
  } else if (padding == Padding::kRequired && text.size() % 4 != 0) {
    return fail("invalid base64: missing padding");
  }
  const std::size_t tail = body.size() % 4;
  // A single leftover character holds only 6 bits, too few for a byte, so no valid encoding has
  // this length.
  if (tail == 1) return fail("invalid base64: invalid length");
  if (pads > 0 && pads != 4 - tail) return fail("invalid base64: invalid padding");
  const auto& table = url ? kBase64UrlTable.v : kBase64Table.v;
  Bytes out(body.size() / 4 * 3);
  // Whole groups of four through the table; the tail and any fault go the careful way below.
  std::size_t start = 0;
  std::uint8_t* o = out.data();
  for (; start + 4 <= body.size(); start += 4, o += 3) {
    const std::uint32_t a = table[static_cast<unsigned char>(body[start])], b = table[static_cast<unsigned char>(body[start + 1])],
                        c = table[static_cast<unsigned char>(body[start + 2])], d = table[static_cast<unsigned char>(body[start + 3])];
    // Valid entries are at most 63, so OR-ing the four and testing the top two bits checks them
    // all with one branch. On a fault, start still points at this group, and the loop below walks
    // it again to report the offset.
    if (((a | b | c | d) & 0xc0) != 0) break;  // 0xff marks a byte outside the alphabet
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  // Drops the room for groups that were not decoded when the loop stopped early, so that push_back
  // continues right after the last good byte.
  out.resize(start / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = start; i < body.size(); ++i) {
    const int v = b64_value(body[i], url);
    if (v < 0) return fail("invalid base64: invalid character at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // bits counts the bits in acc not yet written out. Once a byte is emitted the mask keeps only
    // those leftovers, which is what the test after the loop relies on.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits must be zero so that each byte string has one accepted spelling. "TQ==" decodes
  // to "M", but "TR==" leaves acc at 1 and is refused.
  if (acc != 0) return fail("invalid base64: non-zero trailing bits");
  return out;
}

// BIP-173 checksum.
std::uint32_t polymod(const std::vector<std::uint8_t>& values) {
  static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
  std::uint32_t chk = 1;
  for (auto v : values) {
    // The state is 30 bits wide. Each step shifts in one 5-bit value, and the five bits pushed out
    // at the top select which generator constants are XORed back in.
    const std::uint32_t top = chk >> 25;
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i)
      if (top >> i & 1) chk ^= kGen[i];
  }
  return chk;
}

// Puts the prefix into the checksum as 5-bit values: the high bits of every character, a zero,
// then the low five bits. "bc" becomes 3, 3, 0, 2, 3.
std::vector<std::uint8_t> hrp_expand(std::string_view hrp) {
  std::vector<std::uint8_t> out;
  out.reserve(hrp.size() * 2 + 1);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
  out.push_back(0);
  for (char c : hrp) out.push_back(static_cast<std::uint8_t>(c & 31));
  return out;
}

constexpr char kBech32Charset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Knows lower case only, so bech32_decode folds the case first. The character '1' is not in the
// set, which is why the last '1' in a string must be the separator.
int bech32_value(char c) {
  for (int i = 0; i < 32; ++i)
    if (kBech32Charset[i] == c) return i;
  return -1;
}

}  // namespace

std::string hex_encode(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Sized once and written by index: appending a character at a time cost a check per digit.
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("invalid hex: odd length");
  Bytes out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    // The high digit is tested first, so the reported offset is that of the first bad character in
    // the pair.
    if (hi < 0 || lo < 0) return fail("invalid hex: invalid character at offset " + std::to_string(hi < 0 ? i : i + 1));
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(ByteView bytes) { return b64_encode(bytes, kBase64, true); }
Result<Bytes> base64_decode(std::string_view text) { return b64_decode(text, false, Padding::kRequired); }
std::string base64url_encode(ByteView bytes, bool pad) { return b64_encode(bytes, kBase64Url, pad); }
Result<Bytes> base64url_decode(std::string_view text, Padding padding) { return b64_decode(text, true, padding); }

Result<std::string> bech32_encode(std::string_view hrp, std::span<const std::uint8_t> data5, std::size_t max_length) {
  if (hrp.empty()) return fail("invalid bech32: empty human-readable part");
  std::string lower;
  for (char c : hrp) {
    // Only printable ASCII without the space is allowed. Bytes above 127 fail whether char is
    // signed (negative, below 33) or unsigned (above 126).
    if (c < 33 || c > 126) return fail("invalid bech32: invalid human-readable part");
    if (c >= 'A' && c <= 'Z') return fail("invalid bech32: mixed case");
    lower += c;
  }
  // Counts the whole result: prefix, the '1' separator, the data and six checksum characters.
  if (hrp.size() + 1 + data5.size() + 6 > max_length) return fail("invalid bech32: too long");
  std::vector<std::uint8_t> values = hrp_expand(lower);
  for (auto v : data5) {
    if (v > 31) return fail("invalid bech32: data value out of range");
    values.push_back(v);
  }
  // Six zeros hold the place of the checksum while it is computed. XOR with 1 then yields the
  // value that makes polymod over the finished string equal 1, the condition bech32_decode tests.
  values.insert(values.end(), 6, 0);
  const std::uint32_t mod = polymod(values) ^ 1;
  std::string out = lower + '1';
  for (auto v : data5) out += kBech32Charset[v];
  // Writes the 30-bit checksum as six 5-bit groups, highest first, with shifts of 25 down to 0.
  for (int i = 0; i < 6; ++i) out += kBech32Charset[mod >> (5 * (5 - i)) & 31];
  return out;
}

Result<Bech32> bech32_decode(std::string_view text, std::size_t max_length) {
  if (text.size() > max_length) return fail("invalid bech32: too long");
  bool has_lower = false, has_upper = false;
  for (char c : text) {
    if (c < 33 || c > 126) return fail("invalid bech32: invalid character");
    if (c >= 'a' && c <= 'z') has_lower = true;
    if (c >= 'A' && c <= 'Z') has_upper = true;
  }
  if (has_lower && has_upper) return fail("invalid bech32: mixed case");
  // The last '1' separates the parts, because the prefix may itself contain that character.
  const std::size_t sep = text.rfind('1');
  if (sep == std::string_view::npos) return fail("invalid bech32: missing separator");
  if (sep == 0) return fail("invalid bech32: empty human-readable part");
  // Guarantees six values after the separator, so removing the checksum at the end cannot
  // underflow the size.
  if (text.size() - sep - 1 < 6) return fail("invalid bech32: checksum too short");
  std::string hrp;
  // The checksum is defined over the lower-case form, so an all upper-case string is folded before
  // it is checked.
  for (char c : text.substr(0, sep)) hrp += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  std::vector<std::uint8_t> values = hrp_expand(hrp);
  Bech32 result;
  for (char c : text.substr(sep + 1)) {
    const int v = bech32_value((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
    if (v < 0) return fail("invalid bech32: invalid data character");
    values.push_back(static_cast<std::uint8_t>(v));
    result.data.push_back(static_cast<std::uint8_t>(v));
  }
  if (polymod(values) != 1) return fail("invalid bech32: invalid checksum");
  result.data.resize(result.data.size() - 6);
  result.hrp = std::move(hrp);
  return result;
}

// acc holds the bits read but not yet written, and bits is their number, always below `to` between
// inputs. With 8 to 5 and padding, 0xff gives 31, then the three left bits 111 shifted up to 28.
// Going back, 31 and 28 give 0xff with two zero bits over.
Result<Bytes> convert_bits(std::span<const std::uint8_t> data, int from, int to, bool pad) {
  std::uint32_t acc = 0;
  int bits = 0;
  const std::uint32_t maxv = (1u << to) - 1;
  Bytes out;
  for (auto v : data) {
    // An input wider than `from` bits would spill into the bits of its predecessor.
    if (v >> from) return fail("invalid bech32: data value out of range");
    acc = (acc << from) | v;
    bits += from;
    while (bits >= to) {
      bits -= to;
      out.push_back(static_cast<std::uint8_t>(acc >> bits & maxv));
    }
    acc &= (1u << bits) - 1;
  }
  if (pad) {
    // The leftover bits are moved to the top of the last group, and the low end is filled with
    // zeros.
    if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (to - bits) & maxv));
  } else if (bits >= from || (acc << (to - bits) & maxv) != 0) {
    return fail("invalid bech32: invalid padding");
  }
  return out;
}

Result<std::string> bech32_encode_bytes(std::string_view hrp, ByteView bytes, std::size_t max_length) {
  auto data5 = convert_bits(bytes, 8, 5, true);
  if (!data5) return std::unexpected(std::move(data5.error()));
  return bech32_encode(hrp, *data5, max_length);
}

Result<Bech32Bytes> bech32_decode_bytes(std::string_view text, std::size_t max_length) {
  auto decoded = bech32_decode(text, max_length);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  auto bytes = convert_bits(decoded->data, 5, 8, false);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return Bech32Bytes{std::move(decoded->hrp), std::move(*bytes)};
}

Sha1Digest sha1(ByteView bytes) {
  Sha1Digest out{};
  // Fetched once: the implicit fetch behind EVP_sha1() costs more than hashing a short text.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, md, nullptr);
  return out;
}

Sha256Digest sha256(ByteView bytes) {
  Sha256Digest out{};
  // Fetched on the first call only; initialization of a function-local static is thread-safe.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_Digest(bytes.data(), bytes.size(), out.data(), nullptr, md, nullptr);
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView message) {
  Sha256Digest out{};
  unsigned int len = 0;
  // The data pointer of an empty view may be null, so a real address is passed instead. The length
  // stays 0 and the byte is never read.
  static const std::uint8_t kEmpty = 0;
  HMAC(EVP_sha256(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), message.data(),
       message.size(), out.data(), &len);
  return out;
}

Result<Bytes> hkdf_sha256(ByteView key_material, ByteView salt, ByteView info, std::size_t length) {
  // HKDF numbers its 32-byte blocks with a single byte starting at 1, which caps the output at 255
  // blocks or 8160 bytes.
  if (length == 0 || length > 255 * 32) return fail("invalid HKDF output length");
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (ctx == nullptr) return fail("HKDF unavailable");
  Bytes out(length);
  std::size_t out_len = length;
  static const std::uint8_t kEmpty = 0;
  // The steps must run in this order, and the chain stops at the first failure. The result is kept
  // in ok so that the context is freed on every path before returning.
  const bool ok = EVP_PKEY_derive_init(ctx) > 0 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_salt(ctx, salt.empty() ? &kEmpty : salt.data(), static_cast<int>(salt.size())) > 0 &&
                  EVP_PKEY_CTX_set1_hkdf_key(ctx, key_material.empty() ? &kEmpty : key_material.data(),
                                             static_cast<int>(key_material.size())) > 0 &&
                  (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(ctx, info.data(), static_cast<int>(info.size())) > 0) &&
                  EVP_PKEY_derive(ctx, out.data(), &out_len) > 0;
  EVP_PKEY_CTX_free(ctx);
  if (!ok || out_len != length) return fail("HKDF derivation failed");
  return out;
}

// The salt is the HMAC key and the key material is the message, so the argument order matters.
Sha256Digest hkdf_sha256_extract(ByteView salt, ByteView key_material) { return hmac_sha256(salt, key_material); }

Result<Bytes> hkdf_sha256_expand(ByteView prk, ByteView info, std::size_t length) {
  if (length == 0 || length > 255 * 32) return fail("invalid HKDF output length");
  if (prk.size() < 32) return fail("HKDF pseudorandom key too short");
  // T(i) = HMAC(prk, T(i-1) | info | i). The MAC is fetched once; a fetch per call costs a
  // provider lookup, which NIP-44 would pay on every message.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return fail("HKDF unavailable");
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  if (ctx == nullptr) return fail("HKDF unavailable");
  char digest_name[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest_name, 0), OSSL_PARAM_construct_end()};
  Bytes out;
  out.reserve(length);
  std::array<std::uint8_t, 32> block{};
  std::size_t block_len = 0;
  bool ok = true;
  // The counter is also the byte fed into the MAC. The length limit means at most 255 rounds, so
  // it cannot wrap while output is still needed.
  for (std::uint8_t i = 1; ok && out.size() < length; ++i) {
    // The digest parameter is given in the first round only; later rounds restart the same context
    // with the key. The first round also has no previous block to feed in.
    ok = EVP_MAC_init(ctx, prk.data(), prk.size(), i == 1 ? params : nullptr) == 1 &&
         (i == 1 || EVP_MAC_update(ctx, block.data(), block_len) == 1) &&
         (info.empty() || EVP_MAC_update(ctx, info.data(), info.size()) == 1) && EVP_MAC_update(ctx, &i, 1) == 1 &&
         EVP_MAC_final(ctx, block.data(), &block_len, block.size()) == 1;
    // The last block is cut to fit: for 42 bytes the first round adds 32 and the second adds 10.
    if (ok) out.insert(out.end(), block.begin(), block.begin() + std::min<std::size_t>(block_len, length - out.size()));
  }
  EVP_MAC_CTX_free(ctx);
  // The block still holds derived key material after the loop, so it is wiped on success and
  // failure alike.
  secure_wipe(block.data(), block.size());
  if (!ok) {
    secure_wipe(out);
    return fail("HKDF derivation failed");
  }
  return out;
}

bool equal_constant_time(ByteView a, ByteView b) {
  // Sizes are compared first, so CRYPTO_memcmp is never asked to read past the shorter view.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<void> chacha20_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
                          std::uint32_t counter, ByteView in, std::span<std::uint8_t> out) {
  if (out.size() != in.size()) return fail("ChaCha20 output size differs from input");
  // OpenSSL's IV for ChaCha20 is the 32-bit little-endian counter followed by the 96-bit nonce.
  std::array<std::uint8_t, 16> iv{};
  // Counter 1 becomes the bytes 01 00 00 00, whatever the byte order of the machine.
  for (int i = 0; i < 4; ++i) iv[i] = static_cast<std::uint8_t>(counter >> (8 * i));
  std::copy(nonce.begin(), nonce.end(), iv.begin() + 4);
  // The cipher is fetched once: an implicit fetch per call costs a provider lookup.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  if (cipher == nullptr) return fail("ChaCha20 unavailable");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return fail("ChaCha20 unavailable");
  bool ok = EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr) == 1;
  std::size_t done = 0;
  // One context serves every chunk, so the keystream runs on from one to the next. Empty input
  // skips the loop and succeeds.
  while (ok && done < in.size()) {
    // EVP_EncryptUpdate takes an int length.
    const int chunk = static_cast<int>(std::min<std::size_t>(in.size() - done, 1 << 30));
    int written = 0;
    // A stream cipher holds nothing back, so each call must write exactly as many bytes as it
    // read, and no final call is needed to flush a remainder.
    ok = EVP_EncryptUpdate(ctx, out.data() + done, &written, in.data() + done, chunk) == 1 && written == chunk;
    done += static_cast<std::size_t>(chunk);
  }
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return fail("ChaCha20 failed");
  return {};
}

// Straight from the kernel's generator: OpenSSL's own would load its providers (about 2 MiB of
// resident memory) into every program that needs a few random bytes.
void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom may return fewer bytes than requested, or be interrupted by a signal before it
    // delivers any, so the loop continues until the span is full.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::fputs("secure random generator failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

Bytes random_bytes(std::size_t count) {
  Bytes out(count);
  // The vector converts to a span, so this calls the filling overload above and not itself.
  random_bytes(out);
  return out;
}

void secure_wipe(void* data, std::size_t size) {
  // An empty container may hand over a null pointer, which makes this a no-op.
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace base::encode
