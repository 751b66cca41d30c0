#include "runner/state/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace runner::state {

namespace {

LockError io_error(int err) { return LockError{LockError::Kind::Io, 0, base::Error::from_errno(err)}; }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string LockError::message() const {
  if (kind == Kind::Contended) return fmt::format("vrell-runner lock is held by live pid {}", pid);
  return fmt::format("vrell-runner lock I/O error: {}", io.message());
}

base::Error LockError::to_error() const { return base::Error(message()); }

std::uint32_t parse_lock_pid(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return 0;
  std::uint32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return pid;
}

std::expected<RunnerLock, LockError> RunnerLock::acquire(const std::filesystem::path& state_dir) {
  std::error_code ec;
  std::filesystem::create_directories(state_dir, ec);
  if (ec) return std::unexpected(LockError{LockError::Kind::Io, 0, base::Error::from_code(ec)});
  auto path = state_dir / kLockFileName;
  // The file only names the holder, but nobody else has business reading or writing it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno));
  RunnerLock lock(path, fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    if (err == EINTR) continue;
    if (err == EWOULDBLOCK) {
      std::ifstream in(path, std::ios::binary);
      std::uint32_t pid = 0;
      if (in) {
        std::stringstream text;
        text << in.rdbuf();
        pid = parse_lock_pid(text.str());
      }
      lock.fd_ = -1;
      ::close(fd);
      return std::unexpected(LockError{LockError::Kind::Contended, pid, {}});
    }
    return std::unexpected(io_error(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600) ::fchmod(fd, 0600);
  if (::ftruncate(fd, 0) != 0) return std::unexpected(io_error(errno));
  std::string text = fmt::format("{}\n", ::getpid());
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(text.size() - rest.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) return std::unexpected(io_error(EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return std::unexpected(io_error(errno));
  return lock;
}

RunnerLock& RunnerLock::operator=(RunnerLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

RunnerLock::~RunnerLock() { release(); }

void RunnerLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

}  // namespace runner::state
