#pragma once
// The raw form of a generated asset table: plain aggregates the generator writes as constants
// over bytes the assembler brings in, so no file of the frontend is ever an array literal.

#include <cstddef>
#include <cstdint>

namespace desktop::assets {

enum class HashKind : std::uint8_t { Script, Style };

struct RawEntry {
  const char* key;
  std::size_t key_size;
  const unsigned char* data;
  std::size_t data_size;
};

struct RawHash {
  HashKind kind;
  const char* source;  // 'sha256-…'
};

struct RawPage {
  const char* key;
  std::size_t key_size;
  const RawHash* hashes;
  std::size_t hash_count;
};

struct TableData {
  const RawEntry* entries;
  std::size_t entry_count;
  const std::int32_t* slots;  // entry index per slot, -1 when empty; a power of two in size
  std::size_t slot_count;
  std::uint64_t seed;
  const RawHash* global_hashes;
  std::size_t global_hash_count;
  const RawPage* pages;
  std::size_t page_count;
  const std::int32_t* page_slots;
  std::size_t page_slot_count;
  std::uint64_t page_seed;
  const RawEntry* extension;  // plain bytes, in export order
  std::size_t extension_count;
};

}  // namespace desktop::assets
