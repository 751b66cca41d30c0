#pragma once
// A private, size-rotated append-only file: mode 0600, owned by the effective user, one link,
// never a symbolic link. Before an append would take it past 1 MiB it is moved aside to
// "{path}.1" and a fresh file takes its place.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/fs/fs.hpp"

namespace runner::lifecycle {

inline constexpr std::uint64_t kRotateBytes = 1'048'576;

// Opens (or exclusively creates, 0600 before the umask) for appending, no-follow, non-blocking
// open; refuses anything but a regular 0600 file of the effective user with one link.
std::optional<base::fs::File> open_sink(const std::filesystem::path& path);

class FileSink {
 public:
  static std::optional<FileSink> open(const std::filesystem::path& path);

  // Appends in chunks of at most 1 MiB, rotating before a chunk that would not fit. False on
  // any failure; the sink must not be used afterwards.
  bool record(std::string_view bytes);

  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  FileSink(std::filesystem::path path, base::fs::File file, std::uint64_t size)
      : path_(std::move(path)), file_(std::move(file)), size_(size) {}

  std::filesystem::path path_;
  base::fs::File file_;
  std::uint64_t size_ = 0;
};

}  // namespace runner::lifecycle
