/*
 * Starts node as a child with its stdin and stdout on pipes, and takes the first line it prints as
 * the port for url(). The constructor blocks until that line or end of output, so a constructed
 * object has a port to connect to. The destructor closes the child's stdin, then signals and reaps
 * it.
 */
#pragma once
// Runs tests/support/fake_relay.mjs under node for the connection tests; closing its stdin ends it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

extern char** environ;

namespace relay_test {

class FakeRelay {
 public:
  FakeRelay() {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string script = std::string(VRELL_SOURCE_DIR) + "/tests/support/fake_relay.mjs";
    const char* argv[] = {VRELL_NODE, script.c_str(), nullptr};
    // After a failed spawn the parent's close of out[1] leaves no writer, so the read below ends
    // at once and the empty line throws.
    if (posix_spawn(&pid_, VRELL_NODE, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("fake relay did not start");
    port_ = line;
  }
  FakeRelay(const FakeRelay&) = delete;
  FakeRelay& operator=(const FakeRelay&) = delete;
  ~FakeRelay() {
    ::close(stdin_);
    // kill() with -1 would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::string url() const { return "ws://127.0.0.1:" + port_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string port_;
};

}  // namespace relay_test
