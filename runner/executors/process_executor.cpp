#include "runner/executors/process_executor.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/async/time.hpp"
#include "base/text/text.hpp"
#include "runner/executors/capture.hpp"
#include "runner/state/store.hpp"

namespace runner::executors {

namespace asio = boost::asio;
using runner::protocol::LaunchConfig;

namespace {

constexpr std::array<std::string_view, 17> kAllowList = {
    "PATH", "HOME", "USER", "LANG", "TMPDIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
    "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};

constexpr std::array<std::string_view, 9> kManagedConfig = {
    "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "CLAUDE_CONFIG_DIR",
    "CODEX_HOME", "OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR", "OPENCODE_DB"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kProxyPairs = {{
    {"HTTP_PROXY", "http_proxy"}, {"HTTPS_PROXY", "https_proxy"}, {"ALL_PROXY", "all_proxy"}, {"NO_PROXY", "no_proxy"}}};

bool starts_with_xdg(std::string_view name) { return name.starts_with("XDG_"); }

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::filesystem::path> runner_exe_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

// The file a bare name would run as, through the child's PATH.
std::optional<std::filesystem::path> search_path(std::string_view program, const Environment& env) {
  if (program.find('/') != std::string_view::npos) return std::filesystem::path(program);
  auto it = env.find("PATH");
  if (it == env.end()) return std::nullopt;
  std::string_view rest = it->second;
  while (true) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    auto candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / std::string(program);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::optional<std::string> file_sha256(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  std::array<unsigned char, 65536> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) {
    if (EVP_DigestUpdate(ctx.get(), buf.data(), n) != 1) return std::nullopt;
  }
  if (std::ferror(f.get())) return std::nullopt;
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md.data(), &len) != 1) return std::nullopt;
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace

base::Result<void> validate_launch(Executor kind, const LaunchConfig& config) {
  if (auto ok = config.validate(); !ok) return ok;
  if (config.workdir && (!std::filesystem::path(*config.workdir).is_absolute() ||
                         config.workdir->find('\0') != std::string::npos)) {
    return base::fail("launch workdir must be absolute");
  }
  if (config.command.empty()) {
    return base::fail(fmt::format("launch command must not be empty; command[0] is the {}",
                                  kind == Executor::Process ? "program" : "image reference"));
  }
  if (base::text::trim(config.command.front()).empty()) return base::fail("launch command[0] must not be blank");
  return {};
}

Environment marker_env(std::string_view runner_id, std::string_view agent_id, std::uint32_t launch_epoch) {
  return {{std::string(kRunnerIdVar), std::string(runner_id)},
          {std::string(kAgentIdVar), std::string(agent_id)},
          {std::string(kLaunchEpochVar), fmt::format("{}", launch_epoch)}};
}

Environment launch_environment(const LaunchConfig& config, std::string_view runner_id, std::string_view agent_id,
                               std::uint32_t launch_epoch) {
  Environment env = config.env;
  for (const auto& [k, v] : config.secrets) env[k] = v;
  for (auto& [k, v] : marker_env(runner_id, agent_id, launch_epoch)) env[k] = v;
  return env;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v || !base::text::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool acceptable_config_value(std::string_view name, std::string_view value) {
  if (value.empty() || !base::text::is_valid_utf8(value) || runner::state::has_control_character(value)) return false;
  if (value.front() == '/') return true;
  if (name == "OPENCODE_DB") {
    // A bare file name: one plain component.
    return value != "." && value != ".." && value.find_first_of("/:\\") == std::string_view::npos;
  }
  return false;
}

Environment child_environment(const EnvLookup& runner_env, const Environment& launch_env) {
  Environment base;
  for (auto name : kAllowList) {
    if (starts_with_xdg(name)) continue;
    if (auto v = runner_env(name)) base[std::string(name)] = *v;
  }
  Environment managed;
  for (auto name : kManagedConfig) {
    if (auto v = runner_env(name); v && acceptable_config_value(name, *v)) managed[std::string(name)] = *v;
  }
  for (const auto& [k, v] : managed) {
    if (starts_with_xdg(k)) base[k] = v;
  }
  if (!base.contains("PATH")) {
    auto home = base.find("HOME");
    base["PATH"] = home != base.end() && !home->second.empty()
                       ? fmt::format("{}/.local/bin:{}", home->second, kSystemPath)
                       : std::string(kSystemPath);
  }
  for (auto [upper, lower] : kProxyPairs) {
    if (launch_env.contains(std::string(upper)) || launch_env.contains(std::string(lower))) {
      base.erase(std::string(upper));
      base.erase(std::string(lower));
    }
  }
  if (auto mode = launch_env.find("VRELL_ACP_CONFIG_MODE"); mode != launch_env.end() && mode->second == "user") {
    for (const auto& [k, v] : managed) base[k] = v;
  }
  for (const auto& [k, v] : launch_env) base[k] = v;
  return base;
}

std::string resolve_program(std::string_view name, const std::optional<std::filesystem::path>& runner_dir) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (runner_dir) {
    for (const auto& candidate : {*runner_dir / "bin" / std::string(name), *runner_dir / std::string(name)}) {
      if (is_executable_file(candidate)) return candidate.string();
    }
  }
  return std::string(name);
}

base::Result<LaunchedProcess> launch_process(const asio::any_io_executor& executor, std::string_view runner_id,
                                             const runner::protocol::AssignmentStart& start,
                                             const std::filesystem::path& agent_dir, const EnvLookup& runner_env) {
  const LaunchConfig& c = start.launch_config;
  if (auto ok = validate_launch(Executor::Process, c); !ok) return std::unexpected(ok.error());
  const std::string program = resolve_program(c.command.front(), runner_exe_dir());

  base::process::Command cmd(program);
  for (std::size_t i = 1; i < c.command.size(); ++i) cmd.arg(c.command[i]);
  for (const auto& a : c.args) cmd.arg(a);
  const Environment env = child_environment(runner_env, launch_environment(c, runner_id, start.agent_id, start.launch_epoch));
  for (const auto& [k, v] : env) cmd.set_env(k, v);
  cmd.inherit_env = false;
  if (c.workdir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*c.workdir, ec)) return base::fail("process workdir must be an existing directory");
    cmd.cwd = *c.workdir;
  }
  const bool piped = c.workdir.has_value();
  cmd.set_stdin(base::process::Stdio::Null);
  cmd.set_stdout(piped ? base::process::Stdio::Pipe : base::process::Stdio::Null);
  cmd.set_stderr(piped ? base::process::Stdio::Pipe : base::process::Stdio::Null);

  auto child = base::process::spawn(executor, cmd);
  if (!child) return std::unexpected(child.error().context(fmt::format("spawn process executor child {}", program)));

  LaunchedProcess launched{std::move(*child), 0, 0, logs::make_capture_health(), logs::make_capture_health(), {}};
  if (piped) {
    const auto capture_dir = agent_dir / ".quellan";
    if (auto out = launched.child.take_stdout()) {
      drain_agent_output(out->release(), agent_log_sink(capture_dir, "out"), launched.out);
    }
    if (auto err = launched.child.take_stderr()) {
      drain_agent_output(err->release(), agent_log_sink(capture_dir, "err"), launched.err);
    }
  }
  const pid_t pid = launched.child.id();
  if (pid <= 0) return base::fail("spawned child reports no pid");
  launched.pid = static_cast<std::uint32_t>(pid);
  launched.pgid = launched.pid;
  if (auto file = search_path(program, env)) launched.executable_sha256 = file_sha256(*file);
  return launched;
}

asio::awaitable<base::Result<base::process::ExitStatus>> stop_process(LaunchedProcess& launched, StopDurations d) {
  auto polled = launched.child.try_wait();
  if (!polled) co_return std::unexpected(polled.error().context("poll process executor child"));
  if (*polled) co_return **polled;
  if (launched.pgid != 0) ::kill(-static_cast<pid_t>(launched.pgid), SIGTERM);
  auto op61 = base::async::timeout(d.term_wait, launched.child.wait());
  auto waited = co_await std::move(op61);
  if (waited) {
    if (!*waited) co_return std::unexpected(waited->error().context("wait on terminated process group"));
    co_return **waited;
  }
  if (launched.pgid != 0) ::kill(-static_cast<pid_t>(launched.pgid), SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + d.kill_wait;
  for (;;) {
    auto again = launched.child.try_wait();
    if (!again) co_return std::unexpected(again.error().context("wait on killed process group"));
    if (*again) co_return **again;
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(base::Error(fmt::format("process group {} did not exit after SIGKILL", launched.pgid)));
    }
    co_await base::async::sleep(d.kill_poll);
  }
}

}  // namespace runner::executors
