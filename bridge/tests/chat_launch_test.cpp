// The agent launch command of hosted relay mode: the agent name, the argument rules by name and
// the environment edits over the bridge's environment.

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge/chat/launch.hpp"

namespace {

using bridge::chat::launch::agent_name;
using bridge::chat::launch::child_command;
using Strings = std::vector<std::string>;

adapters::mirel::Args args(std::string command, std::optional<Strings> agent_args = std::nullopt) {
  adapters::mirel::Args a;
  a.agent_command = std::move(command);
  a.agent_args = std::move(agent_args);
  return a;
}

TEST(ChatLaunch, AgentNamesComeFromTheCommandsLastPathPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/bin/Goose.EXE", "goose"},
      {"C:\\Agents\\Claude_Code.cmd", "claude-code"},
      {"/srv/hermes-acp/", "hermes-acp"},
      {"/usr/local/bin/hermes-agent/", "hermes-agent"},
      {"Mirel Agent.BAT", "mirel-agent"},
      {"tool.exe.bat", "tool.exe"},
      {"a.sh", "a.sh"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& [command, name] : cases) EXPECT_EQ(agent_name(command), name) << command;
}

TEST(ChatLaunch, ArgumentsFollowTheAgentsRules) {
  struct Case {
    std::string command;
    std::optional<Strings> given;
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"goose", std::nullopt, {"acp"}},
      {"goose", Strings{"", ""}, {"acp"}},
      {"goose", Strings{"serve"}, {"serve"}},
      {"goose", Strings{"acp"}, {"acp"}},
      {"codex", Strings{"ACP"}, {}},
      {"codex", Strings{"acp", "--x"}, {"acp", "--x"}},
      {"/bin/claude-agent-acp", Strings{"", "Acp"}, {}},
      {"Mirel Agent.BAT", Strings{"acp"}, {}},
      {"other", Strings{"acp"}, {"acp"}},
      {"", Strings{"", "a", "", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto command = child_command(args(c.command, c.given), {});
    EXPECT_EQ(command.program, c.command);
    EXPECT_EQ(command.args, c.expected) << c.command;
  }
}

TEST(ChatLaunch, TheRelaySecretsAreRemovedWhateverTheirCase) {
  const adapters::mirel::Environment env = {
      {"mirel_api_token", "a"},   {"Nostr_Private_Key", "b"}, {"MIREL_ACP_AGENTS_FILE", "c"},
      {"MIREL_RELAY_URL", "ws://r/"}, {"mirel_auth_tag_extra", "kept"}, {"PATH", "/bin"},
  };
  auto command = child_command(args("goose"), env);
  EXPECT_TRUE(command.inherit_env);
  Strings removed = command.env_remove;
  std::sort(removed.begin(), removed.end());
  const Strings expected = {"MIREL_ACP_AGENTS_FILE", "MIREL_ACP_PRIVATE_KEY", "MIREL_API_TOKEN", "MIREL_AUTH_TAG",
                            "MIREL_PRIVATE_KEY",     "NOSTR_PRIVATE_KEY",     "Nostr_Private_Key", "mirel_api_token"};
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(command.env.empty());
}

TEST(ChatLaunch, MirelAgentAndHermesGetTheirSettings) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(child_command(args("Mirel Agent.BAT"), {}).env, (Env{{"MIREL_AGENT_REQUIRE_REPLY", "0"}}));
  EXPECT_EQ(child_command(args("/usr/local/bin/hermes-agent/"), {}).env,
            (Env{{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}}));
  EXPECT_EQ(child_command(args("hermes"), {}).env, (Env{{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}}));
  // Present under its exact name, even empty: the child inherits the bridge's value.
  EXPECT_TRUE(child_command(args("hermes-acp"), {{"HERMES_ACP_SKIP_CONFIGURED_MCP", ""}}).env.empty());
  EXPECT_EQ(child_command(args("hermes-acp"), {{"hermes_acp_skip_configured_mcp", "0"}}).env,
            (Env{{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}}));
  EXPECT_TRUE(child_command(args("goose"), {}).env.empty());
}

}  // namespace
