#include "runner/logs/capture_health.hpp"

#include <string>

namespace runner::logs {

std::string_view capture_state_name(std::uint8_t state) {
  switch (state) {
    case kCapturing: return "capturing";
    case kComplete: return "complete";
    case kUnavailable: return "unavailable";
    default: return "unknown";
  }
}

runner::protocol::LogCaptureHealth snapshot(const CaptureHealthState& health) {
  return {std::string(capture_state_name(health.state.load())), health.dropped_bytes.load()};
}

}  // namespace runner::logs
