// The asset table and the serving of main-window requests against the test page's table.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/encode/encode.hpp"
#include "desktop/assets/asset_table.hpp"
#include "desktop/assets/index_hash.hpp"

// Declared at global scope, because inside the namespace below it would name a different function
// and fail to link.
const desktop::assets::TableData& quellan_test_assets();

namespace desktop::assets {
namespace {

// A missing fixture reads as an empty string, which shows up as a failed comparison rather than an
// error here.
std::string fixture(const std::string& relative) {
  std::ifstream in(std::string(VRELL_SOURCE_DIR) + "/desktop/tests/fixtures/" + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds a source expression as a content security policy writes it, single quotes included, from
// the raw digest and not its hex form.
std::string hash_of(std::string_view text) {
  auto digest = base::encode::sha256(text);
  return "'sha256-" + base::encode::base64_encode(digest) + "'";
}

// Has no script-src of its own, so the one expected in the page test below must come from serving.
constexpr std::string_view kPolicy = "default-src 'self'; connect-src ipc:; style-src 'self' 'unsafe-inline'";

// Unknown paths fall back to the index page, while known files keep their type and get no policy.
// Lookup is case-sensitive, so "/FAVICON.ICO" gives the page; "%2D" is decoded to "-" before
// lookup, and the malformed "%ZZ" is no error but one more unknown path.
TEST(AssetServe, PathsResolveToKeysTypesAndPolicy) {
  EmbeddedAssets assets(quellan_test_assets());
  struct Case {
    std::string path, key, type;
    bool policy;
  } cases[] = {
      {"", "/index.html", "text/html", true},
      {"/", "/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},
      {"/settings/", "/index.html", "text/html", true},
      {"/assets/missing.js", "/index.html", "text/html", true},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon", false},
      {"/FAVICON.ICO", "/index.html", "text/html", true},
      {"/Assets/app-t3st.js", "/index.html", "text/html", true},
      {"/assets/app%2Dt3st.js", "/assets/app-t3st.js", "text/javascript", false},
      {"/assets/app-t3st.js", "/assets/app-t3st.js", "text/javascript", false},
      {"/assets/style-t3st.css", "/assets/style-t3st.css", "text/css", false},
      {"/assets/logo-t3st.svg", "/assets/logo-t3st.svg", "image/svg+xml", false},
      {"/index", "/index.html", "text/html", true},
      {"/manifest.json", "/index.html", "text/html", true},  // the extension table is never served
      {"/%E2%82%AC%ZZ", "/index.html", "text/html", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve(assets, c.path, kPolicy);
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
    EXPECT_EQ(served->csp.has_value(), c.policy);
  }
}

TEST(AssetServe, ServedBytesAreTheFilesAndPagesCarryTheirScriptHashes) {
  EmbeddedAssets assets(quellan_test_assets());
  auto page = serve(assets, "/", kPolicy);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->bytes, fixture("page/index.html"));
  const std::string inline_hash = hash_of("window.inlineRan = true;");
  const std::string script_hash = hash_of(fixture("page/assets/app-t3st.js"));
  // The order is part of the expectation: 'self', then the script file's hash, then the hash of
  // the page's inline script.
  EXPECT_EQ(*page->csp, std::string(kPolicy) + "; script-src 'self' " + script_hash + " " + inline_hash);
  auto script = serve(assets, "/assets/app-t3st.js", kPolicy);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->bytes, fixture("page/assets/app-t3st.js"));
}

TEST(AssetTable, HashesAreOnePerScriptFileThenThePagesOwn) {
  EmbeddedAssets assets(quellan_test_assets());
  // An icon has no inline scripts, so only the hash shared by the whole table comes back.
  auto global = assets.csp_hashes("/favicon.ico");
  ASSERT_EQ(global.size(), 1u);
  EXPECT_EQ(global[0].source, hash_of(fixture("page/assets/app-t3st.js")));
  auto page = assets.csp_hashes("/index.html");
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[1].source, hash_of("window.inlineRan = true;"));
  // 8 characters of prefix with the opening quote, 44 of base64 for the 32 digest bytes, and the
  // closing quote make 53.
  EXPECT_EQ(page[1].source.size(), 53u);
}

TEST(AssetTable, ExtensionFilesComePlainInExportOrder) {
  EmbeddedAssets assets(quellan_test_assets());
  auto files = assets.extension();
  const char* names[] = {"manifest.json", "background.js", "constants.js", "popup.html",
                         "popup.js",      "popup.css",     "README.md",    "chrome extension.md"};
  ASSERT_EQ(files.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(files[i].first, names[i]);
    EXPECT_EQ(files[i].second, fixture(std::string("extension/") + names[i]));
    // Extension files live apart from the served assets, which is why a request for
    // "/manifest.json" gets the index page.
    EXPECT_FALSE(assets.contains(names[i]));
  }
}

TEST(AssetTable, LookupAddsTheLeadingSlashAndACorruptStreamIsNotFound) {
  EmbeddedAssets assets(quellan_test_assets());
  EXPECT_EQ(assets.get("favicon.ico"), assets.get("/favicon.ico"));
  // The equality above would also hold for two failed lookups, so success is checked on its own.
  EXPECT_TRUE(assets.get("favicon.ico"));

  // A hand-made table of one entry whose bytes are not a brotli stream.
  static const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00};
  static const RawEntry entries[] = {{"/index.html", 11, junk, sizeof junk}};
  // -1 marks an empty slot; the other slot will hold index 0, the only entry.
  std::int32_t slots[2] = {-1, -1};
  // With two slots the mask is 1. The seed 7 must match the 7 given to the table below, or the
  // lookup could start at the wrong slot.
  slots[index_hash("/index.html", 7) & 1] = 0;
  TableData table{entries, 1, slots, 2, 7, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, 0};
  EmbeddedAssets broken(table);
  // The key is found without touching the bytes; only get() has to decompress them and fails.
  EXPECT_TRUE(broken.contains("/index.html"));
  EXPECT_FALSE(broken.get("/index.html"));
  auto served = serve(broken, "/settings", kPolicy);
  ASSERT_FALSE(served);
  // The fallback page is the broken entry, yet the error names the path that was asked for,
  // without its leading slash.
  EXPECT_EQ(served.error(), "asset not found: settings");
}

// New sources are appended after those already in script-src, and 'self' is added only where it is
// absent. With no hashes the policy comes back unchanged, without a script-src.
TEST(AssetPolicy, AnExistingScriptSourceKeepsItsSourcesAndGetsSelfOnce) {
  std::vector<HashEntry> hashes{{HashKind::Script, "'sha256-a'"}, {HashKind::Script, "'sha256-b'"}};
  EXPECT_EQ(complete_policy("default-src 'self'; script-src https://x", hashes),
            "default-src 'self'; script-src https://x 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(complete_policy("script-src 'self'", hashes), "script-src 'self' 'sha256-a' 'sha256-b'");
  EXPECT_EQ(complete_policy("default-src 'self'", {}), "default-src 'self'");
}

}  // namespace
}  // namespace desktop::assets
