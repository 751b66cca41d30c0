/*
 * Checks which MCP server entries host_mcp_additions builds from environment variables and the
 * given Attachments, and which pairs of program path and initialize result make
 * native_mcp_configuration_preserved return true. The environment belongs to the whole process, so
 * the fixture clears the variables before each of its tests. Captured log lines show how unusable
 * settings are reported.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/capabilities/host_mcp.hpp"

namespace bridge::capabilities {
namespace {

using base::json::Value;

Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A null value unsets the variable, which lets the case tables write nullptr for "not configured".
// The final 1 makes setenv overwrite an earlier value.
void set(const char* name, const char* value) { value ? ::setenv(name, value, 1) : ::unsetenv(name); }

// Each entry is expected to have a name string, as the lookup result is dereferenced directly.
std::vector<std::string> names(const std::vector<Value>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.find("name")->as_string());
  return out;
}

// Clearing before the test, not after it, makes the outcome independent of both the invoking shell
// and the test that ran earlier.
class HostMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"VRELL_AGENTS_API_KEY", "VRELL_API_KEY", "VRELL_API_BASE", "VRELL_ADDITIONAL_MCP_SERVERS",
                             "VRELL_ACP_MCP_PORT", "VRELL_ACP_MCP_SERVER"}) {
      ::unsetenv(name);
    }
  }
};

TEST_F(HostMcp, EntriesInOrderWhenEverythingIsConfigured) {
  set("VRELL_AGENTS_API_KEY", " agents ");
  set("VRELL_API_BASE", "https://api.example.com/agents");
  set("VRELL_ACP_MCP_PORT", "4100");
  set("VRELL_ADDITIONAL_MCP_SERVERS",
      R"([{"type":"http","name":"extra","url":"http://e","headers":[]},)"
      R"({"type":"stdio","name":"bad","command":"x","args":[],"env":[]}])");
  Attachments attachments;
  attachments.serving = true;
  base::log::Capture capture;
  auto entries = host_mcp_additions(attachments);
  // The order matters: the local listener's entry comes first and the additional servers last. The
  // key was set with blanks around it, and they are trimmed before it goes into the Bearer header.
  EXPECT_EQ(names(entries), (std::vector<std::string>{"quellan-agents", "quellan", "quellan-docs", "extra"}));
  EXPECT_EQ(base::json::write_compact(entries[0]),
            R"({"type":"http","name":"quellan-agents","url":"http://127.0.0.1:4100/mcp",)"
            R"("headers":[{"name":"Authorization","value":"Bearer agents"}]})");
  // The base's /agents path gives way to /mcp on the same host. VRELL_API_KEY is unset, so the
  // agents key authorises this entry too.
  EXPECT_EQ(base::json::write_compact(*entries[1].find("url")), R"("https://api.example.com/mcp")");
  EXPECT_EQ(base::json::write_compact(*entries[1].find("headers")),
            R"([{"name":"Authorization","value":"Bearer agents"}])");
  // An invalid element costs only itself: the stdio entry is skipped with one warning and its http
  // neighbour is kept.
  auto warned = capture.find("skipping invalid VRELL_ADDITIONAL_MCP_SERVERS entry");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "vrell_acp::capabilities");
  for (const auto& line : capture.lines()) EXPECT_EQ(line.find("agents\""), std::string::npos) << "credential logged";
}

TEST_F(HostMcp, LocalEntryNeedsTheListenerTheKeyAndAValidEndpoint) {
  struct Case {
    bool bound;
    const char* key;
    const char* port;
    bool local;
  };
  // An unset port is acceptable, as the first case shows, but port 0 is not. A key made of blanks
  // counts as no key.
  const Case cases[] = {
      {true, "k", nullptr, true},
      {false, "k", nullptr, false},
      {true, nullptr, nullptr, false},
      {true, "  ", nullptr, false},
      {true, "k", "0", false},
  };
  for (const auto& c : cases) {
    set("VRELL_AGENTS_API_KEY", c.key);
    set("VRELL_ACP_MCP_PORT", c.port);
    Attachments attachments;
    attachments.serving = c.bound;
    auto entries = host_mcp_additions(attachments);
    // This must be an ASSERT, because front() on an empty vector is undefined.
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(names(entries).front() == "quellan-agents", c.local)
        << c.bound << " " << (c.key ? c.key : "<unset>") << " " << (c.port ? c.port : "<unset>");
  }
}

TEST_F(HostMcp, UnreadableAdditionalServersAreIgnoredWithAWarning) {
  set("VRELL_ADDITIONAL_MCP_SERVERS", "{}");
  base::log::Capture capture;
  auto entries = host_mcp_additions(Attachments{});
  // An object in place of the array discards the whole setting, unlike one bad element in a good
  // array. The docs entry needs no configuration and is still returned.
  EXPECT_EQ(names(entries), std::vector<std::string>{"quellan-docs"});
  EXPECT_EQ(capture.find("ignoring VRELL_ADDITIONAL_MCP_SERVERS: VRELL_ADDITIONAL_MCP_SERVERS must be a JSON server array")
                .size(),
            1u);
}

TEST(NativeMcpConfiguration, OnlyOpencodeReportingOpenCode) {
  struct Case {
    std::string program;
    std::string result;
    bool want;
  };
  // The last path component must be exactly opencode, case included, though a trailing slash is
  // tolerated. The reported name must be exactly OpenCode; a null result, a missing agentInfo or
  // an empty program gives false.
  const Case cases[] = {
      {"/usr/local/bin/opencode", R"({"agentInfo":{"name":"OpenCode"}})", true},
      {"opencode", R"({"agentInfo":{"name":"OpenCode","version":"1"}})", true},
      {"/usr/local/bin/opencode/", R"({"agentInfo":{"name":"OpenCode"}})", true},
      {"/usr/local/bin/opencode", R"({"agentInfo":{"name":"opencode"}})", false},
      {"/usr/local/bin/OpenCode", R"({"agentInfo":{"name":"OpenCode"}})", false},
      {"/usr/local/bin/opencode.sh", R"({"agentInfo":{"name":"OpenCode"}})", false},
      {"/usr/local/bin/opencode", R"({})", false},
      {"/usr/local/bin/opencode", "null", false},
      {"", R"({"agentInfo":{"name":"OpenCode"}})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(native_mcp_configuration_preserved(c.program, json(c.result)), c.want) << c.program << " " << c.result;
  }
}

}  // namespace
}  // namespace bridge::capabilities
