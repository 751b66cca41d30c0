#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "tests/support/server.hpp"
#include "bridge/capabilities/guidance.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"

namespace bridge::capabilities {
namespace {

namespace fs = std::filesystem;
using base::json::Value;
using base::net::ServerRequest;
using base::net::ServerResponse;

Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// A fake agents API: a canned answer per guidance kind, every request recorded, and an optional
// gate that holds the answers until the test releases it.
struct FakeApi {
  std::mutex mutex;
  std::map<std::string, ServerResponse> answers;
  std::vector<ServerRequest> seen;
  std::optional<base::async::oneshot::Receiver<bool>> gate;

  void answer(const std::string& kind, unsigned status, std::string body) {
    std::lock_guard lock(mutex);
    answers[kind] = ServerResponse{status, {}, {}, std::move(body)};
  }
  std::vector<ServerRequest> requests() {
    std::lock_guard lock(mutex);
    return seen;
  }
};

boost::asio::awaitable<ServerResponse> serve(std::shared_ptr<FakeApi> api, ServerRequest request) {
  std::optional<base::async::oneshot::Receiver<bool>> gate;
  ServerResponse response{404, {}, {}, {}};
  {
    std::lock_guard lock(api->mutex);
    api->seen.push_back(request);
    const std::string kind = request.path.substr(request.path.rfind('/') + 1);
    if (auto it = api->answers.find(kind); it != api->answers.end()) response = it->second;
    if (kind != "AGENT") gate = std::exchange(api->gate, std::nullopt);
  }
  if (gate) (void)co_await gate->recv();
  co_return response;
}

class GuidanceTest : public ::testing::Test {
 protected:
  GuidanceTest() {
    api_ = std::make_shared<FakeApi>();
    for (const char* kind : {"DM", "MULTI", "AGENT"}) {
      server_.route("GET", std::string("/agents/base/") + kind,
                    [api = api_](ServerRequest r) { return serve(api, std::move(r)); });
    }
    auto [tx, rx] = base::async::mpsc::channel<std::string>(16);
    input_ = std::make_shared<ChildInput>(std::move(tx));
    rx_.emplace(std::move(rx));
    pod_ = PodCapabilities::create(runtime_.executor(), input_);
    pod_->guidance = guidance({});
  }

  std::shared_ptr<Guidance> guidance(Guidance::Config extra, std::string key = "secret-key") {
    extra.agents_base = server_.url() + "/agents";
    extra.api_key = std::move(key);
    return std::make_shared<Guidance>(std::move(extra));
  }

  std::optional<std::string> fetch(const std::shared_ptr<Guidance>& g, std::string kind) {
    return runtime_.block_on(g->fetch(std::move(kind)));
  }

  std::string forward(const std::string& raw) {
    auto action = runtime_.block_on(PodCapabilities::handle_client_value(pod_, raw, json(raw)));
    auto* f = std::get_if<ClientFrameAction::Forward>(&action.value);
    EXPECT_TRUE(f);
    return f ? f->text : std::string();
  }

  static std::string prompt(std::string_view id, std::string_view session) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":"session/prompt","params":{"sessionId":")" +
           std::string(session) + R"(","prompt":[{"type":"text","text":"hello"}]}})";
  }
  static std::string with_blocks(std::string_view id, std::string_view session, const std::string& blocks) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":"session/prompt","params":{"sessionId":")" +
           std::string(session) + R"(","prompt":[)" + blocks + R"({"type":"text","text":"hello"}]}})";
  }

  base::net::Server server_;
  std::shared_ptr<FakeApi> api_;
  base::async::Runtime runtime_{base::async::RuntimeOptions{2, 2}};
  std::shared_ptr<ChildInput> input_;
  std::optional<base::async::mpsc::Receiver<std::string>> rx_;
  std::shared_ptr<PodCapabilities> pod_;
};

const std::string kAgentBlock = R"({"type":"text","text":"Quellan hosted agent instructions\n\nBe kind."},)";
std::string session_block(const std::string& kind, const std::string& text) {
  return R"({"type":"text","text":"Session guidance )"
         "\xe2\x80\x94"
         " " +
         kind + R"(\n\n)" + text + R"("},)";
}

TEST_F(GuidanceTest, FetchAcceptsOnlyAUsable200) {
  struct Case {
    unsigned status;
    std::string body;
    bool ok;
  };
  const Case cases[] = {
      {200, "  guide\n", true},
      {200, std::string(kGuidanceMaxBytes, 'g'), true},
      {200, std::string(kGuidanceMaxBytes + 1, 'g'), false},
      {200, " \n\t \n", false},
      {200, "", false},
      {200, std::string("\xff\xfe"), false},
      {204, "", false},
      {201, "guide", false},
      {301, "guide", false},
      {500, "guide", false},
  };
  auto g = guidance({});
  for (const auto& c : cases) {
    base::log::Capture capture;
    api_->answer("DM", c.status, c.body);
    auto got = fetch(g, "DM");
    EXPECT_EQ(got.has_value(), c.ok) << c.status << " size " << c.body.size();
    if (c.ok) {
      EXPECT_EQ(*got, c.body);
    }
    const auto warned = capture.find("quellan-agents context: DM guidance refresh failed; native message delivery retained");
    EXPECT_EQ(warned.size(), c.ok ? 0u : 1u) << c.status;
  }
  auto seen = api_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].path, "/agents/base/DM");
  EXPECT_EQ(seen[0].headers.get("Authorization"), "Bearer secret-key");
}

TEST_F(GuidanceTest, RedirectIsNotFollowed) {
  server_.route("GET", "/elsewhere", [](ServerRequest) -> boost::asio::awaitable<ServerResponse> {
    co_return ServerResponse{200, {}, {}, "followed"};
  });
  api_->answer("DM", 302, "");
  {
    std::lock_guard lock(api_->mutex);
    api_->answers["DM"].headers.add("Location", server_.url() + "/elsewhere");
  }
  EXPECT_EQ(fetch(guidance({}), "DM"), std::nullopt);
  for (const auto& r : api_->requests()) EXPECT_NE(r.path, "/elsewhere");
}

TEST_F(GuidanceTest, KeyWithALineBreakIsNeverSent) {
  for (const char* key : {"abc\r\nX-Injected: 1", "abc\ndef", "abc\r"}) {
    base::log::Capture capture;
    api_->answer("DM", 200, "guide");
    EXPECT_EQ(fetch(guidance({}, key), "DM"), std::nullopt);
    bool refused = false;
    for (const auto& r : capture.records()) {
      if (r.message.find("guidance request refused") != std::string::npos) refused = true;
      EXPECT_EQ(r.message.find("abc"), std::string::npos) << "the key leaked into a log line";
    }
    EXPECT_TRUE(refused) << key;
  }
  EXPECT_TRUE(api_->requests().empty());
}

TEST_F(GuidanceTest, FromEnvironment) {
  const std::string base = server_.url() + "/api/";
  struct Case {
    const char* base;
    const char* key;
    bool on;
  };
  const Case cases[] = {
      {base.c_str(), "k", true},
      {base.c_str(), " \t ", false},
      {base.c_str(), nullptr, false},
      {nullptr, "k", false},
      {"ftp://example.com", "k", false},
  };
  for (const auto& c : cases) {
    c.base ? ::setenv("VRELL_AGENTS_API_BASE", c.base, 1) : ::unsetenv("VRELL_AGENTS_API_BASE");
    c.key ? ::setenv("VRELL_AGENTS_API_KEY", c.key, 1) : ::unsetenv("VRELL_AGENTS_API_KEY");
    ::setenv("VRELL_ACP_CONTEXT_DEBUG", "true", 1);
    auto g = Guidance::from_env();
    EXPECT_EQ(g != nullptr, c.on) << (c.base ? c.base : "<unset>") << " / " << (c.key ? c.key : "<unset>");
    if (g) {
      EXPECT_EQ(g->config().agents_base, server_.url() + "/agents");
      EXPECT_EQ(g->config().api_key, c.key);
      EXPECT_FALSE(g->config().debug);
    }
  }
  ::unsetenv("VRELL_AGENTS_API_BASE");
  ::unsetenv("VRELL_AGENTS_API_KEY");
  ::unsetenv("VRELL_ACP_CONTEXT_DEBUG");
}

TEST_F(GuidanceTest, LoadedSessionPromptsCarryBothBlocksEveryTime) {
  api_->answer("DM", 200, "Talk plainly.");
  api_->answer("AGENT", 200, "Be kind.");
  const std::string load = R"({"jsonrpc":"2.0","id":1,"method":"session/load","params":{"sessionId":"A","cwd":"/w"}})";
  EXPECT_EQ(forward(load), load);  // the set-up itself is not changed
  const std::string want = with_blocks("2", "A", kAgentBlock + session_block("DM", "Talk plainly."));
  EXPECT_EQ(forward(prompt("2", "A")), want);
  EXPECT_EQ(forward(prompt("3", "A")), with_blocks("3", "A", kAgentBlock + session_block("DM", "Talk plainly.")));
  // Another session has no guidance; a prompt without a prompt array is left alone.
  EXPECT_EQ(forward(prompt("4", "B")), prompt("4", "B"));
  const std::string bare = R"({"jsonrpc":"2.0","id":5,"method":"session/prompt","params":{"sessionId":"A"}})";
  EXPECT_EQ(forward(bare), bare);
  // Fetched once per set-up: two kinds, two requests.
  EXPECT_EQ(api_->requests().size(), 2u);
}

TEST_F(GuidanceTest, NewSessionIsStagedUntilTheChildNamesIt) {
  api_->answer("DM", 200, "T");
  api_->answer("AGENT", 404, "");
  const std::string session_new = R"({"jsonrpc":"2.0","id":"n1","method":"session/new","params":{"cwd":"/w","mcpServers":[]}})";
  forward(session_new);
  EXPECT_EQ(pod_->guidance->snapshot().staged.size(), 1u);

  // An error answer drops the staged text.
  const std::string failed = R"({"jsonrpc":"2.0","id":"n1","error":{"code":1,"message":"x"}})";
  Value failed_value = json(failed);
  pod_->handle_agent_value(failed, failed_value);
  EXPECT_TRUE(pod_->guidance->snapshot().staged.empty());
  EXPECT_EQ(forward(prompt("2", "S")), prompt("2", "S"));

  forward(session_new);
  const std::string answer = R"({"jsonrpc":"2.0","id":"n1","result":{"sessionId":"S"}})";
  Value answer_value = json(answer);
  EXPECT_EQ(pod_->handle_agent_value(answer, answer_value).kind, CallbackForward::Kind::Unchanged);
  // No agent instructions were fetched: only the session block.
  EXPECT_EQ(forward(prompt("3", "S")), with_blocks("3", "S", session_block("DM", "T")));
}

TEST_F(GuidanceTest, PromptWaitsForARunningSetUp) {
  api_->answer("DM", 200, "Fresh.");
  api_->answer("AGENT", 200, "Be kind.");
  auto [release, gate] = base::async::oneshot::make<bool>();
  {
    std::lock_guard lock(api_->mutex);
    api_->gate.emplace(std::move(gate));
  }
  const std::string load = R"({"jsonrpc":"2.0","id":1,"method":"session/load","params":{"sessionId":"A"}})";
  auto setup = boost::asio::co_spawn(runtime_.executor(), PodCapabilities::handle_client_value(pod_, load, json(load)),
                                     boost::asio::use_future);
  // The set-up registers itself before it fetches; wait for that, then prompt.
  while (!pod_->guidance->snapshot().pending.contains("A")) std::this_thread::yield();
  Value request = json(prompt("2", "A"));
  auto composed = boost::asio::co_spawn(runtime_.executor(), Guidance::compose(pod_->guidance, request),
                                        boost::asio::use_future);
  (void)release.send(true);
  EXPECT_TRUE(composed.get());
  setup.get();
  EXPECT_EQ(base::json::write_compact(request), with_blocks("2", "A", kAgentBlock + session_block("DM", "Fresh.")));
  EXPECT_TRUE(pod_->guidance->snapshot().pending.empty());
}

TEST_F(GuidanceTest, RoomGuidanceSwitchesOnceAndDropsEarlierResults) {
  api_->answer("DM", 200, "dm text");
  api_->answer("MULTI", 200, "room text");
  api_->answer("AGENT", 200, "Be kind.");
  forward(R"({"jsonrpc":"2.0","id":1,"method":"session/load","params":{"sessionId":"A"}})");
  pod_->use_room_guidance();
  auto state = pod_->guidance->snapshot();
  EXPECT_EQ(state.kind, "MULTI");
  EXPECT_TRUE(state.texts.empty());
  EXPECT_EQ(state.agent_instructions, "Be kind.");  // survives the switch
  EXPECT_EQ(state.cleared_generation, state.generation);
  pod_->use_room_guidance();
  EXPECT_EQ(pod_->guidance->snapshot().cleared_generation, state.cleared_generation);

  forward(R"({"jsonrpc":"2.0","id":2,"method":"session/resume","params":{"sessionId":"A"}})");
  EXPECT_EQ(forward(prompt("3", "A")), with_blocks("3", "A", kAgentBlock + session_block("MULTI", "room text")));
  EXPECT_EQ(api_->requests().back().path == "/agents/base/MULTI" || api_->requests().back().path == "/agents/base/AGENT",
            true);
}

TEST_F(GuidanceTest, RetirementDropsRunningSetUpsButKeepsTexts) {
  api_->answer("DM", 200, "kept");
  forward(R"({"jsonrpc":"2.0","id":1,"method":"session/load","params":{"sessionId":"A"}})");
  pod_->retire_pending_calls();
  auto state = pod_->guidance->snapshot();
  EXPECT_EQ(state.texts.at("A"), "kept");
  EXPECT_TRUE(state.pending.empty());
  EXPECT_EQ(forward(prompt("2", "A")), with_blocks("2", "A", session_block("DM", "kept")));
}

TEST_F(GuidanceTest, DebugOverrideReplacesOnlyAFetchedText) {
  char tmpl[] = "/tmp/caps-guid-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  std::ofstream(dir / "DM.md") << "from file";
  Guidance::Config config;
  config.context_dir = dir;
  config.debug = true;
  auto debug = guidance(config);
  api_->answer("DM", 200, "from backend");
  EXPECT_EQ(fetch(debug, "DM"), "from file");
  api_->answer("DM", 500, "");
  EXPECT_EQ(fetch(debug, "DM"), std::nullopt);
  // Without debug the file is never read.
  config.debug = false;
  api_->answer("DM", 200, "from backend");
  EXPECT_EQ(fetch(guidance(config), "DM"), "from backend");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace bridge::capabilities
