// A window that cannot be built: the program says so with the cause and ends with status 1,
// instead of an exception leaving GLib's callback and aborting the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/harness.hpp"

extern char** environ;

namespace desktop::testing {
namespace {

TEST(ShellBuild, AFailingBuildPrintsTheCauseAndEndsWithStatusOne) {
  const std::string tool = std::string(VRELL_BIN_DIR) + "/desktop_build_failure";
  const std::string err = work_dir() + "/build-failure.stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(tool.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::ifstream in(err);
  std::ostringstream text;
  text << in.rdbuf();
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
                                 << text.str();
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(text.str().find("error while building quellan desktop-ng: no display for the window\n"), std::string::npos)
      << text.str();
}

}  // namespace
}  // namespace desktop::testing
