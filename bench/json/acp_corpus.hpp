#pragma once
// A deterministic corpus of ACP-like frames (one JSON text per frame, as read off a line).

#include <cstddef>
#include <string>
#include <vector>

namespace bench::json {

// Frames totalling at least `bytes`, the same for every run.
std::vector<std::string> acp_frames(std::size_t bytes);

}  // namespace bench::json
