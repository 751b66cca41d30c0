/*
 * Walks directory trees one level at a time, opening each level relative to the descriptor of the
 * one above and refusing symbolic links. workspace_root starts at "/" and gives the descriptor
 * that parent continues from; parent can create levels on the way and stops before the last
 * segment. remove_directory works downward from a descriptor its caller holds. Descriptors are
 * owned by Dir, so an early return closes them, and failures come back as short codes.
 */
#include "runner/workspace/sandbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/text/text.hpp"

namespace runner::workspace::sandbox {

Dir& Dir::operator=(Dir&& o) noexcept {
  // Without this check, a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string_view io(int err) {
  if (err == ENOENT) return "not_found";
  // Opening a link with both O_NOFOLLOW and O_DIRECTORY may report either error, so both mean that
  // the path is not made of real directories.
  if (err == ENOTDIR || err == ELOOP) return "invalid_path";
  return "io_error";
}

namespace {
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
}

// A missing level is "unavailable" here, while io would call it "not_found", so callers can tell a
// missing root from a missing entry below it.
Coded<Dir> workspace_root(const std::filesystem::path& dir) {
  if (!dir.is_absolute()) return std::unexpected("not_supported");
  Dir current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return std::unexpected("io_error");
  for (const auto& part : dir.relative_path()) {
    const std::string name = part.string();
    if (name.empty()) continue;  // a trailing separator
    if (name == "." || name == ".." || !base::text::is_valid_utf8(name) || name.find('\0') != std::string::npos) {
      return std::unexpected("invalid_path");
    }
    // Opening relative to the held descriptor means that renaming or replacing an upper level
    // during the walk cannot redirect it.
    Dir next(::openat(current.get(), name.c_str(), kDirFlags));
    if (next.get() < 0) {
      if (errno == ENOENT) return std::unexpected("unavailable");
      if (errno == ENOTDIR || errno == ELOOP) return std::unexpected("invalid_path");
      return std::unexpected("io_error");
    }
    current = std::move(next);
  }
  return current;
}

// For "agent/a1/.workspace" it opens "agent" and "a1", then returns the descriptor of "a1" with
// the name ".workspace". The last segment is not looked up, so it need not exist.
Coded<std::pair<Dir, std::string>> parent(const std::filesystem::path& root, std::string_view relative, bool create) {
  auto current = workspace_root(root);
  if (!current) return std::unexpected(current.error());
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= relative.size()) {
    const auto slash = relative.find('/', start);
    segments.emplace_back(relative.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (relative.empty() || segments.empty()) return std::unexpected("invalid_path");
  std::string name = segments.back();
  if (name.find('\0') != std::string::npos) return std::unexpected("invalid_path");
  Dir dir = std::move(*current);
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const std::string& seg = segments[i];
    if (seg.find('\0') != std::string::npos) return std::unexpected("invalid_path");
    bool created = false;
    if (create) {
      // An existing name is no failure at this point; the open that follows decides whether it is
      // a real directory.
      if (::mkdirat(dir.get(), seg.c_str(), 0755) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return std::unexpected(io(errno));
      }
    }
    Dir next(::openat(dir.get(), seg.c_str(), kDirFlags));
    if (next.get() < 0) return std::unexpected(io(errno));
    // mkdirat's mode is reduced by the umask, so a new directory is set to 0755 explicitly. One
    // that was already there keeps its mode.
    if (created && ::fchmod(next.get(), 0755) != 0) return std::unexpected(io(errno));
    dir = std::move(next);
  }
  return std::pair<Dir, std::string>(std::move(dir), std::move(name));
}

Coded<void> remove_directory(int parent_fd, const std::string& name) {
  Dir dir(::openat(parent_fd, name.c_str(), kDirFlags));
  if (dir.get() < 0) {
    if (errno == ENOENT) return {};
    if (errno == ENOTDIR || errno == ELOOP) return std::unexpected("invalid_path");
    return std::unexpected("io_error");
  }
  // fdopendir takes over the descriptor and closedir closes it, so the listing gets a duplicate
  // and dir stays usable for the removals below.
  const int list_fd = ::dup(dir.get());
  if (list_fd < 0) return std::unexpected(io(errno));
  DIR* listing = ::fdopendir(list_fd);
  if (!listing) {
    ::close(list_fd);
    return std::unexpected(io(errno));
  }
  // Names are gathered before anything is deleted, so the listing does not change while it is read
  // and no listing stays open during recursion.
  std::vector<std::string> names;
  // readdir returns null both at the end and on error. Clearing errno before each call is what
  // tells the two apart.
  errno = 0;
  while (dirent* e = ::readdir(listing)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  const int read_error = errno;
  ::closedir(listing);
  if (read_error != 0) return std::unexpected(io(read_error));
  for (const auto& n : names) {
    struct stat st {};
    // The entry itself is examined, so a link to a directory is not taken for one and goes to
    // unlinkat, leaving its target alone.
    if (::fstatat(dir.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry that someone else removed in the meantime is already in the wanted state.
      if (errno == ENOENT) continue;
      return std::unexpected(io(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      if (auto r = remove_directory(dir.get(), n); !r) return r;
    } else if (::unlinkat(dir.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
      return std::unexpected(io(errno));
    }
  }
  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(io(errno));
  return {};
}

}  // namespace runner::workspace::sandbox
