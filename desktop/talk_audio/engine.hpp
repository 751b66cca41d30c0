#pragma once
// The duplex engine: the body of one "talk-audio" thread per session. It opens the default
// devices, cancels the speaker's echo in the microphone audio and streams what remains to the
// frontend; it restarts on stream failures and device changes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/aec3/echo_canceller.hpp"
#include "desktop/talk_audio/callbacks.hpp"
#include "desktop/talk_audio/devices.hpp"
#include "desktop/talk_audio/frontend.hpp"

namespace desktop::talk_audio {

inline constexpr std::size_t kSendThreshold = 960;

struct EngineTimings {
  std::chrono::milliseconds capture_wait{100};
  std::chrono::milliseconds check_interval{500};
  std::chrono::milliseconds reopen_delay{500};
  int reopen_attempts = 10;
};

using ProcessorFactory = std::function<std::expected<std::unique_ptr<aec3::FrameProcessor>, std::string>()>;

// What an engine runs on besides the shared state: devices, time limits and the processing module.
struct EngineParts {
  std::shared_ptr<AudioDevices> devices;
  EngineTimings timings;
  ProcessorFactory make_processor;  // empty: the WebRTC module
};

// The first open's result: nothing on success, else the error text. A promise dropped unset tells
// the starter that the engine ended without reporting.
using ReadyPromise = std::promise<std::optional<std::string>>;

void run_engine(std::optional<ReadyPromise> ready, std::shared_ptr<PlaybackQueue> queue,
                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<FrontendChannel> frontend, EngineParts parts);

// Takes the accumulator as one audio message (little-endian f32) once it holds 960 samples or more.
std::optional<std::string> take_audio_message(std::vector<float>& accumulator);

}  // namespace desktop::talk_audio
