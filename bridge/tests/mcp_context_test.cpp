// The context service against a fake persona resolver: the request, every failure text, the choice
// of the soul override file, the persona view's order and the log lines.

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "tests/support/server.hpp"
#include "bridge/mcp/context_service.hpp"

namespace bridge::mcp {
namespace {

namespace fs = std::filesystem;

// Fake persona endpoint. The route handler and the test body share reply and seen, so the handler
// and answer() both take the mutex.
struct Resolver {
  base::net::Server server;
  std::mutex mutex;
  base::net::ServerResponse reply;
  std::vector<base::net::ServerRequest> seen;

  Resolver() {
    server.route("GET", "/agents/personas/resolve", [this](base::net::ServerRequest request) -> boost::asio::awaitable<base::net::ServerResponse> {
      std::lock_guard lock(mutex);
      seen.push_back(std::move(request));
      // reply is a member, so co_return copies it, and the same answer serves later requests until
      // answer() replaces it.
      co_return reply;
    });
  }
  void answer(unsigned status, std::string body, base::net::Headers headers = {}) {
    std::lock_guard lock(mutex);
    reply = base::net::ServerResponse{status, {}, std::move(headers), std::move(body)};
  }
};

class Context : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart. Tests in one process reuse the path, so
    // leftovers are removed first. The context directory must exist because file() creates none.
    home = fs::temp_directory_path() / ("mcp-context-" + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / "context");
  }
  void TearDown() override { fs::remove_all(home); }

  // Settings come from a lookup function instead of the real environment. The default base ends in
  // /api/, yet the resolver is asked for /agents/personas/resolve, so that path is not kept in the
  // request.
  ContextService service(std::optional<std::string> base = std::nullopt) {
    std::map<std::string, std::string> vars{{"VRELL_AGENTS_API_BASE", base.value_or(resolver.server.url() + "/api/")},
                                            {"VRELL_HOME", home.string()}};
    // The map is captured by value, so the lookup still works after this function has returned.
    return ContextService::from_env([vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    }, "the-key");
  }
  // Opening truncates, so a second call replaces the file. The temporary stream closes at the end
  // of the statement, before a read can start.
  void file(const std::string& name, const std::string& text) { std::ofstream(home / "context" / name) << text; }

  // Each call builds a new service and runtime. A string value comes back bare and other values as
  // compact JSON, so the Soul and User checks compare plain text and the Persona checks compare
  // JSON. svc is declared before runtime and therefore outlives it.
  base::Result<std::string> read(ContextQuery query, bool debug, std::optional<std::string> base = std::nullopt) {
    auto svc = service(std::move(base));
    base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
    auto value = runtime.block_on(svc.read(query, debug));
    if (!value) return std::unexpected(value.error());
    if (value->is_string()) return value->as_string();
    return base::json::write_compact(*value);
  }

  // Records with other targets are dropped so that they cannot upset the exact line counts in the
  // tests.
  std::vector<std::string> context_lines(const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& record : capture.records())
      if (record.target == "vrell_acp::context") out.push_back(record.message);
    return out;
  }

  fs::path home;
  Resolver resolver;
};

constexpr std::string_view kNoPersona =
    R"({"agent_id":"a-1","soul":"backend soul","user":{"name":"Ada","profile":"backend profile","n":1.50},"persona":null})";
// The members stand in another order than in the persona view, with an extra one (more) and an
// integer too big for 64 bits, so the view test can check reordering, dropping and exact digits.
constexpr std::string_view kWithPersona =
    R"({"persona":{"id":"p","big":123456789012345678901234567890},"user":{"profile":"backend profile","z":[]},"soul":"persona soul","agent_id":"a-2","more":true})";

TEST_F(Context, SendsTheKeyToTheResolver) {
  resolver.answer(200, std::string(kNoPersona));
  auto soul = read(ContextQuery::Soul, false);
  ASSERT_TRUE(soul) << soul.error().message();
  EXPECT_EQ(*soul, "backend soul");
  ASSERT_EQ(resolver.seen.size(), 1u);
  EXPECT_EQ(resolver.seen[0].target, "/agents/personas/resolve");
  EXPECT_EQ(resolver.seen[0].headers.get("authorization"), "Bearer the-key");
}

// Both override files exist and debug is on, so a failure that fell back to a file would return a
// value instead of the expected error.
TEST_F(Context, FailuresReadNoOverrideFile) {
  file("SOUL.md", "local soul");
  file("USER.md", "local user");
  struct Case {
    unsigned status;
    std::string body;
    base::net::Headers headers;
    std::string message;
  };
  // The status is judged before the body: 401 with {} gives the HTTP message, while 200 with an
  // unsuitable value gives the payload message. A payload needs a string agent_id and a user with
  // a profile, and persona may not be a string.
  const std::vector<Case> cases = {
      {401, "{}", {}, "Persona resolution HTTP 401"},
      {302, "{}", {{"Location", "/agents/personas/resolve"}}, "Persona resolution HTTP 302"},
      {404, "", {}, "Persona resolution HTTP 404"},
      {200, "not json", {}, "Invalid persona resolution JSON"},
      {200, R"({"agent_id":"a","soul":"s","user":{"profile":"p"},"persona":"named"})", {}, "Invalid persona resolution payload"},
      {200, R"({"agent_id":"a","soul":"s","user":{}})", {}, "Invalid persona resolution payload"},
      {200, R"({"agent_id":7,"soul":"s","user":{"profile":"p"}})", {}, "Invalid persona resolution payload"},
      {200, R"(["agent_id"])", {}, "Invalid persona resolution payload"},
  };
  for (const auto& c : cases) {
    resolver.answer(c.status, c.body, c.headers);
    for (auto query : {ContextQuery::Soul, ContextQuery::User, ContextQuery::Persona}) {
      base::log::Capture capture;
      const std::size_t before = resolver.seen.size();
      auto result = read(query, true);
      ASSERT_FALSE(result) << c.message;
      EXPECT_EQ(result.error().message(), c.message);
      EXPECT_TRUE(context_lines(capture).empty()) << c.message;
      // The 302 row points back at the same route, so following it would add a second request
      // here.
      EXPECT_EQ(resolver.seen.size(), before + 1) << "a redirect is not followed";
    }
  }
  // Nothing is expected to listen on port 1, so the connection itself fails.
  auto unreachable = read(ContextQuery::Soul, true, "http://127.0.0.1:1");
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().message(), "Persona resolution read failed");
}

// With debug on, a persona object selects PERSONA.md, and a null or absent persona selects
// SOUL.md, although both files exist. File text keeps its whitespace. With debug off the backend
// soul is returned.
TEST_F(Context, SoulOverrideFileFollowsThePersona) {
  file("SOUL.md", "  local soul\n");
  file("PERSONA.md", "local persona");
  resolver.answer(200, std::string(kNoPersona));
  EXPECT_EQ(read(ContextQuery::Soul, true), "  local soul\n");
  EXPECT_EQ(read(ContextQuery::Soul, false), "backend soul");
  resolver.answer(200, std::string(kWithPersona));
  EXPECT_EQ(read(ContextQuery::Soul, true), "local persona");
  resolver.answer(200, R"({"agent_id":"a","soul":"s","user":{"profile":"p"}})");
  EXPECT_EQ(read(ContextQuery::Soul, true), "  local soul\n");
}

TEST_F(Context, LogLinesNameTheSource) {
  resolver.answer(200, std::string(kNoPersona));
  file("USER.md", "local user");
  {
    base::log::Capture capture;
    EXPECT_EQ(read(ContextQuery::User, true), "local user");
    auto lines = context_lines(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("quellan-agents context: vrell_user source=local-override file=")) << lines[0];
  }
  {
    // Debug is on but there is no SOUL.md: the backend value is used and no line mentions the
    // missing file.
    base::log::Capture capture;
    EXPECT_EQ(read(ContextQuery::Soul, true), "backend soul");
    EXPECT_EQ(context_lines(capture), std::vector<std::string>{"quellan-agents context: vrell_soul source=backend-fresh"});
  }
  {
    base::log::Capture capture;
    EXPECT_EQ(read(ContextQuery::User, false), "backend profile");
    EXPECT_EQ(context_lines(capture), std::vector<std::string>{"quellan-agents context: vrell_user source=backend-fresh"});
  }
}

// The view has the fixed order agent_id, user, soul, persona, while members inside user keep the
// reply's order. The backend-fresh line appears when neither or only one of soul and profile comes
// from a file, and goes once both do.
TEST_F(Context, PersonaViewKeepsOrderAndTakesOverrides) {
  resolver.answer(200, std::string(kWithPersona));
  {
    base::log::Capture capture;
    EXPECT_EQ(read(ContextQuery::Persona, true),
              R"({"agent_id":"a-2","user":{"profile":"backend profile","z":[]},"soul":"persona soul","persona":{"id":"p","big":123456789012345678901234567890}})");
    EXPECT_EQ(context_lines(capture),
              std::vector<std::string>{"quellan-agents context: vrell_persona_resolve source=backend-fresh"});
  }
  file("PERSONA.md", "local persona");
  file("SOUL.md", "never read");
  {
    base::log::Capture capture;
    EXPECT_EQ(read(ContextQuery::Persona, true),
              R"({"agent_id":"a-2","user":{"profile":"backend profile","z":[]},"soul":"local persona","persona":{"id":"p","big":123456789012345678901234567890}})");
    auto lines = context_lines(capture);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("PERSONA.md"), std::string::npos);
    EXPECT_EQ(lines[1], "quellan-agents context: vrell_persona_resolve source=backend-fresh");
  }
  // The quotes check that file text is escaped when it is placed in the JSON.
  file("USER.md", "local \"user\"");
  {
    base::log::Capture capture;
    EXPECT_EQ(read(ContextQuery::Persona, true),
              R"({"agent_id":"a-2","user":{"profile":"local \"user\"","z":[]},"soul":"local persona","persona":{"id":"p","big":123456789012345678901234567890}})");
    for (const auto& line : context_lines(capture)) EXPECT_EQ(line.find("backend-fresh"), std::string::npos) << line;
  }
  resolver.answer(200, std::string(kNoPersona));
  EXPECT_EQ(read(ContextQuery::Persona, false),
            R"({"agent_id":"a-1","user":{"name":"Ada","profile":"backend profile","n":1.50},"soul":"backend soul","persona":null})");
}

TEST_F(Context, EmptyBackendSoulIsAnAnswer) {
  resolver.answer(200, R"({"agent_id":"a","soul":"","user":{"profile":"p"},"persona":null})");
  EXPECT_EQ(read(ContextQuery::Soul, false), "");
}

// The cap is inclusive. One byte more drops the whole file instead of cutting it, logs the reason,
// and falls back to the backend profile.
TEST_F(Context, OverrideFilesAreCappedAt256KiB) {
  resolver.answer(200, std::string(kNoPersona));
  file("USER.md", std::string(kContextFileCap, 'u'));
  EXPECT_EQ(read(ContextQuery::User, true), std::string(kContextFileCap, 'u'));
  file("USER.md", std::string(kContextFileCap + 1, 'u'));
  // Starts after the first read, so the two lines counted below belong to the oversized file
  // alone.
  base::log::Capture capture;
  EXPECT_EQ(read(ContextQuery::User, true), "backend profile");
  auto lines = context_lines(capture);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("unreadable (local context too large); not used"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "quellan-agents context: vrell_user source=backend-fresh");
}

}  // namespace
}  // namespace bridge::mcp
