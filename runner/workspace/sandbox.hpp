#pragma once
// Path-safe directory primitives: every level opened without following a symbolic link. Failures
// are short codes ("invalid_path", "not_found", "unavailable", "not_supported", "io_error").

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace runner::workspace::sandbox {

// An owned directory descriptor.
class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&& o) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

template <class T>
using Coded = std::expected<T, std::string_view>;

// The code of an errno value.
std::string_view io(int err);

// Opens an absolute directory from "/" level by level.
Coded<Dir> workspace_root(const std::filesystem::path& dir);

// The directory holding the last segment of `relative` (created 0755 level by level when `create`)
// and that segment's name.
Coded<std::pair<Dir, std::string>> parent(const std::filesystem::path& root, std::string_view relative, bool create);

// Removes `name` inside `dir` and everything below it, never following a link; missing is success.
Coded<void> remove_directory(int dir, const std::string& name);

}  // namespace runner::workspace::sandbox
