// Build tool: turns the frontend's output directory (and the extension's files) into an asset
// table. Each file is brotli-compressed by itself; the compressed bytes go into one blob that the
// assembler includes with `.incbin`, and a small C++ file describes the entries, the exact-match
// indexes and the script hashes of the content-security policy.
//
//   asset_table_gen --frontend DIR --extension DIR --extension-files a,b,... --symbol NAME --out PREFIX
//
// writes PREFIX.bin, PREFIX.S and PREFIX.cpp.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/assets/index_hash.hpp"

namespace fs = std::filesystem;

namespace {

// Never returns, so callers use their results without a further check. Outputs are written only at
// the end of main, so a failure while reading or compressing leaves the earlier ones untouched.
[[noreturn]] void fail(const std::string& message) {
  std::cerr << "asset_table_gen: " << message << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes exact; the hashes and the recorded sizes depend on that.
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const fs::path& path, const std::string& content) {
  std::error_code ec;
  // With the error_code overload a failed lookup counts as "not there" instead of throwing, and
  // the open below then reports the problem.
  if (fs::exists(path, ec)) {
    if (read_file(path) == content) return;  // keeps the timestamp, so nothing rebuilds
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot write " + path.string());
  out << content;
  if (!out) fail("cannot write " + path.string());
}

std::string compress(const std::string& bytes) {
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  // Brotli returns 0 when the bound does not fit in size_t; the input size plus some slack is
  // tried instead.
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  // size goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // resize afterwards.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    fail("brotli compression failed");
  }
  out.resize(size);
  return out;
}

// 'sha256-<standard base64 with padding>'
std::string hash_source(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // A 32-byte digest encodes to 44 characters and EVP_EncodeBlock adds a terminating NUL, so 45 of
  // the 64 bytes are used. The returned length leaves out the NUL.
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// Folds ASCII letters only, independent of the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text is folded, so word must be given in lower case. A word that would run past the end
// of the text is no match.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (at + word.size() > text.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

// The texts of the inline script elements of a page: <script> tags without a src attribute,
// their raw text up to the closing tag. Comments are skipped so a commented-out tag is not taken.
std::vector<std::string> inline_scripts(std::string_view html) {
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      auto end = html.find("-->", i + 4);
      // An unclosed comment swallows the rest of the page, so no later tag counts.
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    if (html[i] == '<' && starts_with_ci(html, i + 1, "script")) {
      // The character after the seven of "<script" must end the tag name; otherwise an element
      // such as <scripts> would be taken for a script.
      char after = i + 7 < html.size() ? html[i + 7] : '\0';
      if (after == '>' || after == ' ' || after == '\t' || after == '\n' || after == '\r' || after == '/' ||
          after == '\f') {
        auto tag_end = html.find('>', i);
        if (tag_end == std::string_view::npos) break;
        std::string tag;
        // The copy is lower-cased so that SRC is found too. It stops before the '>', and the
        // attribute walk starts at 7, just behind the tag name.
        for (char c : html.substr(i, tag_end - i)) tag += lower(c);
        bool has_src = false;
        auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
        // Walks name by name and steps over values, so only a real attribute counts: in <script
        // data-x="a src=b"> the name is data-x and the quoted src is skipped.
        for (std::size_t q = 7; q < tag.size();) {
          while (q < tag.size() && (space(tag[q]) || tag[q] == '/')) ++q;
          std::size_t name_start = q;
          while (q < tag.size() && !space(tag[q]) && tag[q] != '=' && tag[q] != '/') ++q;
          // Compares the whole name, so data-src does not match.
          if (tag.compare(name_start, q - name_start, "src") == 0) has_src = true;
          while (q < tag.size() && space(tag[q])) ++q;
          if (q < tag.size() && tag[q] == '=') {
            ++q;
            while (q < tag.size() && space(tag[q])) ++q;
            if (q < tag.size() && (tag[q] == '"' || tag[q] == '\'')) {
              char quote = tag[q];
              auto end_quote = tag.find(quote, q + 1);
              // A quote that is never closed ends the walk at the end of the tag.
              q = end_quote == std::string::npos ? tag.size() : end_quote + 1;
            } else {
              while (q < tag.size() && !space(tag[q])) ++q;
            }
          }
        }
        std::size_t close = tag_end + 1;
        std::size_t search = close;
        while (true) {
          // Other "</" sequences, such as "</div>" inside a script's string, are part of the text
          // and are passed over.
          search = html.find("</", search);
          if (search == std::string_view::npos) fail("unterminated script element");
          if (starts_with_ci(html, search + 2, "script")) break;
          search += 2;
        }
        // A script with src has no inline text to allow, but its content is still skipped below.
        if (!has_src) {
          std::string text(html.substr(close, search - close));
          if (!text.empty()) scripts.push_back(std::move(text));
        }
        // Resumes inside the closing tag, so "<!--" or "<script" within the script's own text is
        // never read as markup.
        i = search + 2;
        continue;
      }
    }
    ++i;
  }
  return scripts;
}

// An open hash table without collisions: each slot holds a key's position in the list it was built
// from, or -1 when empty. The slot count is a power of two, and the seed is the one that gave each
// key its own slot.
struct Index {
  std::vector<std::int32_t> slots;
  std::uint64_t seed = 0;
};

// Searches for a seed that sends every key to a different slot, so a lookup needs just one probe
// and one comparison. The keys must be distinct, because two equal keys would collide under every
// seed and the search would not end. No keys give one empty slot and seed 0.
Index build_index(const std::vector<std::string>& keys) {
  // At least twice as many slots as keys: 3 keys give 8 slots, and the mask size - 1 is then 7.
  std::size_t size = 1;
  while (size < keys.size() * 2) size <<= 1;
  for (std::uint64_t seed = 0;; ++seed) {
    // After seeds 0 to 100000 have failed, the table doubles and the search starts again at seed 0
    // in this same pass.
    if (seed > 100000) {
      size <<= 1;
      seed = 0;
    }
    std::vector<std::int32_t> slots(size, -1);
    bool ok = true;
    for (std::size_t k = 0; k < keys.size() && ok; ++k) {
      auto slot = desktop::assets::index_hash(keys[k], seed) & (size - 1);
      if (slots[slot] != -1) ok = false;
      else slots[slot] = static_cast<std::int32_t>(k);
    }
    if (ok) return {std::move(slots), seed};
  }
}

std::string c_string(std::string_view s) {
  std::string out = "\"";
  // The unsigned type keeps bytes from 0x80 up positive, so 0xC3 becomes \303.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      // Always three octal digits, the most an octal escape may take, so a digit that follows
      // stays separate: a newline and then 1 gives \0121, read as \012 and 1.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

std::string slots_text(const std::vector<std::int32_t>& slots) {
  std::string out;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    out += std::to_string(slots[i]);
    // The comma after the last number is allowed in a braced initializer.
    out += (i + 1) % 16 == 0 ? ",\n" : ", ";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> frontend, extension, out;
  std::string symbol, extension_list;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--frontend") frontend = argv[i + 1];
    else if (flag == "--extension") extension = argv[i + 1];
    else if (flag == "--extension-files") extension_list = argv[i + 1];
    else if (flag == "--symbol") symbol = argv[i + 1];
    else if (flag == "--out") out = argv[i + 1];
    else fail("unknown option " + std::string(flag));
  }
  if (!frontend || !out || symbol.empty()) fail("--frontend, --symbol and --out are required");

  // Keys in byte order, so the output is the same on every machine.
  std::map<std::string, fs::path> files;
  for (const auto& item : fs::recursive_directory_iterator(*frontend)) {
    if (!item.is_regular_file()) continue;
    // Keys are absolute in form with forward slashes: js/app.js under the frontend directory
    // becomes /js/app.js.
    std::string key = "/" + fs::relative(item.path(), *frontend).generic_string();
    files.emplace(std::move(key), item.path());
  }

  std::string blob;
  struct Placed {
    std::string key;
    std::size_t offset, size;
  };
  std::vector<Placed> entries;
  std::vector<std::string> global_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const auto& [key, path] : files) {
    std::string bytes = read_file(path);
    // Hashes are taken from the uncompressed bytes, since the browser hashes the script text it
    // runs.
    if (key.ends_with(".js")) global_hashes.push_back(hash_source(bytes));
    if (key.ends_with(".html")) {
      // A page gets its map entry only with its first inline script, so pages without any are
      // absent and no hash array below is empty.
      for (const auto& script : inline_scripts(bytes)) page_hashes[key].push_back(hash_source(script));
    }
    std::string packed = compress(bytes);
    // The offset must be taken before the bytes are appended: files that pack to 100 and 40 bytes
    // sit at 0 and 100, and the next starts at 140.
    entries.push_back({key, blob.size(), packed.size()});
    blob += packed;
  }
  std::vector<Placed> ext_entries;
  if (extension) {
    std::string_view list = extension_list;
    while (!list.empty()) {
      auto comma = list.find(',');
      // Without a comma the count is npos, which takes the whole rest as the last name.
      std::string name(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      std::string bytes = read_file(*extension / name);
      // Extension files follow the compressed ones in the same blob but are stored as they are, so
      // this size is the plain size.
      ext_entries.push_back({name, blob.size(), bytes.size()});
      blob += bytes;
    }
  }

  std::vector<std::string> keys;
  for (const auto& e : entries) keys.push_back(e.key);
  // Slots hold positions in this list, so kEntries must be written in the order of entries. The
  // page index depends on the map's order in the same way.
  Index index = build_index(keys);
  std::vector<std::string> page_keys;
  for (const auto& [key, _] : page_hashes) page_keys.push_back(key);
  Index page_index = build_index(page_keys);

  fs::path bin = *out;
  // Appends to the name instead of replacing an extension, so a prefix with a dot in it stays
  // whole.
  bin += ".bin";
  fs::path asm_file = *out;
  asm_file += ".S";
  fs::path cpp = *out;
  cpp += ".cpp";
  write_if_changed(bin, blob);

  std::string s;
  s += "// Generated by asset_table_gen: the compressed asset bytes.\n";
  s += "  .section .rodata." + symbol + ",\"a\"\n  .balign 16\n  .globl " + symbol + "_blob\n";
  s += "  .type " + symbol + "_blob, @object\n" + symbol + "_blob:\n";
  // The absolute path lets the assembler run from any directory. The closing zero byte lies
  // outside every recorded size.
  s += "  .incbin \"" + fs::absolute(bin).string() + "\"\n  .byte 0\n";
  // Marks the object as not needing an executable stack; without this note the linker may assume
  // that it does.
  s += "  .section .note.GNU-stack,\"\",@progbits\n";
  write_if_changed(asm_file, s);

  std::string c;
  c += "// Generated by asset_table_gen: the asset table over the assembled blob.\n";
  c += "#include \"desktop/assets/table_data.hpp\"\n\n";
  // C linkage keeps the name unmangled, so it matches the label in the assembly file.
  c += "extern \"C\" const unsigned char " + symbol + "_blob[];\n\nnamespace {\n";
  c += "using namespace desktop::assets;\n";
  c += "const RawEntry kEntries[] = {\n";
  for (const auto& e : entries) {
    c += "  {" + c_string(e.key) + ", " + std::to_string(e.key.size()) + ", " + symbol + "_blob + " +
         std::to_string(e.offset) + ", " + std::to_string(e.size) + "},\n";
  }
  c += "};\nconst std::int32_t kSlots[] = {\n" + slots_text(index.slots) + "};\n";
  c += "const RawHash kGlobal[] = {\n";
  for (const auto& h : global_hashes) c += "  {HashKind::Script, " + c_string(h) + "},\n";
  // C++ has no zero-length arrays, so an empty list gets one filler row. The count passed to the
  // table comes from the vector and stays 0.
  if (global_hashes.empty()) c += "  {HashKind::Script, nullptr},\n";
  c += "};\n";
  std::size_t p = 0;
  for (const auto& [key, hashes] : page_hashes) {
    c += "const RawHash kPage" + std::to_string(p++) + "[] = {\n";
    for (const auto& h : hashes) c += "  {HashKind::Script, " + c_string(h) + "},\n";
    c += "};\n";
  }
  c += "const RawPage kPages[] = {\n";
  // Restarts the numbering: both loops walk the same map, so kPage0 here is the array written for
  // the first page above.
  p = 0;
  for (const auto& [key, hashes] : page_hashes) {
    c += "  {" + c_string(key) + ", " + std::to_string(key.size()) + ", kPage" + std::to_string(p++) + ", " +
         std::to_string(hashes.size()) + "},\n";
  }
  if (page_hashes.empty()) c += "  {\"\", 0, nullptr, 0},\n";
  c += "};\nconst std::int32_t kPageSlots[] = {\n" + slots_text(page_index.slots) + "};\n";
  c += "const RawEntry kExtension[] = {\n";
  for (const auto& e : ext_entries) {
    c += "  {" + c_string(e.key) + ", " + std::to_string(e.key.size()) + ", " + symbol + "_blob + " +
         std::to_string(e.offset) + ", " + std::to_string(e.size) + "},\n";
  }
  if (ext_entries.empty()) c += "  {\"\", 0, nullptr, 0},\n";
  c += "};\n}  // namespace\n\n";
  c += "const desktop::assets::TableData& " + symbol + "() {\n";
  // Sizes and seeds are written as numbers because the table sees only pointers. Each seed belongs
  // to its slot array and is of no use with another.
  c += "  static const desktop::assets::TableData table{kEntries, " + std::to_string(entries.size()) +
       ", kSlots, " + std::to_string(index.slots.size()) + ", " + std::to_string(index.seed) + "ull, kGlobal, " +
       std::to_string(global_hashes.size()) + ", kPages, " + std::to_string(page_hashes.size()) + ", kPageSlots, " +
       std::to_string(page_index.slots.size()) + ", " + std::to_string(page_index.seed) + "ull, kExtension, " +
       std::to_string(ext_entries.size()) + "};\n  return table;\n}\n";
  write_if_changed(cpp, c);
  return 0;
}
