#pragma once
// A private PulseAudio daemon for one test process: its own runtime directory and home, two null
// sinks and two null sources, no idle exit. This process and its children (pactl) reach it through
// PULSE_SERVER and PULSE_COOKIE, so ALSA's pulse plugin (and with it PortAudio's default devices)
// plays and records through it. PulseAudio runs as root with a warning, so CI needs no other user.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace desktop::testing {

class PulseServer {
 public:
  PulseServer() {
    char templ[] = "/tmp/quellan-pulse-XXXXXX";
    if (!::mkdtemp(templ)) return;
    dir_ = templ;
    std::filesystem::create_directories(dir_ + "/runtime");
    std::filesystem::permissions(dir_ + "/runtime", std::filesystem::perms::owner_all);
    std::ofstream(dir_ + "/script.pa") << "load-module module-native-protocol-unix\n"
                                          "load-module module-null-sink sink_name=speaker_a\n"
                                          "load-module module-null-sink sink_name=speaker_b\n"
                                          "load-module module-null-source source_name=mic_a\n"
                                          "load-module module-null-source source_name=mic_b\n"
                                          "set-default-sink speaker_a\n"
                                          "set-default-source mic_a\n";
    ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/runtime/native").c_str(), 1);
    ::setenv("PULSE_COOKIE", (dir_ + "/home/.config/pulse/cookie").c_str(), 1);
    // A JACK client must not start a JACK server while ALSA's devices are probed.
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    std::vector<std::string> args = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--system=no", "-F", dir_ + "/script.pa",
                                     "--log-target=stderr"};
    std::vector<std::string> env = {"HOME=" + dir_ + "/home", "PULSE_RUNTIME_PATH=" + dir_ + "/runtime",
                                    "XDG_RUNTIME_DIR=" + dir_ + "/runtime", "PATH=/usr/local/bin:/usr/bin:/bin"};
    std::filesystem::create_directories(dir_ + "/home");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (std::system("pactl info >/dev/null 2>&1") == 0) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~PulseServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("PULSE_COOKIE");
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  std::string log() const {
    std::ifstream in(dir_ + "/log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A command's standard output; nothing when it fails.
  static std::optional<std::string> output(const std::string& command) {
    FILE* out = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!out) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    return ::pclose(out) == 0 ? std::optional(text) : std::nullopt;
  }

  struct Stream {
    std::string index;   // the stream's own index: a new stream gets a new one
    std::string device;  // the name of the source or sink it runs on
    friend bool operator==(const Stream&, const Stream&) = default;
  };
  // The streams of one kind ("source-outputs" on "sources", "sink-inputs" on "sinks"), with the
  // devices' names as listed once before (`names` from `device_names`): one pactl call a look.
  using Names = std::vector<std::pair<std::string, std::string>>;  // index, name
  static Names device_names(const std::string& devices) {
    Names out;
    std::istringstream lines(output("pactl list short " + devices).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      auto f = fields(line);
      if (f.size() >= 2) out.emplace_back(f[0], f[1]);
    }
    return out;
  }
  static std::vector<Stream> streams(const std::string& kind, const Names& names) {
    std::vector<Stream> out;
    std::istringstream lines(output("pactl list short " + kind).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      auto f = fields(line);
      if (f.size() < 2) continue;
      for (const auto& [index, name] : names) {
        if (index == f[1]) out.push_back({f[0], name});
      }
    }
    return out;
  }

 private:
  static std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::istringstream s(line);
    for (std::string part; std::getline(s, part, '\t');) f.push_back(part);
    return f;
  }

  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace desktop::testing
