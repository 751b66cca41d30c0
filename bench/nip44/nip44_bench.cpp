// NIP-44 version 2: seals and opens per second at 1 KiB, 16 KiB and 65,408 bytes, conversation
// keys per second, and resident memory over many seals. Two anchors in the same run:
// - a full OpenSSL pipeline with the same steps (random nonce, HKDF-expand of the message keys,
//   padding, ChaCha20, HMAC-SHA256, base64; on open the reverse with the MAC compared in constant
//   time and the padding checked), written plainly with OpenSSL's one-shot calls and reused
//   cipher context: what the same work costs done directly, so the fair comparison for our code;
// - a raw pass of ChaCha20 and one HMAC over the same bytes: the floor, without the steps a payload
//   needs (key derivation, base64, padding), which no implementation can reach.
// Prints one JSON object.
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/encode/encode.hpp"
#include "relay/nostr/nip44.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace nip44 = relay::nostr::nip44;

long resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Runs `fn` repeatedly for about `seconds`; calls per second.
template <class F>
double rate(F&& fn, double seconds = 1.0) {
  std::size_t n = 0;
  const auto start = Clock::now();
  auto now = start;
  do {
    for (int i = 0; i < 64; ++i) fn();
    n += 64;
    now = Clock::now();
  } while (std::chrono::duration<double>(now - start).count() < seconds);
  return static_cast<double>(n) / std::chrono::duration<double>(now - start).count();
}

// What NIP-44 costs at least: ChaCha20 over the padded bytes and one HMAC over nonce and ciphertext.
double raw_pass(std::size_t padded) {
  std::string in(padded, 'x'), out(padded + 32, '\0');
  unsigned char key[32] = {1}, iv[16] = {0}, mac[32];
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const double r = rate([&] {
    int len = 0;
    EVP_EncryptInit_ex2(ctx, cipher, key, iv, nullptr);
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(padded));
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key, 32, reinterpret_cast<const unsigned char*>(out.data()), padded + 32, mac, &mac_len);
  });
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  return r;
}

// The full pipeline, written directly on OpenSSL.
class Pipeline {
 public:
  explicit Pipeline(const unsigned char* conversation_key) {
    std::memcpy(key_, conversation_key, 32);
    cipher_ = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
  }
  ~Pipeline() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
  }

  std::string seal(const std::string& text) {
    unsigned char nonce[32];
    RAND_bytes(nonce, 32);
    Keys k = derive(nonce);
    const std::size_t padded = 2 + relay::nostr::nip44::calc_padded_len(text.size());
    std::vector<unsigned char> data(1 + 32 + padded + 32);
    data[0] = 2;
    std::memcpy(data.data() + 1, nonce, 32);
    std::vector<unsigned char> plain(padded, 0);
    plain[0] = static_cast<unsigned char>(text.size() >> 8);
    plain[1] = static_cast<unsigned char>(text.size());
    std::memcpy(plain.data() + 2, text.data(), text.size());
    chacha(k, plain.data(), data.data() + 33, padded);
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), k.hmac, 32, data.data() + 1, 32 + padded, data.data() + 33 + padded, &mac_len);
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), static_cast<int>(data.size()));
    return out;
  }

  std::optional<std::string> open(const std::string& payload) {
    if (payload.size() < 132 || payload.size() > 87472 || payload.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> data(payload.size() / 4 * 3);
    int n = EVP_DecodeBlock(data.data(), reinterpret_cast<const unsigned char*>(payload.data()),
                            static_cast<int>(payload.size()));
    if (n < 0) return std::nullopt;
    n -= payload.ends_with("==") ? 2 : payload.ends_with('=') ? 1 : 0;
    data.resize(n);
    if (data.size() < 99 || data[0] != 2) return std::nullopt;
    const std::size_t cipher_len = data.size() - 65;
    Keys k = derive(data.data() + 1);
    unsigned char mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), k.hmac, 32, data.data() + 1, 32 + cipher_len, mac, &mac_len);
    if (CRYPTO_memcmp(mac, data.data() + 33 + cipher_len, 32) != 0) return std::nullopt;
    std::vector<unsigned char> plain(cipher_len);
    chacha(k, data.data() + 33, plain.data(), cipher_len);
    const std::size_t len = std::size_t{plain[0]} << 8 | plain[1];
    if (len == 0 || cipher_len != 2 + relay::nostr::nip44::calc_padded_len(len)) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(plain.data() + 2), len);
  }

 private:
  struct Keys {
    unsigned char chacha[32], nonce[12], hmac[32];
  };
  // HKDF-expand (RFC 5869) of 76 bytes with the nonce as info: three HMAC blocks.
  Keys derive(const unsigned char* nonce) {
    unsigned char okm[96], block[32 + 32 + 1];
    std::size_t used = 0;
    for (unsigned char i = 1; i <= 3; ++i) {
      std::size_t len = 0;
      if (i > 1) {
        std::memcpy(block, okm + used - 32, 32);
        len = 32;
      }
      std::memcpy(block + len, nonce, 32);
      block[len + 32] = i;
      unsigned int out_len = 0;
      HMAC(EVP_sha256(), key_, 32, block, len + 33, okm + used, &out_len);
      used += 32;
    }
    Keys k;
    std::memcpy(k.chacha, okm, 32);
    std::memcpy(k.nonce, okm + 32, 12);
    std::memcpy(k.hmac, okm + 44, 32);
    return k;
  }
  void chacha(const Keys& k, const unsigned char* in, unsigned char* out, std::size_t n) {
    unsigned char iv[16] = {0};  // 32-bit counter 0, then the 96-bit nonce
    std::memcpy(iv + 4, k.nonce, 12);
    int len = 0;
    EVP_EncryptInit_ex2(ctx_, cipher_, k.chacha, iv, nullptr);
    EVP_EncryptUpdate(ctx_, out, &len, in, static_cast<int>(n));
  }

  unsigned char key_[32];
  EVP_CIPHER* cipher_;
  EVP_CIPHER_CTX* ctx_;
};

}  // namespace

int main(int argc, char** argv) {
  const long long seals = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const auto a = relay::nostr::Keys::generate();
  const auto b = relay::nostr::Keys::generate();
  const auto key = *nip44::conversation_key(a, b.public_key());
  std::printf("{\"sizes\":[");
  const std::size_t sizes[] = {1024, 16384, 65408};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string text(sizes[i], 'm');
    const std::string payload = *nip44::encrypt(text, key);
    const double seal = rate([&] { (void)nip44::encrypt(text, key); });
    const double open = rate([&] { (void)nip44::decrypt(payload, key); });
    const double raw = raw_pass(nip44::calc_padded_len(sizes[i]) + 2);
    // The pipeline must read our payloads and we its own: the same steps, not a shortcut.
    Pipeline pipeline(key.bytes.data());
    const std::string theirs = pipeline.seal(text);
    if (pipeline.open(payload) != text || nip44::decrypt(theirs, key).value_or("") != text) {
      std::fprintf(stderr, "the OpenSSL pipeline and nip44 disagree\n");
      return 1;
    }
    const double pipe_seal = rate([&] { (void)pipeline.seal(text); });
    const double pipe_open = rate([&] { (void)pipeline.open(theirs); });
    std::printf("%s{\"bytes\":%zu,\"seal_per_s\":%.0f,\"open_per_s\":%.0f,\"openssl_pipeline_seal_per_s\":%.0f,"
                "\"openssl_pipeline_open_per_s\":%.0f,\"seal_vs_pipeline\":%.3f,\"open_vs_pipeline\":%.3f,"
                "\"raw_per_s\":%.0f,\"seal_vs_raw\":%.3f}",
                i ? "," : "", sizes[i], seal, open, pipe_seal, pipe_open, seal / pipe_seal, open / pipe_open, raw, seal / raw);
  }
  const double keys = rate([&] { (void)nip44::conversation_key(a, b.public_key()); });
  // Resident memory over many seals at 1 KiB.
  const std::string text(1024, 'm');
  for (int i = 0; i < 1000; ++i) (void)nip44::encrypt(text, key);
  const long before = resident_kib();
  long middle = 0;
  for (long long i = 0; i < seals; ++i) {
    (void)nip44::encrypt(text, key);
    if (i == seals / 2) middle = resident_kib();
  }
  const long after = resident_kib();
  std::printf("],\"conversation_keys_per_s\":%.0f,\"seals\":%lld,\"rss_kib\":[%ld,%ld,%ld]}\n", keys, seals, before,
              middle, after);
  return 0;
}
