// "plugin:mirel-identity|dispatch" called from the page of the real window: replies, error codes
// and the argument decoding, with the document under the test's own XDG data directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/json/json.hpp"
#include "desktop/credentials/credentials.hpp"
#include "support/harness.hpp"

namespace desktop::testing {
namespace {

using base::json::Object;
using base::json::Value;

Value err(std::string text) { return Object{{"err", std::move(text)}}; }
Value ok(Value v) { return Object{{"ok", std::move(v)}}; }
Value dispatch(Harness& h, Value action) {
  return h.invoke("plugin:mirel-identity|dispatch", Object{{"action", std::move(action)}});
}

TEST(MirelIdentityPage, DispatchAnswersThePage) {
  Harness h;
  h.wait_ready();
  EXPECT_EQ(dispatch(h, Object{{"kind", "status"}}), ok(Object{{"supported", true}, {"status", "not-configured"}}));
  EXPECT_EQ(dispatch(h, Value(base::json::Array{"status"})),
            ok(Object{{"supported", true}, {"status", "not-configured"}}));
  const Value ticket = dispatch(h, Object{{"kind", "begin"}, {"context", std::string(64, 'a')}});
  ASSERT_TRUE(ticket.find("ok") && ticket.find("ok")->is_string()) << base::json::write_compact(ticket);
  EXPECT_EQ(dispatch(h, Object{{"kind", "begin"}, {"context", std::string(64, 'a')}}), ticket);
  EXPECT_EQ(dispatch(h, Object{{"kind", "agent"}, {"ticket", "stale"}, {"scope", std::string(64, 'b')}}),
            err("account-changed"));
  EXPECT_EQ(dispatch(h, Object{{"kind", "import"}, {"nsec", std::string(64, '1')}}), err("invalid-key"));
  EXPECT_EQ(dispatch(h, Object{{"kind", "status"}, {"note", 1}}),
            err("invalid args `action` for command `plugin:mirel-identity|dispatch`: unknown field `note`, there are no fields"));
  EXPECT_EQ(h.invoke("plugin:mirel-identity|dispatch", Object{}),
            err("invalid args `action` for command `plugin:mirel-identity|dispatch`: command dispatch missing required key action"));
  EXPECT_EQ(h.invoke("plugin:mirel-identity|other", Object{}), err("Command plugin:mirel-identity|other not allowed by ACL"));
  // An unreadable document is a status, not an error.
  const auto document = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / h.context().product.identifier / "mirel.json";
  std::filesystem::create_directories(document);
  EXPECT_EQ(dispatch(h, Object{{"kind", "status"}}),
            ok(Object{{"supported", true}, {"status", "local-state-unavailable"}}));
}

// Without HOME and XDG_DATA_HOME the data directory is the one every command finds: under the
// user database's home.
TEST(MirelIdentityPage, WithoutHomeTheDataDirectoryIsTheOneOtherCommandsUse) {
  Harness h;
  h.wait_ready();
  const std::string saved_home = std::getenv("HOME");
  const std::string saved_data = std::getenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_DATA_HOME");
  auto dir = credentials::app_data_dir(h.context().product.identifier);
  Value answer = dispatch(h, Object{{"kind", "status"}});
  ::setenv("HOME", saved_home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", saved_data.c_str(), 1);
  ASSERT_TRUE(dir) << dir.error();
  if (std::filesystem::exists(*dir / "mirel.json")) GTEST_SKIP() << "this user has a relay identity already";
  EXPECT_EQ(answer, ok(Object{{"supported", true}, {"status", "not-configured"}}));
}

}  // namespace
}  // namespace desktop::testing
