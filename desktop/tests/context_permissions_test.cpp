// The resolved command-permission table: equal to the hand-written golden table, and the checks
// the shell makes with it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/context/permissions.hpp"

namespace desktop::context {
namespace {

// Resolved anew for each test, so a test that changes its copy cannot affect another.
PermissionTable table() { return resolve(plugin_manifests(), capabilities()); }

// The comparison is on the full text, so any added, lost or reworded permission must be entered in
// the golden file by hand. A missing golden file reads as empty and fails.
TEST(PermissionTable, ResolvedTableEqualsTheGoldenFile) {
  std::ifstream in(std::string(VRELL_SOURCE_DIR) + "/desktop/tests/golden/permission_table.txt");
  std::ostringstream golden;
  golden << in.rdbuf();
  auto t = table();
  EXPECT_EQ(t.describe(), golden.str());
  EXPECT_EQ(t.allowed.size(), 125u);
  EXPECT_TRUE(t.denied.empty());
}

// The two dispatch rows differ only in the window, so they show that a grant to "main" does not
// reach other windows. The last row has no plugin prefix and is refused as a key the table does
// not allow.
TEST(PermissionTable, ChecksByKeyWindowAndOrigin) {
  auto t = table();
  struct Case {
    const char* key;
    const char* window;
    bool local;
    bool allowed;
  } cases[] = {
      {"plugin:process|restart", "main", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:clipboard-manager|read_text", "main", true, true},
      {"plugin:clipboard-manager|write_text", "main", true, true},
      {"plugin:clipboard-manager|read_image", "main", true, false},
      {"plugin:clipboard-manager|write_image", "main", true, false},
      {"plugin:clipboard-manager|write_html", "main", true, false},
      {"plugin:clipboard-manager|clear", "main", true, false},
      {"plugin:deep-link|get_current", "main", true, true},
      {"plugin:deep-link|register", "main", true, false},
      {"plugin:deep-link|unregister", "main", true, false},
      {"plugin:deep-link|is_registered", "main", true, false},
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:window|set_title", "main", true, false},
      {"plugin:window|close", "main", true, false},
      {"plugin:opener|open_url", "main", true, true},
      {"plugin:opener|open_path", "main", true, false},
      {"plugin:mirel-identity|dispatch", "main", true, true},
      {"plugin:mirel-identity|dispatch", "other", true, false},
      {"plugin:talk-audio|stop_playback", "main", true, true},
      {"plugin:app|name", "other", true, false},
      {"plugin:app|name", "main", false, false},
      {"plugin:core:window|start_dragging", "main", true, false},
      {"auth_status", "main", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // The origin follows the local flag: the app's own scheme for local pages, a plain http origin
    // for the rest.
    EXPECT_EQ(t.allows(c.key, c.window, c.window, c.local, c.local ? "app://localhost" : "http://127.0.0.1"),
              c.allowed);
  }
}

TEST(PermissionTable, OpenerScopeAllowsTheFourUrlKinds) {
  auto t = table();
  // Checked first, because operator[] on the next line would insert an empty scope for a missing
  // key.
  ASSERT_EQ(t.global_scopes.count("opener"), 1u);
  EXPECT_EQ(t.global_scopes["opener"].allow.size(), 4u);
  // "*" also runs across "/" and "?", whereas "?" in a pattern stands for one character, as in
  // "ma?n". Matching is case-sensitive, so an upper-case scheme is refused.
  EXPECT_TRUE(glob_match("https://*", "https://example.test/a?b"));
  EXPECT_TRUE(glob_match("mailto:*", "mailto:a@b"));
  EXPECT_FALSE(glob_match("http://*", "file:///etc/passwd"));
  EXPECT_FALSE(glob_match("https://*", "HTTPS://x"));
  EXPECT_TRUE(glob_match("ma?n", "main"));
}

}  // namespace
}  // namespace desktop::context
