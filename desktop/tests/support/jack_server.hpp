#pragma once
// A private JACK server on the dummy backend: a paced sound device without a sound card. PortAudio
// finds it as its default devices through JACK_DEFAULT_SERVER, once ALSA offers none: the
// machine's ALSA plugin files (an ALSA "jack" device where libasound2-plugins is installed) would
// make ALSA PortAudio's default host API, so ALSA reads its base configuration alone.

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
    alsa_conf_ = "/tmp/" + name_ + "-alsa.conf";
    if (run(alsa_base_command(alsa_conf_))) ::setenv("ALSA_CONFIG_PATH", alsa_conf_.c_str(), 1);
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
    ::unlink(alsa_conf_.c_str());
  }
  // Writes ALSA's base configuration without its top hooks (which load /etc/alsa/conf.d, asound.conf
  // and the user's files) to `path`.
  static std::string alsa_base_command(const std::string& path) {
    return "sed '/^@hooks \\[/,/^\\]/d' /usr/share/alsa/alsa.conf > '" + path + "'";
  }
  bool ready() const { return ready_; }
  const std::string& name() const { return name_; }
  // Runs a shell command with this server as the default; true on exit status 0.
  static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

 private:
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
  std::string alsa_conf_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace desktop::testing
