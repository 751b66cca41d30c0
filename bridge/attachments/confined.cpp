// Confined opens, the outbox copy and the content-type sniffer.

#include "bridge/attachments/confined.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "base/uuid/uuid.hpp"

namespace bridge::attachments {

namespace {

// Opens files by walking from "/" one component at a time, each step relative to the directory
// descriptor before it, and builds the outbox copy on that walk. Both open_attachable and
// materialize go through open_confined_kind, which checks the kind on the opened descriptor
// instead of looking the path up again. An attachment is opened and measured first, then
// read_through streams it in chunks under the same size limit. A copy is created under a name that
// must be new, filled, flushed and, when overwriting, renamed into place. The sniffer at the end
// works on bytes alone and touches no file.
constexpr std::string_view kOutbox = ".outbox";

// The components of `path`, root and redundant separators left out; none when one is "." or "..".
bool split_components(std::string_view path, std::vector<std::string>& out) {
  // `at` may equal the size, so an empty path or a trailing slash makes one last pass that yields
  // an empty part. "/a//b/" gives "a" and "b". Parts are appended to what `out` already holds, and
  // on a false return the ones found so far stay there.
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(at, slash - at);
    if (!part.empty()) {
      if (part == "." || part == "..") return false;
      out.emplace_back(part);
    }
    at = slash + 1;
  }
  return true;
}

// O_NOFOLLOW covers just the last component of the name it is given, so `name` has to be a single
// component for the link check to cover the whole walk.
int open_dir_at(int dir, const char* name) {
  return ::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
}

// Asks the descriptor, not the path, so the answer is about the object that was opened even if the
// name has since been replaced. A FIFO, socket or device matches neither kind.
base::Result<void> expect_kind(const base::fs::File& file, Kind kind) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected(base::Error::from_errno(errno));
  const bool ok = kind == Kind::Directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!ok) return base::fail("Unexpected file kind");
  return {};
}

}  // namespace

base::Result<void> write_all(int fd, std::string_view bytes) {
  // Borrowed: the caller keeps the descriptor.
  base::fs::File borrowed(fd);
  auto written = borrowed.write_all(bytes);
  // Reached after a failed write too, because the error travels in `written` and does not leave
  // the function early.
  borrowed.release();
  return written;
}

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "a/b/" gives "b", and a path without a slash is returned whole. The result is a view into
  // `path`, so it lives no longer than the caller's string.
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "." || last == ".." || last == "/") return {};
  return last;
}

base::Result<base::fs::File> open_confined_kind(std::string_view root, std::string_view relative, Kind kind) {
  if (root.empty() || root.front() != '/' || (!relative.empty() && relative.front() == '/'))
    return base::fail("Invalid confined path");
  // The walk starts at "/" and not at `root`, so the components of `root` itself are held to the
  // same no-link rule as those of `relative`.
  base::fs::File current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.is_open()) return base::fail("Confined file open failed");
  std::vector<std::string> parts;
  // Both paths land in one list: "/w" and "a/b.txt" become "w", "a", "b.txt". With ".." refused in
  // either, no step can climb back above the root.
  if (!split_components(root, parts) || !split_components(relative, parts)) return base::fail("Invalid confined path");
  if (kind == Kind::File && parts.empty()) return base::fail("Missing file path");
  // For a file the last component is left out of the directory walk and opened after it; in "w",
  // "a", "b.txt" the loop opens two directories. The subtraction cannot wrap, as an empty list was
  // refused just above. An empty list for Kind::Directory yields "/" itself.
  const std::size_t directories = kind == Kind::File ? parts.size() - 1 : parts.size();
  for (std::size_t i = 0; i < directories; ++i) {
    base::fs::File next(open_dir_at(current.fd(), parts[i].c_str()));
    if (!next.is_open()) return base::fail("Confined file open failed");
    // `current` is replaced only after the next directory is open, because that open resolves its
    // name against `current`.
    current = std::move(next);
  }
  if (kind == Kind::File) {
    // Non-blocking, so that a FIFO opens at once and is then refused by its kind.
    base::fs::File file(::openat(current.fd(), parts.back().c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file.is_open()) return base::fail("Confined file open failed");
    current = std::move(file);
  }
  if (auto checked = expect_kind(current, kind); !checked) return std::unexpected(std::move(checked.error()));
  return current;
}

base::Result<Attachable> open_attachable(std::string_view canonical) {
  if (canonical.empty() || canonical.front() != '/') return base::fail("Invalid confined path");
  // The kernel's views of processes and devices: /proc/self/environ would be this process's own
  // environment, secrets included, which agent children are not given.
  for (std::string_view system : {"/proc", "/sys", "/dev"}) {
    // Matches whole components: "/proc" and "/proc/self" are refused, "/process" is not. This
    // compares text, so it relies on the caller passing a path already made canonical.
    if (canonical.starts_with(system) && (canonical.size() == system.size() || canonical[system.size()] == '/'))
      return base::fail(std::string(kSystemFileRefusal));
  }
  // The leading slash is cut because a relative part that begins with one is refused. For "/"
  // nothing is left, which ends as "Missing file path".
  auto file = open_confined_kind("/", canonical.substr(1), Kind::File);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat info {};
  if (::fstat(file->fd(), &info) != 0) return std::unexpected(base::Error::from_errno(errno));
  // A file of exactly 52,428,800 bytes still passes. The size is a snapshot taken here, which is
  // why read_through counts again.
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes)
    return base::fail(fmt::format("Expected file at most {} MiB", kMaxFileBytes / (1024 * 1024)));
  return Attachable{std::move(*file), static_cast<std::uint64_t>(info.st_size)};
}

base::Result<std::uint64_t> read_through(const base::fs::File& file, std::span<char> buffer,
                                         const std::function<base::Result<void>(std::string_view)>& chunk) {
  // `buffer` must not be empty: a zero-length read returns 0 and would pass for the end of the
  // file. `chunk` sees a view into `buffer` that the next read overwrites, so it has to copy what
  // it wants to keep.
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::Error::from_errno(errno));
    }
    if (got == 0) return total;
    // Counted before the chunk is handed on, so `chunk` never receives bytes past the limit,
    // though it has already had the earlier ones when the failure is returned.
    total += static_cast<std::uint64_t>(got);
    // A file that grew while it was read: refused once it passes the limit, whatever came after.
    if (total > kMaxFileBytes)
      return base::fail(fmt::format("File exceeds {} MiB", kMaxFileBytes / (1024 * 1024)));
    if (auto taken = chunk(std::string_view(buffer.data(), static_cast<std::size_t>(got))); !taken)
      return std::unexpected(std::move(taken.error()));
  }
}

base::Result<Materialized> materialize(std::string_view workspace, std::string_view relative, std::string_view bytes,
                                       bool overwrite) {
  // The lambda holds just a view of `bytes`; that is enough because `fill` runs before materialize
  // returns.
  return materialize(workspace, relative, overwrite, [bytes](int fd) { return write_all(fd, bytes); });
}

base::Result<Materialized> materialize(std::string_view workspace, std::string_view relative, bool overwrite,
                                       const std::function<base::Result<void>(int fd)>& fill) {
  auto root = open_confined_kind(workspace, "", Kind::Directory);
  if (!root) return std::unexpected(std::move(root.error()));
  // EEXIST says only that the name is taken, perhaps by a file or a link. The open that follows
  // settles it, since it accepts nothing but a real directory.
  if (::mkdirat(root->fd(), ".outbox", 0700) != 0 && errno != EEXIST)
    return std::unexpected(base::Error::from_errno(errno));
  base::fs::File outbox(::openat(root->fd(), ".outbox", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!outbox.is_open()) return base::fail("Outbox is not a confined directory");

  // ".outbox/a.txt" has ".outbox" as its first component and is returned as it stands, with `fill`
  // never called. Without a slash, find gives npos and the whole of `relative` is compared.
  std::string_view first = relative.substr(0, relative.find('/'));
  if (first == kOutbox) return Materialized{std::string(relative), false};

  const std::string_view name = last_component(relative);
  // The stem keeps a leading dot (".env" has no extension); the extension follows the last dot.
  const auto dot = name.rfind('.');
  // "report.pdf" splits into "report" and ".pdf", "archive.tar.gz" into "archive.tar" and ".gz".
  const bool has_extension = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_extension ? name.substr(0, dot) : name;
  const std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  if (name.empty() || stem.empty() || !base::text::is_valid_utf8(name)) return base::fail("Invalid filename");

  std::string target(name);
  for (;;) {
    // O_EXCL makes the create fail on an existing name, so neither mode opens and writes over a
    // file already there. When overwriting, the bytes first go to a random temporary name and
    // `target` stays untouched until the rename.
    const std::string created = overwrite ? ".attachment-" + base::uuid::Uuid::v4().to_string() + ".tmp" : target;
    base::fs::File file(
        ::openat(outbox.fd(), created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.is_open()) {
      // Saved at once, because later calls may change errno.
      const int error = errno;
      if (overwrite || error != EEXIST) return std::unexpected(base::Error::from_errno(error));
      const auto since = std::chrono::system_clock::now().time_since_epoch();
      if (since.count() < 0) return base::fail("system clock is before the Unix epoch");
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
      // Built from the original stem and not from the last `target`, so repeated collisions do not
      // pile up suffixes. A taken "report.pdf" is retried as "report-<nanos>.pdf".
      target = fmt::format("{}-{}{}", stem, nanos, extension);
      continue;
    }
    auto written = fill(file.fd());
    // Flushed before the rename, so that the final name is not switched to data still waiting to
    // be written. A failed `fill` skips the flush and keeps its own error.
    if (written && ::fdatasync(file.fd()) != 0) written = std::unexpected(base::Error::from_errno(errno));
    if (!written) {
      ::unlinkat(outbox.fd(), created.c_str(), 0);
      return std::unexpected(std::move(written.error()));
    }
    // The rename swaps the name in one step: a reader finds the old file or the complete new one.
    // If `target` is a symbolic link, the link itself is replaced, not what it points to.
    if (overwrite && ::renameat(outbox.fd(), created.c_str(), outbox.fd(), target.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(outbox.fd(), created.c_str(), 0);
      return std::unexpected(base::Error::from_errno(error));
    }
    return Materialized{fmt::format("{}/{}", kOutbox, target), true};
  }
}

std::string_view file_mime(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // substr clamps to the available bytes, so a short input compares unequal instead of reading
  // past its end.
  auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
  if (n >= 8 && starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (n < 3) return "application/octet-stream";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (n >= 6 && (starts("GIF87a") || starts("GIF89a"))) return "image/gif";
  if (n < 4) return "application/octet-stream";
  // RIFF is a container shared by other formats. Bytes 4 to 7 hold a length, and the format's name
  // follows at offset 8, hence the 12 bytes needed.
  if (starts("RIFF") && n >= 12 && bytes.substr(8, 4) == "WEBP") return "image/webp";
  // The second signature is that of an empty archive, which has no file entry to begin with.
  // Formats packed as ZIP, such as office documents, are reported as application/zip as well.
  if (starts(std::string_view("PK\x03\x04", 4)) || starts(std::string_view("PK\x05\x06", 4))) return "application/zip";
  if (n >= 5 && starts("%PDF-")) return "application/pdf";
  return "application/octet-stream";
}

}  // namespace bridge::attachments
