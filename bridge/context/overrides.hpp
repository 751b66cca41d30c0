#pragma once
// Local context files: in debug mode, Markdown files in a per-user directory replace texts the
// backend would give. Only ever read, never created.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/context/env.hpp"

namespace bridge::context {

// Every log line about agent context starts with this.
inline constexpr std::string_view kLogPrefix = "quellan-agents context:";
inline constexpr std::string_view kLogTarget = "vrell_acp::context";

// {VRELL_HOME}/context, else {HOME}/.quellan/context (both trimmed, when not blank), else none.
std::optional<std::filesystem::path> resolve_dir(const Lookup& lookup);

// VRELL_ACP_CONTEXT_DEBUG is exactly "1".
bool debug_enabled();

// The whole text of one override file, or nothing. Refuses a symlinked context directory, a
// symlinked or non-regular file, more than `cap` bytes, invalid UTF-8 and a blank text; each
// refusal but a missing file is logged as a warning. Blocking.
std::optional<std::string> read_override(const std::filesystem::path& path, std::uint64_t cap, std::string_view label);

}  // namespace bridge::context
