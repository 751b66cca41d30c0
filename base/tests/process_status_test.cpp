#include <gtest/gtest.h>

#include <fmt/format.h>
#include <csignal>
#include <cerrno>
#include <unistd.h>

#include "base/process/process.hpp"

namespace base::process {
namespace {

TEST(ProcessExitStatus, RendersLikeThePlatform) {
  struct Case {
    int wait_status;
    const char* text;
    bool success;
  };
  const Case cases[] = {
      {0, "exit status: 0", true},
      {3 << 8, "exit status: 3", false},
      {255 << 8, "exit status: 255", false},
      {SIGKILL, "signal: 9 (SIGKILL)", false},
      {SIGTERM, "signal: 15 (SIGTERM)", false},
      {SIGINT, "signal: 2 (SIGINT)", false},
      {SIGHUP, "signal: 1 (SIGHUP)", false},
      {SIGPIPE, "signal: 13 (SIGPIPE)", false},
      {SIGQUIT, "signal: 3 (SIGQUIT)", false},
      {SIGUSR1, "signal: 10 (SIGUSR1)", false},
      {SIGUSR2, "signal: 12 (SIGUSR2)", false},
      {SIGALRM, "signal: 14 (SIGALRM)", false},
      {SIGBUS, "signal: 7 (SIGBUS)", false},
      {SIGFPE, "signal: 8 (SIGFPE)", false},
      {SIGILL, "signal: 4 (SIGILL)", false},
      {SIGTRAP, "signal: 5 (SIGTRAP)", false},
      {SIGSYS, "signal: 31 (SIGSYS)", false},
      {SIGABRT, "signal: 6 (SIGABRT)", false},
      {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)", false},
      {40, "signal: 40", false},  // a real-time signal has no name here
  };
  for (const auto& c : cases) {
    auto status = ExitStatus::from_wait_status(c.wait_status);
    EXPECT_EQ(status.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", status), c.text);
    EXPECT_EQ(status.success(), c.success) << c.text;
  }
  EXPECT_EQ(ExitStatus::exited(3), ExitStatus::from_wait_status(3 << 8));
  EXPECT_EQ(ExitStatus::exited(3).code(), 3);
  EXPECT_EQ(ExitStatus::signaled(9).signal(), 9);
  EXPECT_EQ(ExitStatus::signaled(9).code(), std::nullopt);
}

TEST(ProcessSigpipe, IgnoredSigpipeTurnsIntoEpipe) {
  ignore_sigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);  // without the helper this would end the test program
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace base::process
