/*
 * Answers requests for the embedded frontend out of a constant table. `serve` turns a request path
 * into a list of candidate keys, `EmbeddedAssets::get` finds each one through a seeded hash index
 * and decompresses the hit, and pages also get a policy string extended with the hashes stored for
 * them. The table is borrowed, so the views handed out by `iter`, `extension` and `csp_hashes`
 * live only as long as its data. Nothing is cached between calls.
 */
#include "desktop/assets/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "base/text/text.hpp"
#include "desktop/assets/index_hash.hpp"

namespace desktop::assets {

namespace {

// The whole input is offered at the first call and the loop only drains output, 16384 bytes at a
// time, so 40000 bytes come out as 16384, 16384 and 7232. A truncated stream ends the loop with
// NEEDS_MORE_INPUT, which the success check below turns into nothing.
std::optional<std::string> decompress(std::string_view data) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = data.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(data.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t buffer[16384];
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof buffer;
    std::uint8_t* next_out = buffer;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - available_out);
  }
  // Released before the result is checked, so the failing return does not have to do it.
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the stream count as corruption too.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

// Makes a single probe and follows no collision chain. That works only while the index gives each
// key a slot of its own, computed with the same hash and seed as here.
template <class Raw>
const Raw* lookup(std::string_view key, const Raw* items, std::size_t count, const std::int32_t* slots,
                  std::size_t slot_count, std::uint64_t seed) {
  // With zero slots the mask below would wrap to all ones and index past the array.
  if (count == 0 || slot_count == 0) return nullptr;
  // The mask replaces a modulo, which holds only for a power of two: with 8 slots the mask is 7
  // and a hash of 29 lands in slot 5.
  auto slot = index_hash(key, seed) & (slot_count - 1);
  auto at = slots[slot];
  if (at < 0) return nullptr;
  const Raw& item = items[at];
  // A key that is not in the table can still hash to an occupied slot, so the stored key has to be
  // compared.
  if (std::string_view(item.key, item.key_size) != key) return nullptr;
  return &item;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const RawEntry* EmbeddedAssets::find(std::string_view key) const {
  return lookup(key, table_->entries, table_->entry_count, table_->slots, table_->slot_count, table_->seed);
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
  std::string key;
  // Keys carry a leading slash: "index.html" is looked up as "/index.html", and an empty path as
  // "/".
  if (!path.starts_with('/')) key = "/";
  key += path;
  const RawEntry* entry = find(key);
  if (!entry) return std::nullopt;
  return decompress(std::string_view(reinterpret_cast<const char*>(entry->data), entry->data_size));
}

std::vector<std::pair<std::string_view, std::string_view>> EmbeddedAssets::iter() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::size_t i = 0; i < table_->entry_count; ++i) {
    const auto& e = table_->entries[i];
    out.emplace_back(std::string_view(e.key, e.key_size),
                     std::string_view(reinterpret_cast<const char*>(e.data), e.data_size));
  }
  return out;
}

std::vector<HashEntry> EmbeddedAssets::csp_hashes(std::string_view page_key) const {
  std::vector<HashEntry> out;
  for (std::size_t i = 0; i < table_->global_hash_count; ++i) {
    out.push_back({table_->global_hashes[i].kind, table_->global_hashes[i].source});
  }
  // Unlike `get`, this uses the key as given, so the caller must include the leading slash. An
  // unknown page gets just the global hashes.
  if (const RawPage* page = lookup(page_key, table_->pages, table_->page_count, table_->page_slots,
                                   table_->page_slot_count, table_->page_seed)) {
    for (std::size_t i = 0; i < page->hash_count; ++i) out.push_back({page->hashes[i].kind, page->hashes[i].source});
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> EmbeddedAssets::extension() const {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (std::size_t i = 0; i < table_->extension_count; ++i) {
    const auto& e = table_->extension[i];
    out.emplace_back(std::string_view(e.key, e.key_size),
                     std::string_view(reinterpret_cast<const char*>(e.data), e.data_size));
  }
  return out;
}

std::string percent_decode_path(std::string_view path) {
  std::string bytes;
  bytes.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Both digits must exist: "%41" gives 4 * 16 + 1 = 65, "A", while a cut-off "%4" or a
    // malformed "%zz" is copied literally. Decoding is one pass, so "%2541" ends as "%41".
    if (path[i] == '%' && i + 2 < path.size()) {
      int hi = hex_value(path[i + 1]);
      int lo = hex_value(path[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += path[i];
  }
  // Converted only once all bytes are collected, because one character may span several escapes,
  // as in "%C3%A9".
  return base::text::from_utf8_lossy(bytes);
}

std::string content_type_for(std::string_view key, std::string_view bytes) {
  // Content signatures come before the extension, so a PNG stored under another suffix is still
  // sent as a PNG.
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("wOF2") || bytes.starts_with("wOFF")) return "application/font-woff";
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "html") return "text/html";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  return "application/octet-stream";
}

// Splits the policy into directives, extends two of them and joins the result again. "default-src
// 'self'" with one script hash H becomes "default-src 'self'; script-src 'self' H".
std::string complete_policy(std::string_view policy, const std::vector<HashEntry>& hashes) {
  // Directive name → sources, in the order written.
  std::vector<std::pair<std::string, std::vector<std::string>>> directives;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    std::string_view item = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view() : policy.substr(semi + 1);
    std::vector<std::string> words;
    while (!item.empty()) {
      auto start = item.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      item.remove_prefix(start);
      auto end = item.find_first_of(" \t");
      words.emplace_back(item.substr(0, end));
      item = end == std::string_view::npos ? std::string_view() : item.substr(end);
    }
    // Drops the empty items left by a trailing or doubled semicolon.
    if (words.empty()) continue;
    std::string name = words.front();
    words.erase(words.begin());
    directives.emplace_back(std::move(name), std::move(words));
  }
  auto add = [&](std::string_view name, HashKind kind) {
    bool any = false;
    for (const auto& h : hashes) any = any || h.kind == kind;
    // Without a hash of this kind the directive stays as configured. For styles this matters:
    // browsers ignore 'unsafe-inline' once a hash is listed.
    if (!any) return;
    auto it = std::find_if(directives.begin(), directives.end(), [&](const auto& d) { return d.first == name; });
    if (it == directives.end()) {
      directives.emplace_back(std::string(name), std::vector<std::string>{});
      // Adding an element may move the vector's storage, so the iterator is taken anew.
      it = directives.end() - 1;
    }
    if (std::find(it->second.begin(), it->second.end(), "'self'") == it->second.end()) {
      it->second.push_back("'self'");
    }
    for (const auto& h : hashes) {
      if (h.kind == kind) it->second.emplace_back(h.source);
    }
  };
  add("script-src", HashKind::Script);
  add("style-src", HashKind::Style);
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& s : sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::expected<Served, std::string> serve(const EmbeddedAssets& assets, std::string_view request_path,
                                         std::string_view policy) {
  std::string_view raw = request_path;
  // "/docs/" becomes "docs" and is tried as "docs", "docs.html", "docs/index.html" and finally
  // "index.html". A bare "/" becomes empty and goes straight to the index page.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode_path(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const std::string candidates[] = {path, path + ".html", path + "/index.html", "index.html"};
  for (const auto& candidate : candidates) {
    auto bytes = assets.get(candidate);
    // A corrupt asset looks like a missing one here, so the search moves on to the next candidate.
    if (!bytes) continue;
    Served served;
    served.key = "/" + candidate;
    served.content_type = content_type_for(served.key, *bytes);
    // The hashes follow the key that was found, not the requested path, so a fallback answer
    // carries the policy of "/index.html".
    if (served.key.ends_with(".html")) served.csp = complete_policy(policy, assets.csp_hashes(served.key));
    // Moved last, since the content type is read from these bytes.
    served.bytes = std::move(*bytes);
    return served;
  }
  return std::unexpected("asset not found: " + path);
}

}  // namespace desktop::assets
