#pragma once
// Link-safe file primitives inside a working directory. Every level is opened relative to the one
// above it without following a symbolic link, so nothing swapped into the path between a check and
// a use can lead outside. A target must be a regular file with exactly one link: a second link could
// be a name for a file that lives outside the directory. Failures are short codes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runner/workspace/sandbox.hpp"

namespace runner::files::sandbox {

// The directory walk, shared with the workspace module.
using runner::workspace::sandbox::Coded;
using runner::workspace::sandbox::Dir;
using runner::workspace::sandbox::io;
using runner::workspace::sandbox::parent;
using runner::workspace::sandbox::remove_directory;
using runner::workspace::sandbox::workspace_root;

inline constexpr std::string_view kInvalidPath = "invalid_path";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kTooLarge = "too_large";
inline constexpr std::string_view kIoError = "io_error";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kNotSupported = "not_supported";

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

using Bytes = std::vector<std::uint8_t>;

// Opens `name` inside `dir` read-only without following a link and without blocking (a FIFO planted
// in the directory must not hang the caller); it must be a single-link regular file.
Coded<Fd> open_single_file(int dir, const std::string& name);

// A single-link regular file at `relative` below `root`, opened read-only.
Coded<Fd> open_read(const std::filesystem::path& root, std::string_view relative);

// Reads at most `limit` bytes from an open file; a size above the limit, or a file that grows
// past it while read, is "too_large".
Coded<Bytes> read_limited(int fd, std::uint64_t limit);

// The whole file at `relative`, of at most `limit` bytes.
Coded<Bytes> read(const std::filesystem::path& root, std::string_view relative, std::uint64_t limit);

// Writes every byte, retrying interrupted writes; a write that accepts nothing is a failure.
Coded<void> write_all(int fd, const std::uint8_t* data, std::size_t size);

// Replacement of one file through a temporary sibling ".quellan-write-<uuid>" (mode 0600). The
// target keeps its old content until commit renames the sibling over it; an uncommitted write
// removes its sibling when released.
class AtomicWrite {
 public:
  // Creates missing directories on the way (0755). An existing target must be a single-link
  // regular file.
  static Coded<AtomicWrite> create(const std::filesystem::path& root, std::string_view relative);

  AtomicWrite(AtomicWrite&& o) noexcept;
  AtomicWrite& operator=(AtomicWrite&& o) noexcept;
  AtomicWrite(const AtomicWrite&) = delete;
  AtomicWrite& operator=(const AtomicWrite&) = delete;
  ~AtomicWrite();

  int file() const { return file_.get(); }
  const std::string& temp_name() const { return temp_; }

  // Flushes the sibling, renames it over the target and flushes the directory.
  Coded<void> commit();

 private:
  AtomicWrite(Dir dir, std::string target, std::string temp, Fd file)
      : dir_(std::move(dir)), target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}
  void discard();

  Dir dir_;
  std::string target_;
  std::string temp_;
  Fd file_;
  bool committed_ = false;
};

// Replaces the file at `relative` with `bytes`; the result is a single-link file of mode 0600.
Coded<void> write(const std::filesystem::path& root, std::string_view relative, const std::uint8_t* data,
                  std::size_t size);

}  // namespace runner::files::sandbox
