// The anchor of the relay intake benchmark: libsecp256k1's own verification of the events the
// session is sent, in a bare loop: for each event the x-only key parsed from its 32 bytes and the
// BIP-340 signature checked against the stated id (secp256k1_xonly_pubkey_parse and
// secp256k1_schnorrsig_verify, the library's whole verification of an event, without the id hash
// the session must also do). Beside it the same loop with every key parsed beforehand (the floor:
// no client can skip the signature check), and verify_event over the same events (id recomputed,
// then the check, parsed keys of recent authors cached). Events are read and decoded before the
// clock starts; each loop has a warm-up pass first.
//
//   bench_relay_verify <file of event objects, one a line>
// prints {"raw": events/s, "raw_parsed_keys": events/s, "verify_event": events/s, "cpu": share of
// the raw loop's wall time on the CPU (below 1 when other work shares the CPU)}.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "base/json/json.hpp"
#include "relay/mirel_core/verification.hpp"
#include "relay/nostr/event.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_relay_verify <events file>\n");
    return 2;
  }
  std::vector<relay::nostr::Event> events;
  std::ifstream in(argv[1]);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    auto value = base::json::parse(line);
    if (!value) return std::fprintf(stderr, "bad line\n"), 1;
    auto event = relay::nostr::event_from_json(*value);
    if (!event) return std::fprintf(stderr, "bad event\n"), 1;
    events.push_back(std::move(*event));
  }
  if (events.empty()) return std::fprintf(stderr, "no events\n"), 1;

  using Clock = std::chrono::steady_clock;
  secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  std::vector<secp256k1_xonly_pubkey> keys(events.size());
  for (std::size_t i = 0; i < events.size(); ++i)
    if (!secp256k1_xonly_pubkey_parse(ctx, &keys[i], events[i].pubkey.bytes().data()))
      return std::fprintf(stderr, "bad key\n"), 1;
  auto raw_verify = [&](std::size_t i) {
    secp256k1_xonly_pubkey key;
    return secp256k1_xonly_pubkey_parse(ctx, &key, events[i].pubkey.bytes().data()) == 1 &&
           secp256k1_schnorrsig_verify(ctx, events[i].sig.data(), events[i].id.data(), 32, &key) == 1;
  };
  auto parsed_verify = [&](std::size_t i) {
    return secp256k1_schnorrsig_verify(ctx, events[i].sig.data(), events[i].id.data(), 32, &keys[i]) == 1;
  };
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
  };
  const std::size_t warm = std::min<std::size_t>(events.size(), 2000);
  std::size_t valid = 0;
  for (std::size_t i = 0; i < warm; ++i) valid += raw_verify(i);
  valid = 0;
  const double cpu_start = cpu_now();
  auto start = Clock::now();
  for (std::size_t i = 0; i < events.size(); ++i) valid += raw_verify(i);
  const double raw_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double raw = events.size() / raw_seconds;
  const double busy = (cpu_now() - cpu_start) / raw_seconds;

  std::size_t parsed_valid = 0;
  for (std::size_t i = 0; i < warm; ++i) parsed_valid += parsed_verify(i);
  parsed_valid = 0;
  start = Clock::now();
  for (std::size_t i = 0; i < events.size(); ++i) parsed_valid += parsed_verify(i);
  const double parsed = events.size() / std::chrono::duration<double>(Clock::now() - start).count();

  for (std::size_t i = 0; i < warm; ++i) (void)relay::mirel_core::verify_event(events[i]);
  std::size_t ours = 0;
  start = Clock::now();
  for (const auto& e : events)
    if (relay::mirel_core::verify_event(e)) ++ours;
  const double checked = events.size() / std::chrono::duration<double>(Clock::now() - start).count();
  secp256k1_context_destroy(ctx);
  if (valid != events.size() || parsed_valid != events.size() || ours != events.size())
    return std::fprintf(stderr, "an event failed\n"), 1;
  std::printf("{\"raw\": %.0f, \"raw_parsed_keys\": %.0f, \"verify_event\": %.0f, \"cpu\": %.3f}\n", raw, parsed,
              checked, busy);
  return 0;
}
