/*
 * Checks how the bridge finds MCP servers in the environment, validates them and adds them to a
 * session set-up request. Tests that depend on the environment open a ScopedEnv first and make the
 * call inside its scope, since the functions they check take no arguments. Validation and merging
 * get JSON parsed by json() instead. Whole entries and requests are compared as compact text, so
 * member order and number spelling are part of the expected value. The larger checks are tables in
 * which a row gives either the expected outcome or the exact error message.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/mcp/setup.hpp"

namespace bridge::mcp {
namespace {

using base::json::Value;

// Sets or unsets variables for one scope and restores them afterwards.
class ScopedEnv {
 public:
  // A null value unsets the variable. The old value is copied into a string before the change
  // because setenv may invalidate the pointer from getenv. List a name once per scope: restoring
  // runs front to back, so a second entry would leave the first entry's value behind.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // nullopt records a variable that was unset, which differs from one set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Uses EXPECT because a gtest ASSERT returns without a value and does not compile in a function
// with a result. Bad text yields a default Value and the test goes on.
Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

std::string compact(const Value& v) { return base::json::write_compact(v); }

// The port defaults to 18521. VRELL_ACP_MCP_SERVER does not choose an address: it must equal the
// URL built from the port, so localhost or a trailing slash fails. With the port unset, a server
// on 4000 is compared with 18521 and fails too.
TEST(LocalEndpoint, FromEnvironment) {
  struct Case {
    const char* port;
    const char* server;
    std::string want;  // the URL, or the error text
    bool ok;
  };
  // A leading plus is accepted and a leading space is not. An empty port is an error and does not
  // select the default. 65536 is one above the largest port, while 0 is read as a number and fails
  // with its own message.
  const Case cases[] = {
      {nullptr, nullptr, "http://127.0.0.1:18521/mcp", true},
      {"+4000", nullptr, "http://127.0.0.1:4000/mcp", true},
      {"4000", "http://127.0.0.1:4000/mcp", "http://127.0.0.1:4000/mcp", true},
      {" 4000", nullptr, "Invalid VRELL_ACP_MCP_PORT", false},
      {"65536", nullptr, "Invalid VRELL_ACP_MCP_PORT", false},
      {"-1", nullptr, "Invalid VRELL_ACP_MCP_PORT", false},
      {"", nullptr, "Invalid VRELL_ACP_MCP_PORT", false},
      {"0", nullptr, "MCP listener port must be nonzero", false},
      {"4000", "http://localhost:4000/mcp", "VRELL_ACP_MCP_SERVER must match the configured loopback listener", false},
      {"4000", "http://127.0.0.1:4000/mcp/", "VRELL_ACP_MCP_SERVER must match the configured loopback listener", false},
      {nullptr, "http://127.0.0.1:4000/mcp", "VRELL_ACP_MCP_SERVER must match the configured loopback listener", false},
  };
  for (const auto& c : cases) {
    // Each row sets or unsets both variables, so values from the surrounding environment cannot
    // leak in.
    ScopedEnv env{{"VRELL_ACP_MCP_PORT", c.port}, {"VRELL_ACP_MCP_SERVER", c.server}};
    auto got = LocalEndpoint::from_env();
    const std::string label = std::string(c.port ? c.port : "<unset>") + " / " + (c.server ? c.server : "<unset>");
    // Must end the test on a mismatch: got-> is valid only on success and got.error() only on
    // failure.
    ASSERT_EQ(got.has_value(), c.ok) << label;
    if (c.ok) {
      EXPECT_EQ(got->server_url, c.want) << label;
    } else {
      EXPECT_EQ(got.error().message(), c.want) << label;
    }
  }
}

TEST(LocalEndpoint, ServerEntry) {
  LocalEndpoint endpoint{"http://127.0.0.1:4000/mcp", 4000};
  EXPECT_EQ(compact(endpoint.server("tok")),
            R"({"type":"http","name":"quellan-agents","url":"http://127.0.0.1:4000/mcp",)"
            R"("headers":[{"name":"Authorization","value":"Bearer tok"}]})");
}

// Trailing slashes go, a final agents segment goes, and /mcp is appended: /base/agents becomes
// /base/mcp, while /api stays and becomes /api/mcp. A query, user info or the ws scheme gives no
// entry.
TEST(ProductServer, RewritesTheBasePath) {
  struct Case {
    std::string base;
    std::string url;  // empty: no entry
  };
  const Case cases[] = {
      {"https://api.example.com", "https://api.example.com/mcp"},
      {"https://api.example.com/", "https://api.example.com/mcp"},
      {"https://api.example.com/agents/", "https://api.example.com/mcp"},
      {"https://api.example.com/api", "https://api.example.com/api/mcp"},
      {"https://api.example.com/base/agents", "https://api.example.com/base/mcp"},
      {"http://127.0.0.1:9000/x//", "http://127.0.0.1:9000/x/mcp"},
      {"https://api.example.com/?q=1", ""},
      {"https://u:p@api.example.com", ""},
      {"ws://api.example.com", ""},
  };
  for (const auto& c : cases) {
    auto entry = setup::product_server_from_base(c.base, "k");
    if (c.url.empty()) {
      EXPECT_FALSE(entry) << c.base;
      continue;
    }
    ASSERT_TRUE(entry) << c.base;
    EXPECT_EQ(compact(*entry), R"({"type":"http","name":"quellan","url":")" + c.url +
                                   R"(","headers":[{"name":"Authorization","value":"Bearer k"}]})");
  }
}

TEST(ProductServer, KeyFallsBackToTheAgentsKeyAndBadBaseWarns) {
  {
    // A key of only spaces counts as missing, so the agents key is used, with its own spaces
    // trimmed.
    ScopedEnv env{{"VRELL_API_KEY", "  "}, {"VRELL_AGENTS_API_KEY", " agents-key "}, {"VRELL_API_BASE", "https://p.example"}};
    auto entry = setup::product_server();
    ASSERT_TRUE(entry);
    EXPECT_EQ(compact(*entry->find("headers")), R"([{"name":"Authorization","value":"Bearer agents-key"}])");
  }
  {
    // With neither key there is no entry, even though the base is valid.
    ScopedEnv env{{"VRELL_API_KEY", nullptr}, {"VRELL_AGENTS_API_KEY", nullptr}, {"VRELL_API_BASE", "https://p.example"}};
    EXPECT_FALSE(setup::product_server());
  }
  {
    base::log::Capture capture;
    ScopedEnv env{{"VRELL_API_KEY", "k"}, {"VRELL_API_BASE", "https://p.example/?q"}};
    EXPECT_FALSE(setup::product_server());
    auto warned = capture.find("invalid VRELL_API_BASE; product MCP entry skipped");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "vrell_acp::mcp::setup");
    EXPECT_EQ(warned[0].level, base::log::Level::warn);
  }
}

// Unset means an empty list, but a variable set to an empty string is an error, like other text
// that is not a JSON array.
TEST(AdditionalServers, ReadsAJsonArray) {
  {
    ScopedEnv env{{"VRELL_ADDITIONAL_MCP_SERVERS", nullptr}};
    auto got = setup::additional_servers();
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  for (const char* bad : {"", "{}", "not json", " [1, "}) {
    ScopedEnv env{{"VRELL_ADDITIONAL_MCP_SERVERS", bad}};
    auto got = setup::additional_servers();
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "VRELL_ADDITIONAL_MCP_SERVERS must be a JSON server array");
  }
  // The number 3 comes back as an entry, so only the array is checked here; the shape of an entry
  // is checked by validate_server().
  ScopedEnv env{{"VRELL_ADDITIONAL_MCP_SERVERS", R"( [{"name":"a","x":1.50}, 3] )"}};
  auto got = setup::additional_servers();
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(compact((*got)[0]), R"({"name":"a","x":1.50})");
}

TEST(ValidateServer, SchemaTable) {
  struct Case {
    std::string entry;
    std::string error;  // empty: valid
  };
  // A missing type means the command form, and writing "stdio" out is refused. The type is judged
  // before the other fields, so {"type":7,"name":"a"} reports the type. headers and env must be
  // present even when empty, unknown members are allowed, and an empty name in an otherwise valid
  // definition has its own message.
  const Case cases[] = {
      {R"({"type":"http","name":"a","url":"http://x","headers":[]})", ""},
      {R"({"type":"sse","name":"a","url":"http://x","headers":[{"name":"h","value":"v"}],"_meta":{}})", ""},
      {R"({"name":"a","command":"/bin/x","args":["-v"],"env":[{"name":"K","value":"V"}],"extra":true})", ""},
      {R"({"type":"stdio","name":"a","command":"/bin/x","args":[],"env":[]})", "Unsupported MCP server type"},
      {R"({"type":7,"name":"a"})", "Unsupported MCP server type"},
      {R"({"type":"http","name":"a","url":"http://x"})", "Invalid standard MCP server definition"},
      {R"({"type":"http","name":"a","url":"http://x","headers":[{"name":"h"}]})", "Invalid standard MCP server definition"},
      {R"({"name":"a","command":"/bin/x","args":[1],"env":[]})", "Invalid standard MCP server definition"},
      {R"({"name":"a","command":"/bin/x","args":[]})", "Invalid standard MCP server definition"},
      {R"({"name":5,"command":"/bin/x","args":[],"env":[]})", "Invalid standard MCP server definition"},
      {R"("just text")", "Invalid standard MCP server definition"},
      {R"({"type":"http","name":"","url":"http://x","headers":[]})", "Missing MCP server name"},
  };
  for (const auto& c : cases) {
    auto got = setup::validate_server(json(c.entry));
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.entry << ": " << (got ? "" : got.error().message());
    } else {
      ASSERT_FALSE(got) << c.entry;
      EXPECT_EQ(got.error().message(), c.error) << c.entry;
    }
  }
}

// These entries are kept as text so that rows can paste them into requests and expected results,
// and also parse them as additions.
const char* kHttpA = R"({"type":"http","name":"a","url":"http://a","headers":[]})";
const char* kDocs = R"({"type":"http","name":"quellan-docs","url":"https://docs.example/mcp","headers":[]})";
const char* kStdioB = R"({"name":"b","command":"/bin/b","args":[],"env":[]})";
const char* kSseC = R"({"type":"sse","name":"c","url":"http://c","headers":[]})";
// resume is an object here, and it has to be: a row below with resume set to true is refused.
const char* kFullCaps =
    R"({"protocolVersion":1,"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"resume":{}},)"
    R"("mcpCapabilities":{"http":true,"sse":true}}})";

// With no additions the request comes back untouched and nothing is checked, even against empty
// negotiated data. Otherwise the protocol version, the method and its capability must fit. Caller
// entries come first, and an addition whose name is already taken is left out.
TEST(AugmentSetup, MergesCallerEntriesAndAdditions) {
  struct Case {
    std::string name;
    std::string request;
    std::string negotiated;
    std::vector<std::string> additions;
    std::string want;  // the rewritten request, or the error text when `error`
    bool error = false;
  };
  const std::string docs = kDocs;
  // Caller entries are compared regardless of member order, so the reordered copy of kHttpA is
  // listed once, while the same name with another url is a conflict. An addition that is shadowed
  // needs no capability: the quellan-docs row passes though http was not negotiated. A missing
  // mcpServers is filled in for session/resume but refused for session/new. protocolVersion must
  // be the integer 1, so 1.0 fails.
  const Case cases[] = {
      {"no additions: unchanged, nothing checked", R"({"method":"session/load","params":{}})", "{}", {},
       R"({"method":"session/load","params":{}})"},
      {"new appends additions after caller entries, keeps member order",
       R"({"id":1.0,"method":"session/new","params":{"cwd":"/w","mcpServers":[)" + std::string(kStdioB) +
           R"(],"z":1e2}})",
       kFullCaps, {kHttpA, kSseC},
       R"({"id":1.0,"method":"session/new","params":{"cwd":"/w","mcpServers":[)" + std::string(kStdioB) + "," + kHttpA +
           "," + kSseC + R"(],"z":1e2}})"},
      {"duplicate caller entry listed once",
       R"({"method":"session/new","params":{"mcpServers":[)" + std::string(kHttpA) + "," +
           R"({"headers":[],"url":"http://a","name":"a","type":"http"}]}})",
       kFullCaps, {kStdioB},
       R"({"method":"session/new","params":{"mcpServers":[)" + std::string(kHttpA) + "," + kStdioB + "]}}"},
      {"conflicting caller entries",
       R"({"method":"session/new","params":{"mcpServers":[)" + std::string(kHttpA) +
           R"(,{"type":"http","name":"a","url":"http://other","headers":[]}]}})",
       kFullCaps, {kStdioB}, "Conflicting MCP server definitions", true},
      {"caller entry shadows the documentation addition",
       R"({"method":"session/new","params":{"mcpServers":[{"type":"http","name":"quellan-docs","url":"http://mine","headers":[]}]}})",
       R"({"protocolVersion":1,"agentCapabilities":{}})", {docs},
       R"({"method":"session/new","params":{"mcpServers":[{"type":"http","name":"quellan-docs","url":"http://mine","headers":[]}]}})"},
      {"a later addition with an earlier addition's name is dropped", R"({"method":"session/new","params":{"mcpServers":[]}})",
       kFullCaps, {docs, R"({"type":"http","name":"quellan-docs","url":"http://dup","headers":[]})"},
       R"({"method":"session/new","params":{"mcpServers":[)" + docs + "]}}"},
      {"resume without mcpServers starts empty", R"({"method":"session/resume","params":{"sessionId":"s"}})",
       kFullCaps, {kHttpA}, R"({"method":"session/resume","params":{"sessionId":"s","mcpServers":[)" + std::string(kHttpA) + "]}}"},
      {"resume without params gets them", R"({"method":"session/resume"})", kFullCaps, {kHttpA},
       R"({"method":"session/resume","params":{"mcpServers":[)" + std::string(kHttpA) + "]}}"},
      {"resume with non-object params is refused", R"({"method":"session/resume","params":[]})", kFullCaps, {kHttpA},
       "Expected standard mcpServers array", true},
      {"new without mcpServers", R"({"method":"session/new","params":{}})", kFullCaps, {kHttpA},
       "Expected standard mcpServers array", true},
      {"mcpServers not an array", R"({"method":"session/new","params":{"mcpServers":{}}})", kFullCaps, {kHttpA},
       "Expected standard mcpServers array", true},
      {"protocol version 2", R"({"method":"session/new","params":{"mcpServers":[]}})", R"({"protocolVersion":2})",
       {kHttpA}, "MCP setup requires negotiated ACP v1", true},
      {"protocol version 1.0", R"({"method":"session/new","params":{"mcpServers":[]}})", R"({"protocolVersion":1.0})",
       {kHttpA}, "MCP setup requires negotiated ACP v1", true},
      {"load without loadSession", R"({"method":"session/load","params":{"mcpServers":[]}})",
       R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false}})", {kStdioB},
       "MCP augmentation is unsupported for this setup operation", true},
      {"resume without the resume capability", R"({"method":"session/resume","params":{"mcpServers":[]}})",
       R"({"protocolVersion":1,"agentCapabilities":{"sessionCapabilities":{"resume":true}}})", {kStdioB},
       "MCP augmentation is unsupported for this setup operation", true},
      {"fork is not a set-up operation here", R"({"method":"session/fork","params":{"mcpServers":[]}})", kFullCaps,
       {kStdioB}, "MCP augmentation is unsupported for this setup operation", true},
      {"http addition needs the http capability", R"({"method":"session/new","params":{"mcpServers":[]}})",
       R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":false,"sse":true}}})", {docs},
       "Native HTTP MCP unsupported", true},
      {"sse addition needs the sse capability", R"({"method":"session/new","params":{"mcpServers":[]}})",
       R"({"protocolVersion":1,"agentCapabilities":{"mcpCapabilities":{"http":true}}})", {kSseC},
       "Native SSE MCP unsupported", true},
      {"stdio addition needs no capability", R"({"method":"session/new","params":{"mcpServers":[]}})",
       R"({"protocolVersion":1})", {kStdioB}, R"({"method":"session/new","params":{"mcpServers":[)" + std::string(kStdioB) + "]}}"},
      {"invalid caller entry", R"({"method":"session/new","params":{"mcpServers":[{"name":"x"}]}})", kFullCaps,
       {kStdioB}, "Invalid standard MCP server definition", true},
  };
  for (const auto& c : cases) {
    std::vector<Value> additions;
    for (const auto& a : c.additions) additions.push_back(json(a));
    auto got = setup::augment_setup(json(c.request), json(c.negotiated), additions);
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      // Comparing text also shows that untouched members such as "id":1.0 and "z":1e2 keep their
      // place and spelling.
      EXPECT_EQ(compact(*got), c.want) << c.name;
    }
  }
}

// Both additions carry the caller's name, so both are dropped but one warning is logged. The
// caller's entry is identical to them, and that still counts as shadowing.
TEST(AugmentSetup, ShadowWarningOncePerName) {
  base::log::Capture capture;
  auto request = json(R"({"method":"session/new","params":{"mcpServers":[)" + std::string(kDocs) + "]}}");
  std::vector<Value> additions{json(kDocs), json(kDocs)};
  ASSERT_TRUE(setup::augment_setup(request, json(kFullCaps), additions));
  auto warned = capture.find("caller MCP server definition shadows host addition: quellan-docs");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "vrell_acp::mcp::setup");
}

}  // namespace
}  // namespace bridge::mcp
