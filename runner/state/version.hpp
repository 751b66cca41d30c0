#pragma once
// The program's version and the source revision it was built from.

#include <optional>
#include <string>
#include <string_view>

namespace runner::state {

inline constexpr std::string_view kVersion = "0.14.0";

// The revision text the build supplied (40 hexadecimal digits when the build knew it).
std::string_view revision();
// The revision when it is exactly 40 hexadecimal digits (either case), else nothing.
std::optional<std::string> checked_revision(std::string_view text);
// "{version} (revision {revision})".
const std::string& version_line();

}  // namespace runner::state
