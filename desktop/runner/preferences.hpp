#pragma once
// The local runner's preference files in the runner settings directory: `enabled` (one byte, 1 or
// 0), `mode`, and `distribution`, which is only ever read. Writes go through a `.tmp` sibling and
// a rename, so a failed write leaves the old file.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::runner {

// Creates the directory and missing parents, new ones 0700. Error: "Unable to create runner settings".
std::expected<void, std::string> ensure_runner_settings_dir(const std::filesystem::path& dir);

// Writes `enabled` after creating the directory, synchronised before the rename.
std::expected<void, std::string> save_enabled_preference(const std::filesystem::path& dir, bool enabled);

// Writes `mode` into an existing directory. Error: "Unable to save runner mode".
std::expected<void, std::string> save_mode(const std::filesystem::path& dir, std::string_view mode);

struct Preferences {
  bool enabled = false;
  std::optional<std::string> distribution;
};

// The start-up reading: `enabled` counts only when exactly "1"; `distribution` only when at most
// 256 bytes without control characters. Never fails; an absent directory gives the defaults.
Preferences load_preferences(const std::optional<std::filesystem::path>& dir);

}  // namespace desktop::runner
