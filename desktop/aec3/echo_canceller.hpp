#pragma once
// The echo-canceller wrapper: 10 ms frames at 48 kHz mono, render before capture, over a frame
// processor (the WebRTC audio-processing module in production, a recording fake in tests), with the
// stream delay the devices report.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/aec3/linear_resampler.hpp"

namespace desktop::aec3 {

inline constexpr std::uint32_t kSampleRate = 48'000;
inline constexpr std::size_t kFrame = 480;

// The name of a module return code: -2 "InitializationFailed" … -12 "NotEnabled", any other
// non-zero code "Unspecified".
std::string_view error_name(int code);

// One 480-sample frame at a time; a non-zero return is a module error code.
class FrameProcessor {
 public:
  virtual ~FrameProcessor() = default;
  virtual int analyze_render(std::span<float, kFrame> frame) = 0;
  virtual int process_capture(std::span<float, kFrame> frame) = 0;
  // The delay from a render frame's analysis to its echo's capture frame; applies to later
  // capture frames.
  virtual void set_stream_delay_ms(int delay_ms) = 0;
};

// The stream delay to report for devices with these latencies (seconds): their sum less a 20 ms
// margin, because the canceller's filter reaches about 100 ms past the reported delay but only a
// few milliseconds before it. 0 for latencies under 20 ms, at most 499 ms (the module distrusts
// 500 ms and more).
int stream_delay_ms(double input_latency_s, double output_latency_s);

// From this reported stream delay on, the WebRTC module aligns render and capture by the report;
// below it, it estimates the delay itself.
inline constexpr int kTrustedStreamDelayMs = 60;

// Suppression level of the linear-plus-suppressor canceller (0 low, 1 moderate, 2 high).
inline constexpr int kDefaultSuppressionLevel = 1;

// The WebRTC module configured for 48 kHz mono echo cancellation; fails with an error name.
std::expected<std::unique_ptr<FrameProcessor>, std::string> make_webrtc_processor(
    int suppression_level = kDefaultSuppressionLevel);

class EchoCanceller {
 public:
  // `input_rate`: the microphone's rate; its blocks are resampled to 48 kHz.
  EchoCanceller(std::uint32_t input_rate, std::unique_ptr<FrameProcessor> processor);
  // With the WebRTC module; fails with the bare error name.
  static std::expected<EchoCanceller, std::string> create(std::uint32_t input_rate);

  // Appends a 48 kHz speaker reference block.
  void push_render(std::span<const float> block);
  // Resamples a microphone block into the capture buffer, runs every whole render frame and then
  // every whole capture frame, and appends the processed samples to `out`. Tails wait.
  std::expected<void, std::string> process_capture(std::span<const float> block, std::vector<float>& out);
  // The stream delay of later capture frames (0 until set).
  void set_stream_delay_ms(int delay_ms) { processor_->set_stream_delay_ms(delay_ms); }

  std::size_t render_pending() const { return render_.size(); }
  std::size_t capture_pending() const { return capture_.size(); }
  std::uint32_t sample_rate() const { return kSampleRate; }

 private:
  std::vector<float> render_;
  std::vector<float> capture_;
  std::unique_ptr<FrameProcessor> processor_;
  LinearResampler capture_resampler_;
};

}  // namespace desktop::aec3
