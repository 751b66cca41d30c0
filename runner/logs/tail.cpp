#include "runner/logs/tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/encode/encode.hpp"
#include "runner/state/version.hpp"

namespace runner::logs {

using runner::protocol::AssignmentLogResult;
using runner::protocol::LogGeneration;
using runner::protocol::LogSource;

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens an absolute path from "/" one level at a time, never following a symbolic link.
int open_no_follow(const std::filesystem::path& path) {
  if (!path.is_absolute()) return -1;
  std::vector<std::string> parts;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.string();
    if (name.empty() || name == "." || name == "..") return -1;
    parts.push_back(name);
  }
  if (parts.empty()) return -1;
  Fd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    ::close(dir.fd);
    dir.fd = next;
  }
  return ::openat(dir.fd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

std::string_view capture_file_name(LogSource source, LogGeneration generation) {
  const bool out = source == LogSource::Stdout;
  if (generation == LogGeneration::Current) return out ? "agent.out.log" : "agent.err.log";
  return out ? "agent.out.log.1" : "agent.err.log.1";
}

std::size_t last_lines_start(std::string_view data, std::uint64_t max_lines) {
  std::size_t end = data.size();
  if (end > 0 && data[end - 1] == '\n') --end;  // the final newline closes the last line
  std::uint64_t passed = 0;
  while (end > 0) {
    const std::size_t nl = data.rfind('\n', end - 1);
    if (nl == std::string_view::npos) return 0;
    if (passed + 1 == max_lines) return nl + 1;
    ++passed;
    end = nl;
  }
  return 0;
}

AssignmentLogResult tail(const std::optional<runner::persistence::AssignmentRecord>& record,
                         const runner::protocol::AssignmentLogTail& command, const std::filesystem::path& agent_dir) {
  AssignmentLogResult result;
  result.command_id = command.command_id;
  result.assignment_id = command.assignment_id;
  result.agent_id = command.agent_id;
  result.source = command.source;
  result.generation = command.generation;
  result.runner_version = std::string(runner::state::kVersion);
  result.runner_revision = runner::state::checked_revision(runner::state::revision());
  auto fail = [&result](std::string_view code) {
    result.unavailable = std::string(code);
    result.truncated = false;
    return result;
  };

  if (command.max_bytes < 1 || command.max_bytes > kMaxTailBytes || command.max_lines < 1 ||
      command.max_lines > kMaxTailLines) {
    return fail("invalid_limit");
  }
  if (!record || record->assignment_id != command.assignment_id || record->agent_id != command.agent_id) {
    return fail("unavailable");
  }
  if (record->executor == runner::protocol::Executor::Docker) return fail("not_supported");

  const auto path = agent_dir / kCaptureDir / std::string(capture_file_name(command.source, command.generation));
  Fd file(open_no_follow(path));
  if (file.fd < 0) return fail("unavailable");
  struct stat st {};
  if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || (st.st_mode & 07777) != 0600 ||
      st.st_uid != ::geteuid()) {
    return fail("unavailable");
  }
  if (::fstat(file.fd, &st) != 0) return fail("io_error");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t start = size > command.max_bytes ? size - command.max_bytes : 0;
  if (::lseek(file.fd, static_cast<off_t>(start), SEEK_SET) < 0) return fail("io_error");
  std::string data(size - start, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(file.fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("io_error");
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  data.resize(got);
  const std::size_t keep_from = last_lines_start(data, command.max_lines);

  const auto identity = fmt::format("{}:{}", static_cast<std::int64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
  const auto digest = base::encode::sha256(identity);
  result.file_generation = base::encode::hex_encode(digest);
  result.launch_epoch = record->launch_epoch;
  result.content_base64 = base::encode::base64_encode(base::encode::as_bytes(std::string_view(data).substr(keep_from)));
  result.truncated = size > command.max_bytes || keep_from > 0;
  return result;
}

}  // namespace runner::logs
