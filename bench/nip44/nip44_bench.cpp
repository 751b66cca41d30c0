// NIP-44 version 2: seals and opens per second at 1 KiB, 16 KiB and 65,408 bytes, conversation
// keys per second, a raw OpenSSL pass of ChaCha20 and HMAC-SHA256 over the same bytes as the
// anchor, and resident memory over many seals. Prints one JSON object.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
    std::printf("%s{\"bytes\":%zu,\"seal_per_s\":%.0f,\"open_per_s\":%.0f,\"raw_per_s\":%.0f,\"seal_vs_raw\":%.3f}",
                i ? "," : "", sizes[i], seal, open, raw, seal / raw);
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
