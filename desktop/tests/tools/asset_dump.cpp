// Prints the test asset table as JSON (compressed bytes in base64) for checks against other tools.
#include <iostream>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "desktop/assets/asset_table.hpp"

// Joins three views of one EmbeddedAssets object, the entries, the script hashes and the extension
// files, into a single JSON line, so another tool can compare the table without linking it.
const desktop::assets::TableData& quellan_test_assets();

int main() {
  using base::json::Array;
  using base::json::Object;
  desktop::assets::EmbeddedAssets assets(quellan_test_assets());
  Array entries;
  for (const auto& [key, data] : assets.iter()) {
    entries.emplace_back(Object{{"key", key}, {"brotli", base::encode::base64_encode(base::encode::as_bytes(data))}});
  }
  Array global;
  // This path is meant to match no page, so what comes back is the list shared by all pages.
  for (const auto& h : assets.csp_hashes("/no-such-page")) global.emplace_back(h.source);
  Array page;
  auto all = assets.csp_hashes("/index.html");
  // Relies on csp_hashes listing the shared hashes first: with 3 shared and 5 in all, indexes 3
  // and 4 belong to the page.
  for (std::size_t i = global.size(); i < all.size(); ++i) page.emplace_back(all[i].source);
  Array extension;
  for (const auto& [key, data] : assets.extension()) {
    extension.emplace_back(Object{{"key", key}, {"plain", base::encode::base64_encode(base::encode::as_bytes(data))}});
  }
  std::cout << base::json::write_compact(Object{{"entries", std::move(entries)},
                                                {"global", std::move(global)},
                                                {"pages", Object{{"/index.html", std::move(page)}}},
                                                {"extension", std::move(extension)}})
            << "\n";
}
