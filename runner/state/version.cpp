#include "runner/state/version.hpp"

#include <fmt/format.h>

#ifndef VRELL_RUNNER_REVISION
#define VRELL_RUNNER_REVISION "unknown"
#endif

namespace runner::state {

std::string_view revision() { return VRELL_RUNNER_REVISION; }

std::optional<std::string> checked_revision(std::string_view text) {
  if (text.size() != 40) return std::nullopt;
  for (char c : text) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return std::string(text);
}

const std::string& version_line() {
  static const std::string line = fmt::format("{} (revision {})", kVersion, revision());
  return line;
}

}  // namespace runner::state
