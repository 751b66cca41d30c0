#pragma once
// The embedded asset table: lookup of the frontend's files by path (decompressed on every
// lookup), the script hashes of the content-security policy, the extension's plain files, and
// the serving algorithm the window shell applies to each request of the main window.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/assets/table_data.hpp"

namespace desktop::assets {

struct HashEntry {
  HashKind kind;
  std::string_view source;
};

class EmbeddedAssets {
 public:
  explicit EmbeddedAssets(const TableData& table) : table_(&table) {}

  // Set-up step, called once when the application is built; there is nothing to prepare.
  void setup() const {}
  // Path → decompressed bytes; a missing key and a corrupt stream both give nothing. A path
  // without a leading "/" gets one.
  std::optional<std::string> get(std::string_view path) const;
  // Every (key, compressed bytes) pair, borrowed.
  std::vector<std::pair<std::string_view, std::string_view>> iter() const;
  // The global script hashes followed by the page's own.
  std::vector<HashEntry> csp_hashes(std::string_view page_key) const;
  // The extension's files in export order, plain.
  std::vector<std::pair<std::string_view, std::string_view>> extension() const;

  bool contains(std::string_view key) const { return find(key) != nullptr; }

 private:
  const RawEntry* find(std::string_view key) const;
  const TableData* table_;
};

struct Served {
  std::string key;
  std::string bytes;
  std::string content_type;
  std::optional<std::string> csp;  // set for pages
};

// Serves one request path of the main window: the candidate order, the single-page fallback, the
// content type and, for pages, the policy completed with the page's script hashes. Fails with
// "asset not found: {path}" only when not even "/index.html" is in the table.
std::expected<Served, std::string> serve(const EmbeddedAssets& assets, std::string_view request_path,
                                         std::string_view policy);

// The configured policy with `script-src 'self'` and the given hashes added (an existing
// script-src keeps its sources; 'self' is added when missing).
std::string complete_policy(std::string_view policy, const std::vector<HashEntry>& hashes);

// Percent-decodes a path; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode_path(std::string_view path);

std::string content_type_for(std::string_view key, std::string_view bytes);

}  // namespace desktop::assets
