#include <gtest/gtest.h>

#include <map>

#include "runner/executors/process_executor.hpp"

namespace runner::executors {
namespace {

using runner::protocol::LaunchConfig;

EnvLookup fake(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

std::optional<std::string> get(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
}

TEST(ChildEnvironmentTest, AllowListFallbackPathProxiesAndUserMode) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> runner;
    Environment launch;
    std::vector<std::pair<std::string, std::optional<std::string>>> want;
  };
  const std::string sys(kSystemPath);
  const Case cases[] = {
      {"only allow-listed names pass",
       {{"PATH", "/bin"}, {"HOME", "/h"}, {"OPENAI_API_KEY", "k"}, {"LANG", "C"}},
       {},
       {{"PATH", "/bin"}, {"HOME", "/h"}, {"LANG", "C"}, {"OPENAI_API_KEY", std::nullopt}}},
      {"fallback PATH with HOME", {{"HOME", "/h"}}, {}, {{"PATH", "/h/.local/bin:" + sys}}},
      {"fallback PATH without HOME", {}, {}, {{"PATH", sys}}},
      {"launch PATH wins", {{"HOME", "/h"}}, {{"PATH", "/opt/bin"}}, {{"PATH", "/opt/bin"}}},
      {"a launch proxy removes both inherited spellings",
       {{"HTTP_PROXY", "http://a"}, {"https_proxy", "http://b"}},
       {{"http_proxy", "http://c"}},
       {{"HTTP_PROXY", std::nullopt}, {"http_proxy", "http://c"}, {"https_proxy", "http://b"}}},
      {"managed config only in user mode", {{"CODEX_HOME", "/c"}}, {}, {{"CODEX_HOME", std::nullopt}}},
      {"user mode hands managed config on",
       {{"CODEX_HOME", "/c"}, {"OPENCODE_DB", "opencode.db"}},
       {{"VRELL_ACP_CONFIG_MODE", "user"}},
       {{"CODEX_HOME", "/c"}, {"OPENCODE_DB", "opencode.db"}}},
      {"only the exact word user", {{"CODEX_HOME", "/c"}}, {{"VRELL_ACP_CONFIG_MODE", "User"}}, {{"CODEX_HOME", std::nullopt}}},
      {"relative database path refused",
       {{"OPENCODE_DB", "./opencode.db"}},
       {{"VRELL_ACP_CONFIG_MODE", "user"}},
       {{"OPENCODE_DB", std::nullopt}}},
      {"XDG passes when absolute", {{"XDG_CONFIG_HOME", "/x"}, {"XDG_DATA_HOME", "rel"}}, {},
       {{"XDG_CONFIG_HOME", "/x"}, {"XDG_DATA_HOME", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto env = child_environment(fake(c.runner), c.launch);
    for (const auto& [name, value] : c.want) EXPECT_EQ(get(env, name), value) << c.what << ": " << name;
  }
}

TEST(ChildEnvironmentTest, MarkersOverrideLaunchValues) {
  LaunchConfig c;
  c.env = {{"VRELL_RUNNER_ID", "forged"}, {"A", "env"}};
  c.secrets = {{"A2", "secret"}, {"VRELL_RUNNER_AGENT_ID", "forged"}};
  auto env = launch_environment(c, "runner", "agent", 4);
  EXPECT_EQ(env["VRELL_RUNNER_ID"], "runner");
  EXPECT_EQ(env["VRELL_RUNNER_AGENT_ID"], "agent");
  EXPECT_EQ(env["VRELL_RUNNER_LAUNCH_EPOCH"], "4");
  EXPECT_EQ(env["A2"], "secret");
}

TEST(ValidateLaunchTest, Messages) {
  struct Case {
    std::vector<std::string> command;
    std::optional<std::string> workdir;
    Executor kind;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{"node"}, "/tmp", Executor::Process, std::nullopt},
      {{"node"}, "tmp", Executor::Process, "launch workdir must be absolute"},
      {{}, std::nullopt, Executor::Process, "launch command must not be empty; command[0] is the program"},
      {{}, std::nullopt, Executor::Docker, "launch command must not be empty; command[0] is the image reference"},
      {{" \t"}, std::nullopt, Executor::Process, "launch command[0] must not be blank"},
  };
  for (const auto& c : cases) {
    LaunchConfig config;
    config.command = c.command;
    config.workdir = c.workdir;
    config.executor = c.kind;
    auto r = validate_launch(c.kind, config);
    EXPECT_EQ(r ? std::nullopt : std::optional<std::string>(r.error().message()), c.error);
  }
}

}  // namespace
}  // namespace runner::executors
