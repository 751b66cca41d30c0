#include "bridge/context/overrides.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"

namespace bridge::context {

namespace {

std::optional<std::filesystem::path> dir_from(const std::optional<std::string>& value,
                                              std::initializer_list<const char*> parts) {
  if (!value) return std::nullopt;
  auto trimmed = base::text::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  std::filesystem::path dir{std::string(trimmed)};
  for (const char* part : parts) dir /= part;
  return dir;
}

void unreadable(std::string_view label, const std::filesystem::path& path, std::string_view why) {
  base::log::warn(kLogTarget,
                  fmt::format("{} {} local override {} unreadable ({}); not used", kLogPrefix, label, path.string(), why));
}

std::string os_text(int err) { return base::Error::from_errno(err).message(); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::optional<std::filesystem::path> resolve_dir(const Lookup& lookup) {
  if (auto dir = dir_from(lookup("VRELL_HOME"), {"context"})) return dir;
  return dir_from(lookup("HOME"), {".quellan", "context"});
}

bool debug_enabled() {
  auto value = env_var("VRELL_ACP_CONTEXT_DEBUG");
  return value && *value == "1";
}

std::optional<std::string> read_override(const std::filesystem::path& path, std::uint64_t cap, std::string_view label) {
  // A symlinked context directory could point the reader anywhere; only the directory itself is
  // examined, ancestors are followed.
  if (path.has_parent_path()) {
    struct stat st {};
    if (::lstat(path.parent_path().c_str(), &st) != 0) {
      const int err = errno;
      if (err != ENOENT) {
        unreadable(label, path, os_text(err));
        return std::nullopt;
      }
    } else if (S_ISLNK(st.st_mode)) {
      unreadable(label, path, "context directory is a symlink");
      return std::nullopt;
    }
  }

  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    if (err != ENOENT) unreadable(label, path, os_text(err));
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    unreadable(label, path, os_text(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    unreadable(label, path, "not a regular file");
    return std::nullopt;
  }

  std::string text;
  const std::uint64_t want = cap + 1;
  char buffer[8192];
  while (text.size() < want) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, want - text.size()));
    const ssize_t n = ::read(fd.get(), buffer, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      unreadable(label, path, os_text(errno));
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > cap) {
    unreadable(label, path, "local context too large");
    return std::nullopt;
  }
  if (!base::text::is_valid_utf8(text)) {
    unreadable(label, path, "invalid UTF-8");
    return std::nullopt;
  }
  if (base::text::trim(text).empty()) {
    base::log::warn(kLogTarget, fmt::format("{} {} local override {} is blank; not used", kLogPrefix, label, path.string()));
    return std::nullopt;
  }

  std::string mtime = "unknown";
  struct stat followed {};
  if (::stat(path.c_str(), &followed) == 0 && followed.st_mtim.tv_sec >= 0) {
    mtime = std::to_string(followed.st_mtim.tv_sec);
  }
  base::log::info(kLogTarget,
                  fmt::format("{} {} source=local-override file={} mtime={}", kLogPrefix, label, path.string(), mtime));
  return text;
}

}  // namespace bridge::context
