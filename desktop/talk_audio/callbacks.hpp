#pragma once
// The two real-time stream callbacks and the playback queue they share with the plugin. Neither
// callback waits for a lock or grows without bound: blocks go into preallocated rings of 2 s, and a
// full ring sets the failed flag, which restarts the engine at its next check.

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "desktop/aec3/echo_canceller.hpp"
#include "desktop/aec3/linear_resampler.hpp"
#include "desktop/talk_audio/ring.hpp"

namespace desktop::talk_audio {

// 48 kHz mono speech waiting for the speaker; `play` appends, the output callback takes.
struct PlaybackQueue {
  std::mutex mutex;
  std::deque<float> samples;
};

inline constexpr std::uint32_t kRingSeconds = 2;

// Averages each interleaved frame to mono and hands the block to the engine. Dropping the last copy
// of the callback disconnects the capture ring.
class InputCallback {
 public:
  InputCallback(std::shared_ptr<SampleRing> ring, std::uint16_t channels, std::shared_ptr<std::atomic<bool>> failed);
  ~InputCallback();
  InputCallback(const InputCallback&) = delete;
  InputCallback& operator=(const InputCallback&) = delete;
  void operator()(std::span<const float> interleaved);

 private:
  std::shared_ptr<SampleRing> ring_;
  std::uint16_t channels_;
  std::shared_ptr<std::atomic<bool>> failed_;
  std::vector<float> mono_;
};

// Pulls 480-sample blocks from the playback queue (silence when it is empty or its lock busy),
// resamples them to the device rate and writes each mono sample into every channel; every block
// goes to the engine as the speaker reference.
class OutputCallback {
 public:
  OutputCallback(std::shared_ptr<SampleRing> render, std::shared_ptr<PlaybackQueue> queue, std::uint16_t channels,
                 std::uint32_t sample_rate, std::shared_ptr<std::atomic<bool>> failed);
  void operator()(std::span<float> interleaved);

 private:
  std::shared_ptr<SampleRing> render_;
  std::shared_ptr<PlaybackQueue> queue_;
  std::uint16_t channels_;
  std::shared_ptr<std::atomic<bool>> failed_;
  aec3::LinearResampler resampler_;
  std::vector<float> pending_;
  std::array<float, aec3::kFrame> block_{};
};

}  // namespace desktop::talk_audio
