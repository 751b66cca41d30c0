#pragma once
// A private temporary directory removed with everything in it when the test ends.

#include <filesystem>
#include <string>
#include <string_view>

namespace sdk::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);
// Permission bits of the file (no symlink following).
unsigned mode_of(const std::filesystem::path& path);

}  // namespace sdk::testing

#include <functional>

namespace sdk::testing {

// Runs `check` without root's power to bypass permissions: as root, in a child process switched to
// the user and group 65534 (the paths it touches must be reachable by others); otherwise in this
// process. Returns what `check` returned.
bool as_unprivileged(const std::function<bool()>& check);

}  // namespace sdk::testing
