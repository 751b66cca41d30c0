/*
 * Chooses the directory an assignment runs in and prepares the agent's own directory and
 * configuration variables. resolve checks the id, makes the agent directory through the sandbox
 * functions, then picks the recorded directory, the requested one or the owner's home, in that
 * order. Each candidate passes through existing, so a successful result is a canonical path to a
 * directory. configure works separately on a launch configuration, filling in variables that were
 * not given. The sandbox's short codes become error messages unchanged.
 */
#include "runner/workspace/workspace.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include <vector>

#include "base/text/text.hpp"
#include "runner/workspace/sandbox.hpp"

namespace runner::workspace {

namespace fs = std::filesystem;
using runner::protocol::LaunchConfig;

namespace {

constexpr std::string_view kAbsoluteRule = "assignment workdir must be an absolute directory path";

// A NUL is refused because system calls would stop reading the path there and act on a shorter
// one.
bool absolute_clean(std::string_view p) { return !p.empty() && p.front() == '/' && p.find('\0') == std::string_view::npos; }

// Component-wise equality, so a trailing separator does not matter.
bool same_components(const fs::path& a, const fs::path& b) {
  // Iterating "/a/b/" gives "/", "a", "b" and an empty last part; dropping the empty part makes it
  // equal to "/a/b".
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
      if (!c.empty()) out.push_back(c.string());
    }
    return out;
  };
  return parts(a) == parts(b);
}

// Asks the password database for the effective user, so the HOME variable has no influence.
base::Result<fs::path> owner_home() {
  std::size_t size = 16 * 1024;
  for (;;) {
    std::vector<char> buf(size);
    passwd pw{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the buffer was too small. It doubles from 16 KiB up to 1 MiB, and if that is
    // still too small the lookup fails.
    if (rc == ERANGE && size < 1024 * 1024) {
      size *= 2;
      continue;
    }
    // A user without an entry gives rc 0 and a null result, so both have to be checked.
    if (rc != 0 || !found) return base::fail("cannot resolve Runner OS owner's home; supply an explicit cwd");
    if (!found->pw_dir || found->pw_dir[0] == '\0') return base::fail("Runner OS owner has no home directory");
    // pw_dir points into buf, so the path must copy the text before the buffer goes away.
    return fs::path(found->pw_dir);
  }
}

// Returns a pointer into the configuration, or null if neither map has the name. An empty value is
// still found, so callers decide whether blank counts as given.
const std::string* lookup(const LaunchConfig& c, const std::string& name, bool secrets_first) {
  const auto& first = secrets_first ? c.secrets : c.env;
  const auto& second = secrets_first ? c.env : c.secrets;
  if (auto it = first.find(name); it != first.end()) return &it->second;
  if (auto it = second.find(name); it != second.end()) return &it->second;
  return nullptr;
}

}  // namespace

// With neither '/' nor '.' allowed, an id is one plain path segment and cannot be "..".
bool valid_agent_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<fs::path> existing(const fs::path& path) {
  if (!absolute_clean(path.native())) return base::fail(std::string(kAbsoluteRule));
  std::error_code ec;
  // canonical resolves links and fails if any part is missing, so the directory check below sees
  // the final target.
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(base::Error::from_code(ec).context("resolve assignment workdir"));
  if (!fs::is_directory(canonical, ec)) return base::fail("assignment workdir must be an existing directory");
  return canonical;
}

base::Result<void> create_workspace(const fs::path& state_dir, std::string_view agent_id) {
  // parent creates everything but the last segment, so ".workspace" is there to have "agent/{id}"
  // itself created. The returned descriptor is closed straight away.
  auto held = sandbox::parent(state_dir, fmt::format("agent/{}/.workspace", agent_id), true);
  if (!held) return base::fail(std::string(held.error()));
  return {};
}

base::Result<void> remove_workspace(const fs::path& state_dir, std::string_view agent_id) {
  if (!valid_agent_id(agent_id)) return base::fail("invalid agent workspace identity");
  auto root = sandbox::workspace_root(state_dir);
  if (!root) return base::fail(std::string(root.error()));
  sandbox::Dir agents(::openat(root->get(), "agent", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (agents.get() < 0) {
    // With no "agent" directory, no agent has a workspace, so there is nothing to remove and the
    // call succeeds.
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP) return base::fail("invalid_path");
    return base::fail("io_error");
  }
  if (auto removed = sandbox::remove_directory(agents.get(), std::string(agent_id)); !removed) {
    return base::fail(std::string(removed.error()));
  }
  return {};
}

base::Result<fs::path> resolve(const fs::path& state_dir, std::string_view agent_id,
                               const std::optional<std::string>& retained, const std::optional<std::string>& requested,
                               bool create_missing) {
  // The id becomes part of a path in create_workspace, so it has to be checked before that call.
  if (!valid_agent_id(agent_id)) return base::fail("invalid agent workspace identity");
  if (requested && !absolute_clean(*requested)) return base::fail(std::string(kAbsoluteRule));
  if (auto ok = create_workspace(state_dir, agent_id); !ok) return std::unexpected(ok.error());
  if (retained) {
    if (!absolute_clean(*retained)) return base::fail(std::string(kAbsoluteRule));
    auto kept = existing(*retained);
    if (!kept) return kept;
    // The recorded path must still be its own canonical form. If "/w" was recorded and has since
    // become a link to "/x", it resolves to "/x" and is refused, so work does not move silently.
    if (!same_components(*kept, *retained)) return base::fail("retained workdir no longer resolves to its recorded root");
    if (!requested) return kept;
    auto asked = existing(*requested);
    if (!asked) return asked;
    // Both sides are canonical here, so a request through a link or with a trailing slash matches
    // the recorded directory.
    if (same_components(*asked, *kept)) return kept;
    return base::fail("START/CREATE cannot replace retained workdir");
  }
  if (requested) {
    // Directories are made just for a request with nothing recorded; a recorded directory that has
    // vanished is an error even when create_missing is set.
    if (create_missing) {
      std::error_code ec;
      fs::create_directories(*requested, ec);
      if (ec) return std::unexpected(base::Error::from_code(ec).context("create explicit assignment workdir"));
    }
    return existing(*requested);
  }
  auto home = owner_home();
  if (!home) return home;
  return existing(*home);
}

// dir is compared as given against the canonical home, so pass a canonical path such as resolve
// returns.
bool is_owner_home(const fs::path& dir) {
  auto home = owner_home();
  if (!home) return false;
  auto canonical = existing(*home);
  return canonical && same_components(*canonical, dir);
}

base::Result<void> configure(LaunchConfig& config, const fs::path& agent_dir) {
  // New values are collected first and written at the end, so the lookups in between see the
  // configuration as the caller gave it.
  std::vector<std::pair<std::string, fs::path>> set;
  const std::string* mode = lookup(config, "VRELL_ACP_CONFIG_MODE", true);
  if (!(mode && *mode == "user")) {
    for (auto [var, dir] : {std::pair<const char*, const char*>{"CLAUDE_CONFIG_DIR", ".claude"}, {"CODEX_HOME", ".codex"}}) {
      // A variable present in either map is left alone, even if empty, and its directory is not
      // created.
      if (lookup(config, var, true)) continue;
      const fs::path path = agent_dir / dir;
      std::error_code ec;
      fs::create_directories(path, ec);
      if (ec) return std::unexpected(base::Error::from_code(ec).context("create managed runtime configuration"));
      set.emplace_back(var, path);
    }
  }
  const std::string* vrell_home = lookup(config, "VRELL_HOME", true);
  // Unlike the two variables above, a blank VRELL_HOME counts as not given and is replaced.
  if (!vrell_home || base::text::trim(*vrell_home).empty()) {
    const std::string* home = lookup(config, "HOME", true);
    // With HOME "/home/u" the result is "/home/u/.quellan"; with HOME missing or blank it lies
    // under the agent directory. The directory is not created here.
    const fs::path base_dir = home && !base::text::trim(*home).empty() ? fs::path(*home) : agent_dir;
    set.emplace_back("VRELL_HOME", base_dir / ".quellan");
  }
  for (const auto& [var, path] : set) {
    if (!base::text::is_valid_utf8(path.native())) return base::fail("configuration path must be UTF-8");
    // The value goes where the name already is. If a blank VRELL_HOME sits in the secrets, setting
    // it in env would have no effect on lookup, which finds the secret first.
    if (config.secrets.contains(var)) {
      config.secrets[var] = path.string();
    } else {
      config.env[var] = path.string();
    }
  }
  return {};
}

// Makes just the directory of the named runtime and sets no variables. Other runtime names succeed
// without touching the disk.
base::Result<void> create_runtime_config_dirs(const fs::path& agent_dir, std::string_view runtime) {
  const char* dir = runtime == "codex" ? ".codex" : runtime == "claude-code" ? ".claude" : nullptr;
  if (!dir) return {};
  std::error_code ec;
  fs::create_directories(agent_dir / dir, ec);
  if (ec) return std::unexpected(base::Error::from_code(ec).context("create runtime config dir in assignment workspace"));
  return {};
}

}  // namespace runner::workspace
