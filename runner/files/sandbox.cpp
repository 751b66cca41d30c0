#include "runner/files/sandbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/uuid/uuid.hpp"

namespace runner::files::sandbox {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool single_regular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

Coded<Fd> open_single_file(int dir, const std::string& name) {
  Fd fd(::openat(dir, name.c_str(), kReadFlags));
  if (!fd) return std::unexpected(io(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io(errno));
  if (!single_regular(st)) return std::unexpected(kInvalidPath);
  return fd;
}

Coded<Fd> open_read(const std::filesystem::path& root, std::string_view relative) {
  auto holder = parent(root, relative, false);
  if (!holder) return std::unexpected(holder.error());
  return open_single_file(holder->first.get(), holder->second);
}

Coded<Bytes> read_limited(int fd, std::uint64_t limit) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > limit) return std::unexpected(kTooLarge);
  // One byte past the limit tells a file that grew after the size check.
  const std::uint64_t want = limit + 1;
  Bytes out(static_cast<std::size_t>(size + 1));
  std::uint64_t have = 0;
  while (have < want) {
    if (have == out.size()) out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(want, out.size() + 65536)));
    const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io(errno));
    }
    if (n == 0) break;
    have += static_cast<std::uint64_t>(n);
  }
  if (have > limit) return std::unexpected(kTooLarge);
  out.resize(static_cast<std::size_t>(have));
  return out;
}

Coded<Bytes> read(const std::filesystem::path& root, std::string_view relative, std::uint64_t limit) {
  auto fd = open_read(root, relative);
  if (!fd) return std::unexpected(fd.error());
  return read_limited(fd->get(), limit);
}

Coded<void> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io(errno));
    }
    if (n == 0) return std::unexpected(kIoError);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Coded<AtomicWrite> AtomicWrite::create(const std::filesystem::path& root, std::string_view relative) {
  auto holder = parent(root, relative, true);
  if (!holder) return std::unexpected(holder.error());
  auto& [dir, name] = *holder;
  {
    Fd existing(::openat(dir.get(), name.c_str(), kReadFlags));
    if (existing) {
      struct stat st {};
      if (::fstat(existing.get(), &st) != 0) return std::unexpected(io(errno));
      if (!single_regular(st)) return std::unexpected(kInvalidPath);
    } else if (errno != ENOENT) {
      return std::unexpected(io(errno));
    }
  }
  std::string temp = ".quellan-write-" + base::uuid::Uuid::v4().to_string();
  Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(io(errno));
  AtomicWrite out(std::move(dir), std::move(name), std::move(temp), std::move(file));
  // The umask must not narrow or widen what the written file ends with.
  if (::fchmod(out.file_.get(), 0600) != 0) return std::unexpected(io(errno));
  return out;
}

AtomicWrite::AtomicWrite(AtomicWrite&& o) noexcept
    : dir_(std::move(o.dir_)),
      target_(std::move(o.target_)),
      temp_(std::exchange(o.temp_, std::string())),
      file_(std::move(o.file_)),
      committed_(std::exchange(o.committed_, true)) {}

AtomicWrite& AtomicWrite::operator=(AtomicWrite&& o) noexcept {
  if (this != &o) {
    discard();
    dir_ = std::move(o.dir_);
    target_ = std::move(o.target_);
    temp_ = std::exchange(o.temp_, std::string());
    file_ = std::move(o.file_);
    committed_ = std::exchange(o.committed_, true);
  }
  return *this;
}

AtomicWrite::~AtomicWrite() { discard(); }

void AtomicWrite::discard() {
  if (!committed_ && dir_.get() >= 0 && !temp_.empty()) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  committed_ = true;
}

Coded<void> AtomicWrite::commit() {
  if (::fsync(file_.get()) != 0) return std::unexpected(io(errno));
  if (::renameat(dir_.get(), temp_.c_str(), dir_.get(), target_.c_str()) != 0) return std::unexpected(io(errno));
  committed_ = true;
  if (::fsync(dir_.get()) != 0) return std::unexpected(io(errno));
  return {};
}

Coded<void> write(const std::filesystem::path& root, std::string_view relative, const std::uint8_t* data,
                  std::size_t size) {
  auto pending = AtomicWrite::create(root, relative);
  if (!pending) return std::unexpected(pending.error());
  if (auto r = write_all(pending->file(), data, size); !r) return r;
  return pending->commit();
}

}  // namespace runner::files::sandbox
