#pragma once
// Live health of one captured output stream, shared between its drain thread (the only writer),
// the owner's supervision and the log tail.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "runner/protocol/values.hpp"

namespace runner::logs {

inline constexpr std::uint8_t kCapturing = 1;
inline constexpr std::uint8_t kComplete = 2;
inline constexpr std::uint8_t kUnavailable = 3;

struct CaptureHealthState {
  std::atomic<std::uint8_t> state{kUnavailable};
  std::atomic<std::uint64_t> dropped_bytes{0};
};

using CaptureHealth = std::shared_ptr<CaptureHealthState>;

inline CaptureHealth make_capture_health() { return std::make_shared<CaptureHealthState>(); }

std::string_view capture_state_name(std::uint8_t state);
runner::protocol::LogCaptureHealth snapshot(const CaptureHealthState& health);

}  // namespace runner::logs
