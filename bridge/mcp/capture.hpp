#pragma once
// Request capture: the `artifact` argument of a `materialize_artifact` call is read from the raw
// request body under strict rules (no repeated member name, at most 32 levels, finite numbers,
// members sorted by name) and its text in the body is replaced by "{}".

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "base/json/value.hpp"
#include "bridge/mcp/service.hpp"

namespace bridge::mcp {

inline constexpr std::size_t kArtifactLimit = 1024 * 1024;
inline constexpr std::size_t kArtifactDepth = 32;

struct Capture {
  std::size_t begin = 0;  // the artifact's raw value text within the body, end exclusive
  std::size_t end = 0;
  Dictionary dictionary;
};

struct CaptureRefused {};

// Nothing to capture, a capture, or a refusal (answered 400).
std::expected<std::optional<Capture>, CaptureRefused> capture(std::string_view body);

// The strict reading of one value's raw text at `depth` (1 for the artifact).
std::optional<base::json::Value> decode_artifact(std::string_view raw, std::size_t depth);

}  // namespace bridge::mcp
