/*
 * Exercises the workspace functions against real directories and symbolic links. The fixture gives
 * each test an empty root with a state directory inside. The tests then check which working
 * directory is chosen or refused, that agent directories are neither created nor removed through a
 * link, and which variables and directories configure adds. Refusals are compared by message text,
 * so rewording an error in the code under test breaks them.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include "runner/workspace/workspace.hpp"

namespace runner::workspace {
namespace {

namespace fs = std::filesystem;

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes that run at the same time apart. Tests within one process share
    // the path, so what an earlier one left is deleted first.
    root_ = fs::path(::testing::TempDir()) / ("ws-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    // resolve returns canonical paths, so the expected ones must be canonical too. Otherwise the
    // comparisons fail wherever the temporary directory is itself reached through a link.
    root_ = fs::canonical(root_);
    state_ = root_ / "state";
    fs::create_directories(state_);
  }
  // Success gives an empty string, so comparing with a message also fails when the call
  // unexpectedly succeeds.
  std::string error_of(const base::Result<fs::path>& r) { return r ? "" : r.error().message(); }
  fs::path root_, state_;
};

TEST_F(WorkspaceTest, ResolveRules) {
  const auto work = root_ / "work";
  // Create makes a named directory; start does not.
  EXPECT_EQ(error_of(resolve(state_, "agent-1", std::nullopt, (root_ / "missing").string(), false)),
            "resolve assignment workdir");
  auto created = resolve(state_, "agent-1", std::nullopt, work.string(), true);
  ASSERT_TRUE(created);
  EXPECT_EQ(*created, work);
  // The agent's own directory is made even though the work runs elsewhere. ".workspace" just fills
  // the last place in the path handed to the sandbox and is not created.
  EXPECT_TRUE(fs::is_directory(state_ / "agent" / "agent-1"));
  EXPECT_FALSE(fs::exists(state_ / "agent" / "agent-1" / ".workspace"));

  // A recorded directory may be repeated (trailing slash, or through a link) but not replaced.
  fs::create_directory_symlink(work, root_ / "link");
  EXPECT_TRUE(resolve(state_, "agent-1", work.string(), work.string() + "/", false));
  EXPECT_TRUE(resolve(state_, "agent-1", work.string(), (root_ / "link").string(), false));
  fs::create_directories(root_ / "other");
  EXPECT_EQ(error_of(resolve(state_, "agent-1", work.string(), (root_ / "other").string(), false)),
            "START/CREATE cannot replace retained workdir");
  // Here the recorded path is the link. It resolves to "work", which differs from what was
  // recorded, so it is refused although the directory exists.
  EXPECT_EQ(error_of(resolve(state_, "agent-1", (root_ / "link").string(), std::nullopt, false)),
            "retained workdir no longer resolves to its recorded root");

  EXPECT_EQ(error_of(resolve(state_, "agent/1", std::nullopt, std::nullopt, false)), "invalid agent workspace identity");
  EXPECT_EQ(error_of(resolve(state_, "agent-1", std::nullopt, "rel", false)),
            "assignment workdir must be an absolute directory path");

  // Without any directory: the password database's home, whatever HOME says.
  ::setenv("HOME", root_.c_str(), 1);
  auto home = resolve(state_, "agent-1", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(home);
  EXPECT_EQ(*home, fs::canonical(::getpwuid(::geteuid())->pw_dir));
}

TEST_F(WorkspaceTest, AgentDirectoryNeverThroughALink) {
  fs::create_directories(root_ / "elsewhere");
  // mkdirat finds the name taken and moves on; it is the open without following links that refuses
  // it.
  fs::create_directory_symlink(root_ / "elsewhere", state_ / "agent");
  auto refused = create_workspace(state_, "agent-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid_path");
  // This removes the link itself, so the calls below start with no "agent" directory at all, and
  // removing an unknown agent must still succeed.
  fs::remove(state_ / "agent");

  ASSERT_TRUE(remove_workspace(state_, "never-made"));
  ASSERT_TRUE(create_workspace(state_, "agent-1"));
  fs::create_directories(state_ / "agent" / "agent-1" / ".quellan");
  fs::create_directory_symlink(root_ / "elsewhere", state_ / "agent" / "agent-1" / "out");
  ASSERT_TRUE(remove_workspace(state_, "agent-1"));
  EXPECT_FALSE(fs::exists(state_ / "agent" / "agent-1"));
  EXPECT_TRUE(fs::exists(root_ / "elsewhere"));  // the link was removed, not followed
}

TEST_F(WorkspaceTest, ConfigureManagedDirectoriesAndHome) {
  const auto agent_dir = state_ / "agent" / "a";
  runner::protocol::LaunchConfig managed;
  // An empty value still counts as given: it is kept and no .claude directory is made.
  managed.env["CLAUDE_CONFIG_DIR"] = "";
  ASSERT_TRUE(configure(managed, agent_dir));
  EXPECT_EQ(managed.env["CLAUDE_CONFIG_DIR"], "");
  EXPECT_FALSE(fs::exists(agent_dir / ".claude"));
  EXPECT_EQ(managed.env["CODEX_HOME"], (agent_dir / ".codex").string());
  EXPECT_TRUE(fs::is_directory(agent_dir / ".codex"));
  EXPECT_EQ(managed.env["VRELL_HOME"], (agent_dir / ".quellan").string());

  runner::protocol::LaunchConfig user;
  // In user mode the two managed directories are left out, but VRELL_HOME is still set, here from
  // the HOME found among the secrets. It is only computed, so directory "b" is never made.
  user.secrets["VRELL_ACP_CONFIG_MODE"] = "user";
  user.secrets["HOME"] = "/home/someone";
  ASSERT_TRUE(configure(user, state_ / "agent" / "b"));
  EXPECT_FALSE(fs::exists(state_ / "agent" / "b"));
  EXPECT_FALSE(user.env.contains("CODEX_HOME"));
  EXPECT_EQ(user.env["VRELL_HOME"], "/home/someone/.quellan");
}

}  // namespace
}  // namespace runner::workspace
