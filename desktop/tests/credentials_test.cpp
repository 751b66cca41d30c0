// The credential home (seed and one-time import), the sign-in summary, the product base, the copy
// into OpenCode's store and the extension export, at function level in temporary homes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "base/json/json.hpp"
#include "desktop/account/account.hpp"
#include "desktop/credentials/credentials.hpp"

// The first table holds the test page's assets, the second those built into the program; both are
// declared at global scope to match their definitions.
const desktop::assets::TableData& quellan_test_assets();
const desktop::assets::TableData& quellan_main_assets();

namespace desktop::credentials {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

// Gives an empty string for a missing file, so where absence matters the tests ask fs::exists as
// well.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
// Only the nine permission bits are kept. A file that cannot be examined gives 0, which fails a
// comparison with 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A fresh HOME and XDG_DATA_HOME for each test; the environment is restored after.
class Home : public ::testing::Test {
 protected:
  Home() {
    // mkdtemp replaces the six X characters in place, so it needs the string's own writable
    // buffer.
    std::string tmpl = (fs::temp_directory_path() / "quellan-cred.XXXXXX").string();
    root = fs::path(::mkdtemp(tmpl.data()));
    home = root / "home";
    data = root / "data";
    // The data directory is deliberately not created: some tests check whether the code under test
    // makes anything in it.
    fs::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    // Values from the developer's own shell would otherwise take part in the lookups and change
    // the results.
    for (const char* name : {"VRELL_HOME", "VRELL_API_KEY", "VRELL_AGENTS_API_KEY", "VRELL_API_BASE",
                             "VRELL_AGENTS_API_BASE", "QUELLAN_DESKTOP_LOGIN_PAGE"})
      ::unsetenv(name);
  }
  // Removing the root takes both directories along; symbolic links inside are deleted, not
  // followed.
  ~Home() override { fs::remove_all(root); }
  fs::path root, home, data;
};

// The value of VRELL_HOME is trimmed before use, and one of spaces alone counts as unset. Only in
// that second case does the call fall back to the data directory and copy the legacy key.
TEST_F(Home, VrellHomeWinsWhenNotBlankAndNothingIsImported) {
  write(home / ".quellan/config", "VRELL_API_KEY=legacy\n");
  ::setenv("VRELL_HOME", "  /somewhere/else  ", 1);
  EXPECT_EQ(credential_home("com.example.app").value(), fs::path("/somewhere/else"));
  // The absent directory shows that an explicit home skips the import altogether, not just its
  // result.
  EXPECT_FALSE(fs::exists(data / "com.example.app"));
  ::setenv("VRELL_HOME", "   ", 1);
  EXPECT_EQ(credential_home("com.example.app").value(), data / "com.example.app");
  EXPECT_EQ(read(data / "com.example.app/config"), "VRELL_API_KEY=legacy\n");
}

// An imported base loses its trailing slash and gains "/agents", while the production base is
// dropped because it is the default anyway. The key in agent-key.json counts when the legacy
// config has none. A config that already exists stops the import, even if it holds no key.
TEST_F(Home, ImportTable) {
  struct Case {
    const char* name;
    std::string legacy_config;
    std::optional<std::string> agent_key;
    std::optional<std::string> existing;  // the desktop's own config before the call
    std::optional<std::string> expected;  // its config after
  } cases[] = {
      {"key and custom base", "VRELL_API_KEY=k1\nVRELL_API_BASE=https://backend.example/\n", std::nullopt, std::nullopt,
       "VRELL_API_KEY=k1\nVRELL_API_BASE=https://backend.example/agents\n"},
      {"base only", "VRELL_API_BASE=https://backend.example\n", std::nullopt, std::nullopt,
       "VRELL_API_BASE=https://backend.example/agents\n"},
      {"production base is not stored", "VRELL_API_KEY=k2\nVRELL_API_BASE=https://api.quellan.com\n", std::nullopt,
       std::nullopt, "VRELL_API_KEY=k2\n"},
      {"key from agent-key.json", "# nothing\n", R"({"key":"agent-k"})", std::nullopt, "VRELL_API_KEY=agent-k\n"},
      {"own config exists", "VRELL_API_KEY=k3\n", std::nullopt, "VRELL_API_BASE=https://mine.example/agents\n",
       "VRELL_API_BASE=https://mine.example/agents\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are cleared, since a config left by the previous row would block the import in
    // this one.
    fs::remove_all(home / ".quellan");
    fs::remove_all(data);
    write(home / ".quellan/config", c.legacy_config);
    if (c.agent_key) write(home / ".quellan/agent-key.json", *c.agent_key);
    if (c.existing) write(data / "com.example.app/config", *c.existing);
    auto dir = credential_home("com.example.app");
    ASSERT_TRUE(dir);
    // A missing config becomes nullopt, which keeps it apart from a config that exists but is
    // empty.
    EXPECT_EQ(fs::exists(*dir / "config") ? std::optional<std::string>(read(*dir / "config")) : std::nullopt, c.expected);
  }
  // No legacy config: nothing is created.
  fs::remove_all(home / ".quellan");
  fs::remove_all(data);
  // The path is still returned, so callers get a home even when there was nothing to import.
  EXPECT_EQ(credential_home("com.example.app").value(), data / "com.example.app");
  EXPECT_FALSE(fs::exists(data / "com.example.app/config"));
}

// The ".dev" ending of the identifier selects the development behaviour. The legacy key written
// here must not appear in the result.
TEST_F(Home, DevelopmentBuildSeedsItsBaseOnceAndNeverImports) {
  write(home / ".quellan/config", "VRELL_API_KEY=legacy\n");
  auto dir = credential_home("com.example.app.dev");
  ASSERT_TRUE(dir);
  EXPECT_EQ(read(*dir / "config"), "VRELL_API_BASE=https://api.dev.quellan.com/agents\n");
  // The file will later hold an API key, so only its owner may read it from the start.
  EXPECT_EQ(mode_of(*dir / "config"), 0600u);
  // Stands for a user's edit; the second call must find the file and leave it alone.
  write(*dir / "config", "VRELL_API_BASE=https://changed.example/agents\n");
  ASSERT_TRUE(credential_home("com.example.app.dev"));
  EXPECT_EQ(read(*dir / "config"), "VRELL_API_BASE=https://changed.example/agents\n");
}

// Keys in the environment are ignored, but a base address there is honoured and completed with
// "/agents". Only a key stored in the credential directory makes the status signed in.
TEST_F(Home, AuthStatusNeverUsesAnExportedKey) {
  fs::path dir = root / "cred";
  fs::create_directories(dir);
  ::setenv("VRELL_API_KEY", "exported", 1);
  ::setenv("VRELL_AGENTS_API_KEY", "exported", 1);
  EXPECT_EQ(base::json::write_compact(to_value(auth_status(dir))), R"({"signed_in":false,"api_base":"https://api.quellan.com/agents"})");
  // The exported keys are already filtered out of the environment that the config lookup sees.
  EXPECT_FALSE(config_environment().contains("VRELL_API_KEY"));
  EXPECT_FALSE(config_environment().contains("VRELL_AGENTS_API_KEY"));
  ::setenv("VRELL_API_BASE", "https://b.example", 1);
  write(dir / "config", "VRELL_API_KEY=stored\n");
  EXPECT_EQ(base::json::write_compact(to_value(auth_status(dir))), R"({"signed_in":true,"api_base":"https://b.example/agents"})");
  // A base that is not a web address yields an empty one instead of the default. The exported base
  // is cleared before the check, so that the value in the file is the one judged.
  write(dir / "config", "VRELL_API_BASE=ftp://x\n");
  ::unsetenv("VRELL_API_BASE");
  EXPECT_EQ(base::json::write_compact(to_value(auth_status(dir))), R"({"signed_in":false,"api_base":""})");
  // Without a credential home the answer is signed out, not an error.
  EXPECT_EQ(to_value(auth_status(std::nullopt)).find("signed_in")->as_bool(), false);
}

// Only a whole final "agents" segment is removed: "/x/agents" becomes "/x", but "/agentsx" stays.
// A trailing slash after the segment does not matter, and a query string is kept.
TEST(ProductBase, StripsTheAgentsSuffix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h.example/agents", "https://h.example/"},        {"https://h.example/agents/", "https://h.example/"},
      {"https://h.example/x/agents", "https://h.example/x"},     {"https://h.example/api", "https://h.example/api"},
      {"http://127.0.0.1:8080/agents?q=1", "http://127.0.0.1:8080/?q=1"},
      {"https://h.example/agentsx", "https://h.example/agentsx"}, {"https://h.example/", "https://h.example/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(product_base_from_agents_base(*base::url::Url::parse(c.in)).href(), c.out) << c.in;
  }
}

// The blocking and the async client are built from the same settings, so each option is checked on
// both; a difference would send some calls around the proxy.
TEST(HttpClient, ProxyAndItsExceptionsReachBothClients) {
  network::Settings s{network::ProxyMode::Custom, "http://proxy.example:3128", "a.example,b.example"};
  auto clients = http_client(s);
  ASSERT_TRUE(clients);
  for (const auto* c : {clients->blocking.get(), clients->async.get()}) {
    EXPECT_EQ(c->options().proxy->address(), "proxy.example:3128");
    EXPECT_EQ(c->options().proxy_exceptions, "a.example,b.example");
    EXPECT_EQ(c->options().timeout, std::chrono::seconds(30));
    // With no redirects allowed, a redirecting answer reaches the caller instead of being
    // followed.
    EXPECT_EQ(c->options().max_redirects, 0);
  }
  s.proxy_url = "proxy.example:3128";  // no scheme: read as http://
  EXPECT_EQ(http_client(s)->blocking->options().proxy->address(), "proxy.example:3128");
  // An unsupported proxy scheme must fail the whole construction; falling back to a direct
  // connection would bypass the user's proxy unnoticed.
  s.proxy_url = "socks5://p:1";
  EXPECT_FALSE(http_client(s));
  // Default settings carry no proxy, and the client then has none set.
  EXPECT_FALSE(http_client(network::Settings{})->blocking->options().proxy);
}

// The host alone decides: letter case, a numeric port and a missing scheme make no difference. A
// port that is not a number, or a user name before the host, makes the address count as production
// even though the host text looks like development.
TEST(OpencodeProvider, DevelopmentHostsTable) {
  struct Case {
    const char* base;
    const char* id;
  } cases[] = {
      {"https://api.dev.quellan.com/agents", "quellan-dev"},  {"https://agents.dev.quellan.com:8443/x", "quellan-dev"},
      {"HTTPS://API.DEV.QUELLAN.COM/agents", "quellan-dev"},  {"api.staging.vrell.app/agents", "quellan-dev"},
      {"https://api.dev.vrell.app", "quellan-dev"},            {"https://api.quellan.com/agents", "quellan"},
      {"https://api.dev.quellan.com:x/agents", "quellan"},     {"https://user@api.dev.quellan.com/", "quellan"},
      {"http://127.0.0.1:9/agents", "quellan"},
  };
  for (const auto& c : cases) EXPECT_EQ(opencode_provider_id(c.base), c.id) << c.base;
}

// JSON.stringify(JSON.parse(text), null, 2) + "\n" from Node.
std::string node_pretty(const std::string& text) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // file. Passing the text in a file also avoids quoting JSON for the shell.
  fs::path tmp = fs::temp_directory_path() / ("quellan-node-" + std::to_string(::getpid()) + ".json");
  write(tmp, text);
  // With -e there is no script path in the argument list, so the file name is argv[1], not
  // argv[2].
  std::string command = std::string(VRELL_NODE) +
                        " -e \"process.stdout.write(JSON.stringify(JSON.parse(require('fs').readFileSync(process.argv[1],"
                        "'utf8')),null,2)+'\\n')\" " + tmp.string();
  // pclose as the deleter closes the pipe and waits for Node when the function returns.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  // The read loop ends only when Node closes its output, and by then it has read the file.
  fs::remove(tmp);
  return out;
}

// The directory must exist, as the iterator throws otherwise. The order of the result is
// unspecified, which is fine for tests that expect one backup or none.
std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("auth.json.bak-")) out.push_back(e.path());
  return out;
}

// The store belongs to another program, so a sync may change only its own provider entry. Contents
// it cannot use are moved to a backup before a new store is written.
TEST_F(Home, SyncKeepsOtherProvidersAndBacksUpWhatItCannotRead) {
  const fs::path store = data / "opencode/auth.json";
  write(store, R"({"other":{"type":"oauth","refresh":"r","n":[1,2,{"x":null}]},"quellan":{"type":"api","key":"old"}})");
  // The old key is replaced where it stood, so "other" stays first and its nested values survive,
  // null included.
  ASSERT_TRUE(sync_api_key("https://api.quellan.com/agents", "sk-1"));
  const std::string text = read(store);
  EXPECT_EQ(text, "{\n  \"other\": {\n    \"type\": \"oauth\",\n    \"refresh\": \"r\",\n    \"n\": [\n      1,\n      2,\n"
                  "      {\n        \"x\": null\n      }\n    ]\n  },\n  \"quellan\": {\n    \"type\": \"api\",\n"
                  "    \"key\": \"sk-1\"\n  }\n}\n");
  // Passing the result through Node changes nothing, so the layout is the one JavaScript's own
  // two-space formatting gives.
  EXPECT_EQ(text, node_pretty(text));
  EXPECT_EQ(mode_of(store), 0600u);
  // A development host goes under its own id, so the production key "sk-1" stays beside the new
  // one.
  ASSERT_TRUE(sync_api_key("https://agents.dev.quellan.com:443/", "sk-2"));
  EXPECT_EQ(base::json::write_compact(*base::json::parse(read(store))),
            R"({"other":{"type":"oauth","refresh":"r","n":[1,2,{"x":null}]},"quellan":{"type":"api","key":"sk-1"},)"
            R"("quellan-dev":{"type":"api","key":"sk-2"}})");
  EXPECT_TRUE(backups(store.parent_path()).empty());

  // The first and last texts are valid JSON but not objects, so they have no place for providers
  // and are treated like broken ones. An empty file counts as unreadable too.
  for (const char* unreadable : {"[1,2]", "", "{broken", "\"text\""}) {
    SCOPED_TRACE(unreadable);
    // Clearing the earlier backups keeps the count at one per row. It also frees the name, which
    // changes only once a second.
    for (const auto& b : backups(store.parent_path())) fs::remove(b);
    write(store, unreadable);
    ASSERT_TRUE(sync_api_key("https://api.quellan.com/agents", "sk-3"));
    EXPECT_EQ(read(store), "{\n  \"quellan\": {\n    \"type\": \"api\",\n    \"key\": \"sk-3\"\n  }\n}\n");
    auto saved = backups(store.parent_path());
    ASSERT_EQ(saved.size(), 1u);
    // The backup must hold the original bytes, as it is the user's only copy.
    EXPECT_EQ(read(saved[0]), unreadable);
  }
}

TEST_F(Home, SyncLeavesAnUnreadableStoreAloneWhenItsBackupFails) {
  const fs::path store = data / "opencode/auth.json";
  write(store, "[\"keep me\"]");
  // Every backup name of the next minute is a non-empty directory, so the rename fails.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Writing "x" creates the backup name as its parent directory. Sixty names are taken because the
  // sync may run some seconds after the clock was read.
  for (auto s = now; s < now + 60; ++s) write(fs::path(store.string() + ".bak-" + std::to_string(s)) / "x", "");
  auto synced = sync_api_key("https://api.quellan.com/agents", "sk");
  ASSERT_FALSE(synced);
  // Only the start of the message is compared; the reason that follows comes from the failed
  // rename.
  EXPECT_TRUE(synced.error().starts_with("refusing to replace unreadable opencode auth store " + store.string() +
                                         " without a backup: "))
      << synced.error();
  EXPECT_EQ(read(store), "[\"keep me\"]");
}

// The variables are tried in turn, and blank ones count as unset: XDG_DATA_HOME first, then
// ".local/share" under HOME, and an error when neither is usable.
TEST_F(Home, SyncFindsTheStoreFromXdgDataHomeOrHome) {
  EXPECT_EQ(opencode_store_path().value(), data / "opencode/auth.json");
  ::setenv("XDG_DATA_HOME", "   ", 1);
  EXPECT_EQ(opencode_store_path().value(), home / ".local/share/opencode/auth.json");
  ::setenv("HOME", "  ", 1);
  EXPECT_EQ(opencode_store_path().error(), "no home directory for opencode auth store");
}

using account::chrome_extension_export;

// A failed export turns into the text "failed", so a comparison with a good result fails visibly
// instead of throwing.
Value export_test_table() { return chrome_extension_export(assets::EmbeddedAssets(quellan_test_assets()), "com.example.app").value_or(Value("failed")); }

TEST_F(Home, ExportWritesFreshThenNothingAndKeepsExtraFiles) {
  const fs::path dir = home / "Downloads/Quellan Selected Tab";
  auto first = chrome_extension_export(assets::EmbeddedAssets(quellan_test_assets()), "com.example.app");
  ASSERT_TRUE(first) << first.error();
  // The result reports the directory and the full number of files, 8; the repeated export further
  // down reports the same although it writes nothing.
  EXPECT_EQ(base::json::write_compact(*first),
            base::json::write_compact(base::json::Object{{"directory", dir.string()}, {"files", 8}}));
  const auto files = assets::EmbeddedAssets(quellan_test_assets()).extension();
  ASSERT_EQ(files.size(), 8u);
  for (const auto& [name, content] : files) EXPECT_EQ(read(dir / name), content) << name;
  // The same export again writes nothing: the files keep their inodes and times.
  struct stat before {};
  ::stat((dir / "popup.js").c_str(), &before);
  // A file that is not part of the extension, placed before the second export to show that it
  // neither blocks the export nor gets removed.
  write(dir / "notes.txt", "mine");
  EXPECT_EQ(export_test_table(), *first);
  struct stat after {};
  ::stat((dir / "popup.js").c_str(), &after);
  // An unchanged inode rules out a replacement by rename, and the unchanged time below rules out a
  // rewrite in place.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(read(dir / "notes.txt"), "mine");
}

TEST_F(Home, ExportRefusalsTouchNothing) {
  const fs::path dir = home / "Downloads/Quellan Selected Tab";
  // Each call builds the table anew, so the refusals depend only on what lies on disk.
  auto run = [] { return chrome_extension_export(assets::EmbeddedAssets(quellan_test_assets()), "com.example.app"); };
  // A changed popup.js: refused before the missing files are written.
  write(dir / "popup.js", "// edited\n");
  EXPECT_EQ(run().error(),
            "Chrome extension export would overwrite popup.js. Move the existing directory aside or choose another "
            "export location.");
  EXPECT_EQ(read(dir / "popup.js"), "// edited\n");
  // The manifest comes first in export order and popup.js fifth, so its absence shows that the
  // existing files are checked before anything is written.
  EXPECT_FALSE(fs::exists(dir / "manifest.json"));
  // A longer file that starts with the real content is changed too.
  const auto files = assets::EmbeddedAssets(quellan_test_assets()).extension();
  // Index 4 is popup.js. One extra byte at the end would slip past a comparison limited to the
  // expected length.
  write(dir / "popup.js", std::string(files[4].second) + "x");
  EXPECT_FALSE(run());
  fs::remove_all(dir);
  // A directory named manifest.json.
  fs::create_directories(dir / "manifest.json");
  EXPECT_EQ(run().error(), "Chrome extension export path manifest.json is not a regular file.");
  EXPECT_FALSE(fs::exists(dir / "background.js"));
  // Only the export directory goes; Downloads stays, and the link created next needs it as its
  // parent.
  fs::remove_all(dir);
  // A symbolic link in place of the export directory, even to a directory.
  fs::create_directories(root / "elsewhere");
  fs::create_symlink(root / "elsewhere", dir);
  EXPECT_EQ(run().error(), "The Chrome extension export path is not a regular directory.");
  // An export that followed the link would have left its files here.
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
  // Deletes the link itself and leaves the directory behind it.
  fs::remove(dir);
  // A symbolic link in place of one file.
  fs::create_directories(dir);
  // The link's target does not exist, so a check that follows links would report the name as free,
  // and writing to it would create a file outside the export directory.
  fs::create_symlink(root / "elsewhere/target", dir / "README.md");
  EXPECT_EQ(run().error(), "Chrome extension export path README.md is not a regular file.");
  EXPECT_FALSE(fs::exists(root / "elsewhere/target"));
}

TEST_F(Home, ExportCreatesAMissingDownloads) {
  ASSERT_FALSE(fs::exists(home / "Downloads"));
  ASSERT_TRUE(chrome_extension_export(assets::EmbeddedAssets(quellan_test_assets()), "com.example.app"));
  // Differs from the end iterator only if the new directory holds at least one entry; a missing
  // directory would throw.
  EXPECT_EQ(fs::directory_iterator(home / "Downloads/Quellan Selected Tab") != fs::directory_iterator(), true);
}

// The program's own table carries desktop/extension byte for byte, and the export writes exactly it.
TEST_F(Home, ProgramExportIsByteEqualToTheExtensionSources) {
  auto exported = chrome_extension_export(assets::EmbeddedAssets(quellan_main_assets()), "com.example.app");
  ASSERT_TRUE(exported) << exported.error();
  const fs::path dir = home / "Downloads/Quellan Selected Tab";
  const fs::path sources = fs::path(VRELL_SOURCE_DIR) / "desktop/extension";
  std::size_t count = 0;
  for (const auto& e : fs::directory_iterator(sources)) {
    // Subdirectories are not part of the export, so they are neither compared nor counted.
    if (!e.is_regular_file()) continue;
    ++count;
    // A source file left out of the export reads as empty here and fails against its content.
    EXPECT_EQ(read(dir / e.path().filename()), read(e.path())) << e.path().filename();
  }
  // Fixes the number of sources, so adding or removing one has to be done here as well as in the
  // table.
  EXPECT_EQ(count, 8u);
  std::size_t written = 0;
  // Each regular file adds one. Eight written files that match eight sources by name leave no room
  // for a stray one.
  for (const auto& e : fs::directory_iterator(dir)) written += e.is_regular_file();
  EXPECT_EQ(written, 8u);
}

}  // namespace
}  // namespace desktop::credentials
