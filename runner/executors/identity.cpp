#include "runner/executors/identity.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace runner::executors {

using runner::protocol::AssignmentState;

namespace {

struct ProcInfo {
  char state = '?';
  std::int64_t pgrp = 0;
  std::uint64_t start_ticks = 0;
  std::optional<std::uint32_t> ruid;
};

std::optional<std::string> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The kernel's record of the pid; none when unreadable or the process is a zombie (it has ended,
// only its exit status waits to be collected).
std::optional<ProcInfo> proc_info(std::uint32_t pid) {
  auto stat = read_all(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
  if (f.size() < 20 || f[0].empty()) return std::nullopt;
  ProcInfo info;
  info.state = f[0][0];
  if (info.state == 'Z' || info.state == 'X') return std::nullopt;
  try {
    info.pgrp = std::stoll(f[2]);
    info.start_ticks = std::stoull(f[19]);
  } catch (...) {
    return std::nullopt;
  }
  if (auto status = read_all(fmt::format("/proc/{}/status", pid))) {
    std::istringstream lines(*status);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("Uid:", 0) == 0) {
        std::istringstream uids(line.substr(4));
        std::uint32_t ruid = 0;
        if (uids >> ruid) info.ruid = ruid;
        break;
      }
    }
  }
  return info;
}

bool negative(std::uint32_t pid) { return static_cast<std::int32_t>(pid) < 0; }

bool probe(std::uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace

std::string start_identity(std::uint32_t pid) {
  if (negative(pid)) return fmt::format("unknown:{}", pid);
  auto info = proc_info(pid);
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
  if (!info || ticks_per_second <= 0) return fmt::format("unknown:{}", pid);
  const auto tps = static_cast<std::uint64_t>(ticks_per_second);
  return fmt::format("{}:{}", info->start_ticks / tps, (info->start_ticks % tps) * 1'000'000 / tps);
}

bool process_markers_match(std::uint32_t pid, std::string_view runner_id, std::string_view agent_id) {
  if (negative(pid)) return false;
  auto info = proc_info(pid);
  if (!info || !info->ruid) return false;
  if (info->pgrp != static_cast<std::int64_t>(pid) || *info->ruid != ::getuid()) return false;
  auto environ = read_all(fmt::format("/proc/{}/environ", pid));
  if (!environ || environ->empty()) return true;  // cannot be read: not provably foreign
  const std::string want_runner = fmt::format("VRELL_RUNNER_ID={}", runner_id);
  const std::string want_agent = fmt::format("VRELL_RUNNER_AGENT_ID={}", agent_id);
  bool runner_seen = false;
  bool agent_seen = false;
  std::string_view rest = *environ;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    const std::string_view entry = rest.substr(0, nul);
    runner_seen = runner_seen || entry == want_runner;
    agent_seen = agent_seen || entry == want_agent;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return runner_seen && agent_seen;
}

base::Result<bool> process_identity_alive(const IdentityInput& in) {
  if (!in.pid) {
    using S = AssignmentState;
    if (in.holds_child || in.state == S::Starting || in.state == S::Running || in.state == S::Stopping ||
        in.state == S::Failed) {
      return base::fail("process identity unknown; absence cannot be confirmed");
    }
    return false;
  }
  const std::uint32_t pid = *in.pid;
  if (negative(pid) || !probe(pid) || !proc_info(pid)) return false;
  if (!in.start_identity || in.start_identity->starts_with("unknown:")) return base::fail("process identity unknown");
  const std::string now = start_identity(pid);
  if (!now.starts_with("unknown:")) return now == *in.start_identity;
  if (!probe(pid)) return false;
  if (proc_info(pid)) return base::fail("process identity observation unavailable");
  return false;
}

}  // namespace runner::executors
