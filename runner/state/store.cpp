#include "runner/state/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "base/uuid/uuid.hpp"
#include "runner/protocol/fields.hpp"
#include "runner/protocol/json_text.hpp"

namespace runner::state {

namespace {

using runner::protocol::JsonText;
using runner::protocol::Node;
namespace fields = runner::protocol::fields;

std::string show(const std::filesystem::path& p) { return p.string(); }

base::Error os_error(std::string context, int err) { return base::Error(std::move(context), base::Error::from_errno(err)); }

constexpr std::array<std::string_view, 6> kMembers = {"version", "runner_id", "name", "tags", "created_at_unix",
                                                      "updated_at_unix"};

fields::Read<void> set_member(RunnerState& s, std::size_t index, const Node& value) {
  auto assign = [](auto& out, auto read) -> fields::Read<void> {
    if (!read) return std::unexpected(read.error());
    out = std::move(*read);
    return {};
  };
  switch (index) {
    case 0: return assign(s.version, fields::u32(value));
    case 1: return assign(s.runner_id, fields::string(value));
    case 2: return assign(s.name, fields::string(value));
    case 3: return assign(s.tags, fields::string_list(value));
    case 4: return assign(s.created_at_unix, fields::u64(value));
    default: return assign(s.updated_at_unix, fields::u64(value));
  }
}

fields::Read<RunnerState> read_state(const Node& node) {
  RunnerState s;
  if (node.kind == base::json::Kind::Array) {
    if (node.items.size() != kMembers.size())
      return std::unexpected(fmt::format("invalid length {}, expected struct RunnerState with 6 elements",
                                         node.items.size()));
    for (std::size_t i = 0; i < kMembers.size(); ++i)
      if (auto r = set_member(s, i, node.items[i]); !r) return std::unexpected(r.error());
    return s;
  }
  if (node.kind != base::json::Kind::Object)
    return std::unexpected(fmt::format("invalid type: {}, expected struct RunnerState", node.describe()));
  fields::Walk walk(kMembers, false);
  auto walked = walk.members(node.members, [&](std::size_t i, const Node& v) { return set_member(s, i, v); });
  if (!walked) return std::unexpected(walked.error());
  if (auto r = walk.require({0, 1, 2, 3, 4, 5}); !r) return std::unexpected(r.error());
  return s;
}

// Writes every byte, retrying interrupted and short writes; a write that takes nothing fails.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Whether the UTF-8 text holds a C0 control, DEL or a C1 control (U+0080..U+009F).
bool control_in(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (b == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view os_name() { return "linux"; }

std::string_view arch_name() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string render_runner_state(const RunnerState& state) {
  base::json::Array tags;
  for (const auto& t : state.tags) tags.emplace_back(t);
  base::json::Object o;
  o.set("version", state.version);
  o.set("runner_id", state.runner_id);
  o.set("name", state.name);
  o.set("tags", std::move(tags));
  o.set("created_at_unix", state.created_at_unix);
  o.set("updated_at_unix", state.updated_at_unix);
  return base::json::write_pretty(base::json::Value(std::move(o)));
}

base::Result<RunnerState> parse_runner_state(std::string_view text) {
  JsonText reader(text, 128);
  auto node = reader.value();
  if (!node) return base::fail(node.error());
  if (auto end = reader.finish(); !end) return base::fail(end.error());
  auto state = read_state(*node);
  if (!state) return base::fail(state.error());
  return *state;
}

base::Result<RunnerState> RunnerStore::load_or_create() const {
  const auto path = file();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err != ENOENT) return std::unexpected(os_error(fmt::format("read {}", show(path)), err));
    auto now = unix_now();
    if (!now) return std::unexpected(now.error());
    RunnerState fresh;
    fresh.created_at_unix = *now;
    fresh.updated_at_unix = *now;
    return fresh;
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(fmt::format("read {}", show(path)), err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!base::text::is_valid_utf8(text))
    return std::unexpected(base::Error(fmt::format("read {}", show(path)), base::Error("stream did not contain valid UTF-8")));
  auto state = parse_runner_state(text);
  if (!state) return std::unexpected(std::move(state.error()).context(fmt::format("parse {}", show(path))));
  if (state->version != kRunnerStateVersion)
    return base::fail(fmt::format("unsupported runner.json version {}; expected {}", state->version, kRunnerStateVersion));
  // Every record and comparison after start-up needs a UUID id; the file holds it canonically, as
  // registration stores it.
  if (!state->runner_id.empty()) {
    auto id = base::uuid::normalize(state->runner_id);
    if (!id) return base::fail(fmt::format("invalid runner_id in {}", show(path)), id.error());
    state->runner_id = std::move(*id);
  }
  return state;
}

base::Result<void> RunnerStore::save(const RunnerState& state) const {
  if (auto r = write_file_atomic(dir_, kRunnerFileName, render_runner_state(state)); !r) return r;
  struct stat st {};
  mode_t mode = (::stat(dir_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0700 : 0600;
  if (::chmod(dir_.c_str(), mode) != 0) return std::unexpected(os_error(fmt::format("chmod {}", show(dir_)), errno));
  return {};
}

base::Result<void> write_file_atomic(const std::filesystem::path& dir, std::string_view name, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(fmt::format("create {}", show(dir)), base::Error::from_code(ec));
  const auto target = dir / name;
  const auto tmp = dir / fmt::format("{}.{}.tmp", name, base::uuid::Uuid::v4().to_string());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(os_error(fmt::format("create {}", show(tmp)), errno));
  auto fail_removing = [&](std::string context, int err) -> base::Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(std::move(context), err));
  };
  if (int err = write_all(fd, bytes)) return fail_removing(fmt::format("write {}", show(tmp)), err);
  if (::fsync(fd) != 0) return fail_removing(fmt::format("fsync {}", show(tmp)), errno);
  if (::fchmod(fd, 0600) != 0) return fail_removing(fmt::format("chmod {}", show(tmp)), errno);
  ::close(fd);
  if (::rename(tmp.c_str(), target.c_str()) != 0)
    return std::unexpected(os_error(fmt::format("rename {} to {}", show(tmp), show(target)), errno));
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(os_error(fmt::format("fsync dir {}", show(dir)), errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return std::unexpected(os_error(fmt::format("fsync dir {}", show(dir)), err));
  return {};
}

base::Result<std::uint64_t> unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (since.count() < 0) return base::fail("system clock is before Unix epoch");
  return static_cast<std::uint64_t>(secs);
}

std::string iso8601_from_unix(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  // Days to proleptic Gregorian civil date, eras of 400 years counted from 0000-03-01.
  std::int64_t z = days + 719468;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, m, d, rem / 3600, rem % 3600 / 60, rem % 60);
}

std::string iso8601_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  return iso8601_from_unix(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool has_control_character(std::string_view text) { return control_in(text); }

base::Result<std::vector<std::string>> normalize_tags(const std::vector<std::string>& tags) {
  std::set<std::string> out;
  for (const auto& tag : tags) {
    auto trimmed = base::text::trim(tag);
    if (trimmed.empty()) continue;
    if (control_in(trimmed)) return base::fail("tag must not contain control characters");
    out.emplace(trimmed);
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::vector<std::string> effective_tags(const std::vector<std::string>& tags) {
  std::set<std::string> out(tags.begin(), tags.end());
  out.emplace("self-hosted");
  out.emplace(os_name());
  out.emplace(arch_name());
  return std::vector<std::string>(out.begin(), out.end());
}

base::Result<bool> apply_cli_overrides(RunnerState& state, const std::optional<std::string>& name,
                                       const std::vector<std::string>& tags) {
  RunnerState next = state;
  bool changed = false;
  if (name) {
    auto trimmed = base::text::trim(*name);
    if (!trimmed.empty()) {
      if (control_in(trimmed)) return base::fail("name must not contain control characters");
      if (trimmed != next.name) {
        next.name = std::string(trimmed);
        changed = true;
      }
    }
  }
  auto normalized = normalize_tags(tags);
  if (!normalized) return std::unexpected(normalized.error());
  if (!normalized->empty() && *normalized != next.tags) {
    next.tags = std::move(*normalized);
    changed = true;
  }
  if (!changed) return false;
  auto now = unix_now();
  if (!now) return std::unexpected(now.error());
  next.updated_at_unix = *now;
  state = std::move(next);
  return true;
}

}  // namespace runner::state
