// Event signing and verification rates against libsecp256k1's raw calls in the same run.
//
// Signing: serialise, hash and BIP-340 sign with fresh auxiliary randomness (sign_event) versus
// secp256k1_schnorrsig_sign32 on precomputed ids. Verifying: verify_event (serialise, hash,
// compare, key parse, verify) versus secp256k1_schnorrsig_verify on precomputed ids with a parsed
// key. Events carry 10 tags and 1 KiB or 64 KiB of content. Then signs and verifies N events of
// 1 KiB and reports the resident memory before and after.
//
//   bench_nostr_events [memory-run events, default 1000000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "base/encode/encode.hpp"
#include "relay/mirel_core/verification.hpp"
#include "relay/nostr/event.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using relay::nostr::Event;
using relay::nostr::EventTemplate;
using relay::nostr::Keys;

long resident_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

EventTemplate make_template(std::size_t content_bytes, int seed) {
  EventTemplate t;
  t.kind = 9;
  std::string content;
  content.reserve(content_bytes);
  const std::string piece = "Lorem ipsum \"quoted\" \\ dolor\n sit amet ";
  while (content.size() < content_bytes) content += piece;
  content.resize(content_bytes);
  content[0] = static_cast<char>('a' + seed % 26);
  t.content = std::move(content);
  for (int i = 0; i < 10; ++i)
    t.tags.push_back({"p", base::encode::hex_encode(base::encode::sha256(std::to_string(seed * 10 + i))), "", "mention"});
  return t;
}

template <class F>
double rate(int count, F&& body) {
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) body(i);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return count / seconds;
}

int sink = 0;

void compare(std::size_t content_bytes, int count) {
  const auto secret = base::encode::sha256(std::string_view("bench secret"));
  Keys keys = *Keys::from_secret_bytes(secret);
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  secp256k1_keypair keypair;
  if (!secp256k1_keypair_create(ctx, &keypair, secret.data())) std::abort();
  secp256k1_xonly_pubkey xonly;
  if (!secp256k1_xonly_pubkey_parse(ctx, &xonly, keys.public_key().bytes().data())) std::abort();

  std::vector<EventTemplate> templates;
  for (int i = 0; i < count; ++i) templates.push_back(make_template(content_bytes, i));
  std::vector<Event> events(count);

  std::vector<std::array<unsigned char, 64>> raw_sigs(count);
  unsigned char aux[32];
  base::encode::random_bytes(std::span<std::uint8_t>(aux, 32));
  // Rounds alternate the two sides; the best round of each counts, which keeps a shared,
  // loaded machine from favouring whichever side ran in a quiet moment.
  double ours_sign = 0, raw_sign = 0, ours_verify = 0, raw_verify = 0;
  for (int round = 0; round < 3; ++round) {
    ours_sign = std::max(ours_sign, rate(count, [&](int i) {
      events[i] = *relay::nostr::sign_event(templates[i], keys, 1700000000);
    }));
    raw_sign = std::max(raw_sign, rate(count, [&](int i) {
      sink += secp256k1_schnorrsig_sign32(ctx, raw_sigs[i].data(), events[i].id.data(), &keypair, aux);
    }));
    ours_verify = std::max(ours_verify, rate(count, [&](int i) {
      sink += relay::mirel_core::verify_event(events[i]).has_value();
    }));
    raw_verify = std::max(raw_verify, rate(count, [&](int i) {
      sink += secp256k1_schnorrsig_verify(ctx, events[i].sig.data(), events[i].id.data(), 32, &xonly);
    }));
  }
  std::printf("content %6zu B, 10 tags: sign %8.0f/s (raw %8.0f/s, %.2fx)  verify %8.0f/s (raw %8.0f/s, %.2fx)\n",
              content_bytes, ours_sign, raw_sign, ours_sign / raw_sign, ours_verify, raw_verify,
              ours_verify / raw_verify);
  secp256k1_context_destroy(ctx);
}

}  // namespace

int main(int argc, char** argv) {
  long memory_events = argc > 1 ? std::atol(argv[1]) : 1000000;
  compare(1024, 2000);
  compare(65536, 300);

  Keys keys = Keys::generate();
  EventTemplate tmpl = make_template(1024, 1);
  // Warm up allocator pools before the first reading.
  for (int i = 0; i < 1000; ++i) sink += relay::mirel_core::verify_event(*relay::nostr::sign_event(tmpl, keys)).has_value();
  long before = resident_kib();
  auto start = Clock::now();
  for (long i = 0; i < memory_events; ++i) {
    tmpl.content[0] = static_cast<char>('a' + i % 26);
    auto event = relay::nostr::sign_event(tmpl, keys, 1700000000 + static_cast<std::uint64_t>(i));
    sink += relay::mirel_core::verify_event(*event).has_value();
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long after = resident_kib();
  if (sink == -1) std::puts("");  // keeps the measured calls from being dropped
  std::printf("%ld events signed and verified in %.1f s: resident %ld KiB before, %ld KiB after (%+ld KiB)\n",
              memory_events, seconds, before, after, after - before);
  return 0;
}
