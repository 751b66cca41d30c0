/*
 * Appends bytes to a log file and tracks its size in memory, starting from the size found at open,
 * so that a reopened file rotates at the same limit.
 */
#include "runner/lifecycle/file_sink.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

namespace runner::lifecycle {

std::optional<base::fs::File> open_sink(const std::filesystem::path& path) {
  auto file = base::fs::open_private_append(path);
  if (!file) return std::nullopt;
  return std::move(*file);
}

std::optional<FileSink> FileSink::open(const std::filesystem::path& path) {
  auto file = open_sink(path);
  if (!file) return std::nullopt;
  auto size = file->size();
  if (!size) return std::nullopt;
  return FileSink(path, std::move(*file), *size);
}

bool FileSink::record(std::string_view bytes) {
  while (!bytes.empty()) {
    auto chunk = bytes.substr(0, static_cast<std::size_t>(kRotateBytes));
    std::uint64_t len = chunk.size();
    // Saturates instead of wrapping, so a huge size still leads to a rotation.
    std::uint64_t total = size_ > std::numeric_limits<std::uint64_t>::max() - len
                              ? std::numeric_limits<std::uint64_t>::max()
                              : size_ + len;
    // At size 1,048,000 a chunk of 1,000 bytes gives 1,049,000 and rotates first; a total of
    // exactly 1,048,576 still fits.
    if (total > kRotateBytes) {
      auto rotated = path_;
      rotated += ".1";
      // rename replaces an earlier ".1", so one old file is kept.
      if (std::rename(path_.c_str(), rotated.c_str()) != 0) return false;
      auto fresh = open_sink(path_);
      if (!fresh) return false;
      file_ = std::move(*fresh);
      size_ = 0;
    }
    while (!chunk.empty()) {
      ssize_t n = ::write(file_.fd(), chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (n == 0) return false;
      chunk.remove_prefix(static_cast<std::size_t>(n));
    }
    size_ += len;
    bytes.remove_prefix(static_cast<std::size_t>(len));
  }
  return true;
}

}  // namespace runner::lifecycle
