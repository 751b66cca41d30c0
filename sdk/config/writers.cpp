#include <algorithm>
#include <fstream>
#include <system_error>

#include "base/fs/fs.hpp"
#include "base/text/text.hpp"
#include "sdk/config/config.hpp"

namespace sdk::config {

namespace {

namespace fs = std::filesystem;

// The file's text, or nothing when it cannot be read as UTF-8 for any reason.
std::optional<std::string> read_config(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !base::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// Where the file's bytes live: a symbolic link (say into a dotfiles checkout) is written through,
// as an in-place rewrite would, while the replacement itself stays atomic.
fs::path write_target(const fs::path& path) {
  std::error_code ec;
  if (fs::is_symlink(path, ec)) {
    auto resolved = fs::canonical(path, ec);
    if (!ec) return resolved;
  }
  return path;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

// Whether the line is an entry of one of the keys (after trimming, the text before the first '='
// equals the key; "export KEY=" is not KEY).
template <class Keys>
bool belongs_to(std::string_view line, const Keys& is_key) {
  std::string_view trimmed = base::text::trim(line);
  std::size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return false;
  return is_key(base::text::trim(trimmed.substr(0, eq)));
}

std::string join(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

Result<void> write_config_values(const fs::path& dir, const std::map<std::string, std::string>& values) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ConfigError::ConfigWrite);
  const fs::path path = dir / kConfigFileName;
  std::string old = read_config(path).value_or(std::string());
  std::vector<std::string_view> lines;
  for (std::string_view line : split_lines(old)) {
    if (!belongs_to(line, [&](std::string_view key) { return values.contains(std::string(key)); })) {
      lines.push_back(line);
    }
  }
  std::string text = join(lines);
  for (const auto& [key, value] : values) {
    if (!text.empty() || !lines.empty()) text += '\n';
    text += key + "=" + value;
  }
  text += '\n';
  // A temporary sibling created 0600 and renamed over the file: the credential is never readable
  // by others, and a crash leaves the old or the new file, never a partial one.
  if (!base::fs::write_atomic(write_target(path), text, {.mode = 0600, .keep_existing_mode = false})) {
    return std::unexpected(ConfigError::ConfigWrite);
  }
  return {};
}

Result<void> remove_config_values(const fs::path& dir, const std::vector<std::string>& keys) {
  const fs::path path = dir / kConfigFileName;
  auto old = read_config(path);
  if (!old) return {};
  std::vector<std::string_view> kept;
  for (std::string_view line : split_lines(*old)) {
    if (!belongs_to(line, [&](std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); })) {
      kept.push_back(line);
    }
  }
  std::string text = join(kept);
  if (!text.empty()) text += '\n';
  if (!base::fs::write_atomic(write_target(path), text, {.mode = 0600, .keep_existing_mode = true})) {
    return std::unexpected(ConfigError::ConfigWrite);
  }
  return {};
}

Result<void> save_api_key(const fs::path& dir, std::string_view credential) {
  std::map<std::string, std::string> values{{"VRELL_API_KEY", std::string(base::text::trim(credential))}};
  auto r = write_config_values(dir, values);
  // The map held the credential; wipe it before its memory goes back.
  for (auto& [key, value] : values) std::fill(value.begin(), value.end(), '\0');
  return r;
}

Result<void> save_api_base(const fs::path& dir, std::string_view url) {
  std::string_view trimmed = base::text::trim(url);
  if (trimmed.empty()) return remove_config_values(dir, {"VRELL_API_BASE"});
  return write_config_values(dir, {{"VRELL_API_BASE", std::string(trimmed)}});
}

std::expected<void, std::string> clear_stored_credentials(const fs::path& dir) {
  if (!remove_config_values(dir, {"VRELL_API_KEY", "VRELL_AGENTS_API_KEY", "QUELLAN_API_KEY"})) {
    return std::unexpected(std::string(message(ConfigError::ConfigWrite)));
  }
  std::error_code ec;
  fs::remove(dir / kAgentKeyFileName, ec);
  return {};
}

}  // namespace sdk::config
