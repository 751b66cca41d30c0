// Spawning and reaping for the runner manager.
#include "desktop/runner/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cerrno>

namespace desktop::runner {

base::Result<base::process::Child> spawn_child(const base::process::Command& command) {
  // Never run: the descriptors only need an owner, and exits are collected with waitpid.
  static auto* context = new boost::asio::io_context;
  return base::process::spawn(context->get_executor(), command);
}

int take_fd(std::optional<base::process::Pipe> pipe) {
  if (!pipe) return -1;
  int fd = pipe->release();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

void wait_exit(base::process::Child& child) {
  // Wait without reaping, so the child's own record collects the status.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(child.id()), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  (void)child.try_wait();
}

void kill_and_reap(base::process::Child& child) {
  (void)child.kill(SIGKILL);
  wait_exit(child);
}

}  // namespace desktop::runner
