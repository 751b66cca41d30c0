#pragma once
// Files that hold state or secrets: the one atomic write, private (0600) files that refuse
// symbolic links and foreign owners, private (0700) directories, bounded whole-file reads.
// Every failure carries the operating-system error as its cause (Error::code() on the cause).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace base::fs {

// An open file descriptor, closed on destruction.
class File {
 public:
  File() = default;
  explicit File(int fd) : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void close();

  // Writes every byte (retrying short writes and EINTR).
  base::Result<void> write_all(std::string_view bytes);
  base::Result<void> sync();
  // Current length from fstat.
  base::Result<std::uint64_t> size() const;

 private:
  int fd_ = -1;
};

// The steps of an atomic write, as a fault hook sees them.
enum class AtomicWriteStep { kCreate, kWrite, kFlush, kRename };

struct AtomicWriteOptions {
  // Permission bits of the file after the write.
  mode_t mode = 0600;
  // When the target exists, keep its permission bits instead of `mode`.
  bool keep_existing_mode = false;
  // The temporary sibling is named "." + file name + "." + 6 random characters of [A-Za-z0-9]
  // (drawn again while the name exists) instead of file name + "." + 16 hex digits + ".tmp".
  bool hidden_temporary_name = false;
  // When the target exists, the temporary file takes its owner and group; a refused change is
  // ignored unless the process runs as root.
  bool keep_existing_owner = false;
  // Test seam: called before each step; a non-zero errno it returns makes that step fail with it.
  std::function<int(AtomicWriteStep)> fault = nullptr;
};

// Replaces `path` with `bytes` so that a crash at any point leaves either the old or the new
// content: a randomly named sibling is created 0600 (exclusive, no-follow), written, flushed,
// given its final mode, renamed over the target, and the directory is flushed. On failure the
// sibling is removed. A symbolic link at `path` is replaced, not followed.
base::Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                const AtomicWriteOptions& options = {});

// Opens a private file for appending: no-follow, close-on-exec, non-blocking open (a named pipe
// cannot hang it); opens the existing file or creates it exclusively with 0600. The open file must
// be a regular file of mode exactly 0600, owned by the effective user, with one link; otherwise
// it is closed and refused.
base::Result<File> open_private_append(const std::filesystem::path& path);

// Creates (or truncates) a private file for writing with the same checks as above.
base::Result<File> create_private(const std::filesystem::path& path);

// Creates the directory and missing parents; directories created here get 0700. The final
// directory must be a real directory (not a symbolic link) owned by the effective user; its mode
// is set to 0700.
base::Result<void> ensure_private_dir(const std::filesystem::path& path);

// Reads the whole file; fails when it holds more than `max_bytes` (code EFBIG).
base::Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Whether the error or one of its causes is "no such file or directory".
bool is_not_found(const base::Error& error);

}  // namespace base::fs
