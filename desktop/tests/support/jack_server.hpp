#pragma once
// A private JACK server on the dummy backend: a paced sound device without a sound card. PortAudio
// finds it as its default devices through JACK_DEFAULT_SERVER, on a machine whose ALSA has no
// devices: ALSA's plugin configurations (its `jack` and `pulse` devices, installed with a sound
// server) are left out, or PortAudio would take its defaults from ALSA's `jack` device instead.

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace desktop::testing {

class JackServer {
 public:
  explicit JackServer(int rate) : name_("quellan-test-" + std::to_string(::getpid())) {
    ::setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    plain_alsa_ = plain_alsa_config(name_);
    if (!plain_alsa_.empty()) ::setenv("ALSA_CONFIG_PATH", plain_alsa_.c_str(), 1);
    run(std::string("sh ") + VRELL_SOURCE_DIR + "/desktop/tests/support/jack_clear_stale.sh");
    // `jack_wait -w` gives up at once while a server is still starting, and servers started side by
    // side can lose their start to the shared registry: poll, and start again if one died.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      spawn(rate);
      while (pid_ > 0 && !ready_ && std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        ready_ = running();
        if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  ~JackServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!plain_alsa_.empty()) ::unlink(plain_alsa_.c_str());
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // Runs a shell command with this server as the default; true on exit status 0.
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

 private:
  // ALSA's main configuration without its first top-level `@hooks` block, the one that loads the
  // plugin configurations; empty when there is none to read.
  static std::string plain_alsa_config(const std::string& name) {
    std::ifstream in("/usr/share/alsa/alsa.conf");
    if (!in) return {};
    std::ostringstream out;
    std::string line;
    bool skipping = false, skipped = false;
    while (std::getline(in, line)) {
      if (!skipped && !skipping && line.rfind("@hooks [", 0) == 0) {
        skipping = true;
        continue;
      }
      if (skipping) {
        if (line.rfind("]", 0) == 0) skipping = false, skipped = true;
        continue;
      }
      out << line << '\n';
    }
    const std::string path = "/tmp/" + name + "-alsa.conf";
    std::ofstream file(path, std::ios::trunc);
    file << out.str();
    return file ? path : std::string{};
  }

  void spawn(int rate) {
    std::vector<std::string> args = {"jackd", "--no-realtime", "-n", name_, "-d", "dummy",
                                     "-r",    std::to_string(rate), "-p", "480"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "jackd", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // `jack_wait -c` exits 0 either way and says "running" or "not running".
  static bool running() {
    FILE* out = ::popen("jack_wait -c 2>/dev/null", "r");
    if (!out) return false;
    char line[64] = {};
    const bool got = std::fgets(line, sizeof line, out) != nullptr;
    ::pclose(out);
    return got && std::string(line) == "running\n";
  }

  std::string name_;
  std::string plain_alsa_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace desktop::testing
