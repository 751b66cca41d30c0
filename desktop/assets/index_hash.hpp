#pragma once
// The hash of the exact-match key index, shared by the table generator and the lookup so both
// place a key in the same slot.

#include <cstdint>
#include <string_view>

namespace desktop::assets {

// FNV-1a over the key bytes, started from a seed the generator picks so that no two keys of a
// table share a slot.
inline std::uint64_t index_hash(std::string_view key, std::uint64_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ (seed * 0x9e3779b97f4a7c15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  return h;
}

}  // namespace desktop::assets
