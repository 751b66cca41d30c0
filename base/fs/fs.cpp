/*
 * Does file work on raw POSIX descriptors, each handed to a File soon after it is opened so that
 * early returns close it. System call failures pass through fail_os, which puts the errno on an
 * inner cause, where is_not_found later looks for it. Replacing content goes through a temporary
 * sibling and a rename, while the private openers share open_checked, which judges the file by its
 * open descriptor before handing it out. Calls that look at a path first, such as lstat in
 * write_atomic, only pick the mode or owner.
 */
#include "base/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <random>

namespace base::fs {

namespace {

// The code sits on the cause only; the outer error's code() stays empty, so a caller that branches
// on the code has to walk the chain.
base::Error os_error(std::string context, int err) { return base::Error(std::move(context), base::Error::from_errno(err)); }

// The default argument reads errno during the call itself, and the returned error is built before
// local File objects are destroyed, so their close() cannot replace the value.
std::unexpected<base::Error> fail_os(std::string context, int err = errno) {
  return std::unexpected(os_error(std::move(context), err));
}

std::string show(const std::filesystem::path& p) { return p.string(); }

std::string random_suffix() {
  // One generator per thread needs no lock. Zero padding keeps the width fixed: a draw of 255
  // gives 00000000000000ff.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}", rng());
}

// Six characters drawn uniformly from the 62 of [A-Za-z0-9].
std::string random_alnum6() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Both bounds are inclusive, hence size() - 1: indexes run from 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(6, 'A');
  for (auto& c : out) c = kAlphabet[pick(rng)];
  return out;
}

// Flushes a directory so that a rename inside it survives a crash.
base::Result<void> sync_dir(const std::filesystem::path& dir) {
  // A bare file name such as "state.json" has an empty parent path, and open("") would fail, so
  // the current directory stands in.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail_os(fmt::format("failed to open directory {}", show(dir)));
  File f(fd);
  if (::fsync(fd) != 0) return fail_os(fmt::format("failed to flush directory {}", show(dir)));
  return {};
}

base::Result<void> check_private(const File& f, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return fail_os(fmt::format("failed to read the status of {}", show(path)));
  // Compares type and all permission bits at once: 0100600 passes, while 0100644 or a set-user-ID
  // 0104600 is refused.
  if (st.st_mode != (S_IFREG | 0600))
    return base::fail(fmt::format("{} is not a private regular file (mode {:o})", show(path), st.st_mode));
  if (st.st_uid != ::geteuid()) return base::fail(fmt::format("{} is owned by another user", show(path)));
  if (st.st_nlink != 1) return base::fail(fmt::format("{} has more than one link", show(path)));
  return {};
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and then take back -1.
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second call harmless: the destructor would otherwise close a number that may by then
  // belong to another file.
  fd_ = -1;
}

base::Result<void> File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os("write failed");
    }
    // If 4 of 10 bytes were written, the next round offers the remaining 6. Empty input makes no
    // system call.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> File::sync() {
  if (::fsync(fd_) != 0) return fail_os("flush failed");
  return {};
}

base::Result<std::uint64_t> File::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return fail_os("failed to read file status");
  return static_cast<std::uint64_t>(st.st_size);
}

base::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                const AtomicWriteOptions& options) {
  const std::filesystem::path dir = path.parent_path();
  mode_t mode = options.mode & 07777;
  if (options.keep_existing_mode) {
    struct stat st {};
    // With lstat a symbolic link is not a regular file, so a link or a missing target leaves
    // options.mode in force.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
  }

  auto injected = [&](AtomicWriteStep step) { return options.fault ? options.fault(step) : 0; };

  std::filesystem::path tmp;
  int fd = -1;
  if (int err = injected(AtomicWriteStep::kCreate); err != 0)
    return fail_os(fmt::format("failed to create a temporary file beside {}", show(path)), err);
  if (options.hidden_temporary_name) {
    // Every name is tried until a free one turns up; only EEXIST draws again.
    const std::string name = path.filename().string();
    while (fd < 0) {
      tmp = dir / fmt::format(".{}.{}", name, random_alnum6());
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return fail_os(fmt::format("failed to create {}", show(tmp)));
    }
  } else {
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
      tmp = path;
      // Appends to the file name without a separator, so the sibling shares the target's directory
      // and the rename stays within it.
      tmp += fmt::format(".{}.tmp", random_suffix());
      fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) return fail_os(fmt::format("failed to create {}", show(tmp)));
    }
  }
  // The bounded loop gets here without a descriptor only when all 16 names were taken, hence the
  // fixed EEXIST.
  if (fd < 0) return fail_os(fmt::format("failed to create a temporary file beside {}", show(path)), EEXIST);
  File file(fd);

  // Every failure after creation leaves through this lambda, so one place below removes the
  // temporary file.
  auto result = [&]() -> base::Result<void> {
    if (options.keep_existing_owner) {
      struct stat st {};
      // The owner is set before the mode because changing the owner can clear set-user-ID and
      // set-group-ID bits.
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::fchown(file.fd(), st.st_uid, st.st_gid) != 0 &&
          ::geteuid() == 0)
        return fail_os(fmt::format("failed to set the owner of {}", show(tmp)));
    }
    if (int err = injected(AtomicWriteStep::kWrite); err != 0) return fail_os(fmt::format("failed to write {}", show(tmp)), err);
    if (auto r = file.write_all(bytes); !r) return base::fail(r.error().context(fmt::format("failed to write {}", show(tmp))));
    // Unlike the mode given to open, fchmod is not narrowed by the umask. Until here the file
    // stays limited to its owner.
    if (::fchmod(file.fd(), mode) != 0) return fail_os(fmt::format("failed to set the mode of {}", show(tmp)));
    if (int err = injected(AtomicWriteStep::kFlush); err != 0) return fail_os(fmt::format("failed to flush {}", show(tmp)), err);
    // Must precede the rename; otherwise a crash could leave the new name pointing at content that
    // never reached the disk.
    if (auto r = file.sync(); !r) return base::fail(r.error().context(fmt::format("failed to flush {}", show(tmp))));
    file.close();
    if (int err = injected(AtomicWriteStep::kRename); err != 0)
      return fail_os(fmt::format("failed to rename {} to {}", show(tmp), show(path)), err);
    if (::rename(tmp.c_str(), path.c_str()) != 0)
      return fail_os(fmt::format("failed to rename {} to {}", show(tmp), show(path)));
    return {};
  }();
  if (!result) {
    ::unlink(tmp.c_str());
    return result;
  }
  // An error from here means the new content is already in place under the target's name; only the
  // directory flush failed.
  return sync_dir(dir);
}

namespace {
base::Result<File> open_checked(const std::filesystem::path& path, int base_flags, bool truncate) {
  const int flags = base_flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    // O_EXCL makes a lost race show up as EEXIST instead of silently opening the other writer's
    // file.
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    // Another writer may have created it in between.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
  }
  if (fd < 0) return fail_os(fmt::format("failed to open {}", show(path)));
  File file(fd);
  if (auto r = check_private(file, path); !r) return std::unexpected(std::move(r.error()));
  // Non-blocking only mattered for the open; writes to a regular file block as usual.
  int fl = ::fcntl(file.fd(), F_GETFL);
  if (fl >= 0) ::fcntl(file.fd(), F_SETFL, fl & ~O_NONBLOCK);
  // Truncating only after check_private leaves a refused file's content intact, which O_TRUNC in
  // the open would not.
  if (truncate && ::ftruncate(file.fd(), 0) != 0) return fail_os(fmt::format("failed to truncate {}", show(path)));
  return file;
}
}  // namespace

base::Result<File> open_private_append(const std::filesystem::path& path) {
  return open_checked(path, O_WRONLY | O_APPEND, false);
}

base::Result<File> create_private(const std::filesystem::path& path) { return open_checked(path, O_WRONLY, true); }

base::Result<void> ensure_private_dir(const std::filesystem::path& path) {
  std::filesystem::path current;
  for (const auto& part : path) {
    current /= part;
    // For "/a/b" this tries "/", "/a" and "/a/b". EEXIST also covers a non-directory, which the
    // next mkdir or the open below then rejects.
    if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST)
      return fail_os(fmt::format("failed to create directory {}", show(current)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Which of the two codes a final symbolic link yields depends on the system, so both get the
    // same message.
    if (err == ELOOP || err == ENOTDIR) return fail_os(fmt::format("{} is not a directory", show(path)), err);
    return fail_os(fmt::format("failed to open directory {}", show(path)), err);
  }
  File dir(fd);
  struct stat st {};
  if (::fstat(dir.fd(), &st) != 0) return fail_os(fmt::format("failed to read the status of {}", show(path)));
  if (st.st_uid != ::geteuid()) return base::fail(fmt::format("{} is owned by another user", show(path)));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dir.fd(), 0700) != 0)
    return fail_os(fmt::format("failed to set the mode of {}", show(path)));
  return {};
}

base::Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail_os(fmt::format("failed to open {}", show(path)));
  File file(fd);
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(fmt::format("failed to read {}", show(path)));
    }
    if (n == 0) break;
    // Checked before appending, so the result never exceeds the limit. With a limit of 100000,
    // reads of 65536 and 34464 bytes pass and one further byte fails.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail_os(fmt::format("{} is larger than {} bytes", show(path), max_bytes), EFBIG);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

bool is_not_found(const base::Error& error) {
  // Starts at the outermost error and works at any depth, since callers may have stacked more
  // context on top.
  for (const base::Error* e = &error; e != nullptr; e = e->cause())
    if (e->code() == std::errc::no_such_file_or_directory) return true;
  return false;
}

}  // namespace base::fs
