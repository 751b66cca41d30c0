// The base runner command and the login-shell PATH probe.
#include "desktop/runner/launch.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text/text.hpp"
#include "desktop/runner/spawn.hpp"

extern char** environ;

namespace desktop::runner {
namespace {

constexpr std::array<std::string_view, 19> kAllowList{
    "HOME",       "USER",          "LOGNAME",         "TMPDIR",      "LANG",         "LC_ALL",      "DOCKER_HOST",
    "DOCKER_TLS_VERIFY", "DOCKER_CERT_PATH", "XDG_RUNTIME_DIR", "SSL_CERT_FILE", "SSL_CERT_DIR", "SystemRoot", "WINDIR",
    "USERPROFILE", "LOCALAPPDATA", "APPDATA",       "TEMP",            "TMP"};
constexpr std::array<std::string_view, 9> kAgentTools{"XDG_CONFIG_HOME", "XDG_DATA_HOME",       "XDG_CACHE_HOME",
                                                      "XDG_STATE_HOME",  "CLAUDE_CONFIG_DIR",   "CODEX_HOME",
                                                      "OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR", "OPENCODE_DB"};
constexpr std::array<std::string_view, 4> kSystemDirs{"/usr/bin", "/bin", "/usr/sbin", "/sbin"};

constexpr std::string_view kBegin = "__QUELLAN_SHELL_ENV_BEGIN__";
constexpr std::string_view kPathPrefix = "__QUELLAN_SHELL_PATH__:";
constexpr std::string_view kEnd = "__QUELLAN_SHELL_ENV_END__";
constexpr const char* kScript =
    "echo __QUELLAN_SHELL_ENV_BEGIN__; printf '__QUELLAN_SHELL_PATH__:%s\\n' \"$PATH\"; echo __QUELLAN_SHELL_ENV_END__";

// U+0000..U+001F and U+007F..U+009F in valid UTF-8.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// The PATH line between the markers, per the probe's rules.
std::optional<std::string> path_from_output(std::string_view text) {
  auto begin = text.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  auto rest = text.substr(begin + kBegin.size());
  auto end = rest.find(kEnd);
  if (end == std::string_view::npos) return std::nullopt;
  auto inner = rest.substr(0, end);
  while (!inner.empty()) {
    auto nl = inner.find('\n');
    auto line = inner.substr(0, nl);
    inner = nl == std::string_view::npos ? std::string_view() : inner.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with(kPathPrefix)) continue;
    auto value = base::text::trim(line.substr(kPathPrefix.size()));
    if (value.find('/') != std::string_view::npos) return std::string(value);
  }
  return std::nullopt;
}

// The reader's one-shot hand-over.
struct HandOver {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::optional<std::string> text;
};

}  // namespace

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated name; the environment block is scanned for an exact key.
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
        return std::string(entry.substr(name.size() + 1));
    }
    return std::nullopt;
  };
}

bool agent_tool_value_ok(std::string_view name, std::string_view value) {
  if (value.empty() || !base::text::is_valid_utf8(value) || has_control(value)) return false;
  if (value.front() == '/') return true;
  if (name != "OPENCODE_DB") return false;
  // A plain file name: one normal component, no separators of any platform.
  if (value == "." || value == "..") return false;
  return value.find_first_of("/\\:") == std::string_view::npos;
}

std::optional<std::string> effective_runner_path(const std::optional<std::string>& desktop_path,
                                                 const std::function<std::optional<std::string>()>& login_shell) {
  if (desktop_path && base::text::is_valid_utf8(*desktop_path)) {
    std::string_view rest = *desktop_path;
    bool any = false, beyond_system = false;
    while (true) {
      auto colon = rest.find(':');
      auto piece = rest.substr(0, colon);
      if (!piece.empty()) {
        any = true;
        bool system = false;
        for (auto dir : kSystemDirs) system = system || piece == dir;
        beyond_system = beyond_system || !system;
      }
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
    if (any && beyond_system) return desktop_path;
  }
  if (auto shell = login_shell()) return shell;
  return desktop_path;
}

std::optional<std::string> probe_login_shell(const std::string& shell, std::chrono::milliseconds deadline) {
  auto started = std::chrono::steady_clock::now();
  base::process::Command command(shell);
  command.arg("-l").arg("-i").arg("-c").arg(kScript);
  command.inherit_env = true;
  command.stdin_mode = base::process::Stdio::Null;
  command.stdout_mode = base::process::Stdio::Pipe;
  command.stderr_mode = base::process::Stdio::Null;
  // An interactive shell in our terminal's session would stop on SIGTTIN; its own session has none.
  command.new_session = true;
  auto child = spawn_child(command);
  if (!child) return std::nullopt;
  int fd = take_fd(child->take_stdout());
  if (fd < 0) {
    kill_and_reap(*child);
    return std::nullopt;
  }
  auto hand_over = std::make_shared<HandOver>();
  try {
    std::thread([fd, hand_over] {
      std::string text;
      char buffer[4096];
      bool ok = true;
      for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      ::close(fd);
      std::lock_guard lock(hand_over->mutex);
      if (ok && base::text::is_valid_utf8(text)) hand_over->text = std::move(text);
      hand_over->done = true;
      hand_over->ready.notify_all();
    }).detach();
  } catch (...) {
    ::close(fd);
    kill_and_reap(*child);
    return std::nullopt;
  }
  std::optional<std::string> text;
  {
    std::unique_lock lock(hand_over->mutex);
    hand_over->ready.wait_until(lock, started + deadline, [&] { return hand_over->done; });
    if (hand_over->done) text = std::move(hand_over->text);
  }
  if (!text) {
    kill_and_reap(*child);
    return std::nullopt;
  }
  wait_exit(*child);
  return path_from_output(*text);
}

std::optional<std::string> login_shell_path(std::chrono::milliseconds deadline) {
  // Write-once for the process; a caller arriving during the probe waits for its outcome.
  static std::once_flag once;
  static std::optional<std::string> outcome;
  std::call_once(once, [deadline] {
    const char* shell = std::getenv("SHELL");
    if (shell && *shell) outcome = probe_login_shell(shell, deadline);
  });
  return outcome;
}

base::process::Command base_runner_command(const std::filesystem::path& runner, const std::filesystem::path& settings_dir,
                                           const EnvLookup& env,
                                           const std::function<std::optional<std::string>()>& login_shell) {
  base::process::Command command(runner.string());
  command.inherit_env = false;
  for (auto name : kAllowList) {
    if (auto value = env(name)) command.set_env(std::string(name), *value);
  }
  for (auto name : kAgentTools) {
    if (auto value = env(name); value && agent_tool_value_ok(name, *value)) command.set_env(std::string(name), *value);
  }
  if (auto path = effective_runner_path(env("PATH"), login_shell)) command.set_env("PATH", *path);
  command.set_env("VRELL_ACP_RUNNER_DIR", (settings_dir / "state").string());
  return command;
}

}  // namespace desktop::runner
