// The runner preference files.
#include "desktop/runner/preferences.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include "base/fs/fs.hpp"

namespace desktop::runner {
namespace {

// A fresh `.tmp??????` file in `dir`, 0600, created exclusively; a collision picks another name.
std::expected<std::pair<base::fs::File, std::filesystem::path>, int> create_temp(const std::filesystem::path& dir) {
  static constexpr std::string_view alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += alnum[rng() % alnum.size()];
    auto path = dir / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{base::fs::File(fd), path};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}

// Writes `bytes` to `dir/name` through a temporary sibling; nothing is left behind on failure.
bool replace_file(const std::filesystem::path& dir, const char* name, std::string_view bytes, bool sync) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(dir, ec);
  if (ec) return false;
  auto temp = create_temp(absolute);
  if (!temp) return false;
  auto& [file, path] = *temp;
  bool ok = file.write_all(bytes).has_value() && (!sync || file.sync().has_value()) &&
            ::rename(path.c_str(), (absolute / name).c_str()) == 0;
  file.close();
  if (!ok) ::unlink(path.c_str());
  return ok;
}

std::optional<std::string> read_small(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path, 64 * 1024);
  if (!text) return std::nullopt;
  return std::move(*text);
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<void, std::string> ensure_runner_settings_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  // Create each missing component 0700 (the umask may reduce it further).
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected("Unable to create runner settings");
  }
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected("Unable to create runner settings");
  return {};
}

std::expected<void, std::string> save_enabled_preference(const std::filesystem::path& dir, bool enabled) {
  if (auto made = ensure_runner_settings_dir(dir); !made) return made;
  if (!replace_file(dir, "enabled", enabled ? "1" : "0", true)) return std::unexpected("Unable to save runner preference");
  return {};
}

std::expected<void, std::string> save_mode(const std::filesystem::path& dir, std::string_view mode) {
  if (!replace_file(dir, "mode", mode, false)) return std::unexpected("Unable to save runner mode");
  return {};
}

Preferences load_preferences(const std::optional<std::filesystem::path>& dir) {
  Preferences out;
  if (!dir) return out;
  auto enabled = read_small(*dir / "enabled");
  out.enabled = enabled && *enabled == "1";
  auto distribution = read_small(*dir / "distribution");
  if (distribution && distribution->size() <= 256 && !has_control(*distribution)) out.distribution = std::move(*distribution);
  return out;
}

}  // namespace desktop::runner
