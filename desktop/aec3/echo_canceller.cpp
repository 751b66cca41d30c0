/*
 * Cuts speaker and microphone audio of any block size into 480-sample frames for the processor.
 * push_render only queues; the work happens in process_capture, which resamples the microphone
 * block, feeds the queued render frames and then cleans the capture frames in place. Leftovers
 * stay in render_ and capture_ for the next call.
 */
#include "desktop/aec3/echo_canceller.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace desktop::aec3 {

std::string_view error_name(int code) {
  switch (code) {
    case -2: return "InitializationFailed";
    case -3: return "UnsupportedComponent";
    case -4: return "UnsupportedFunction";
    case -5: return "NullPointer";
    case -6: return "BadParameter";
    case -7: return "BadSampleRate";
    case -8: return "BadDataLength";
    case -9: return "BadNumberChannels";
    case -10: return "File";
    case -11: return "StreamParameterNotSet";
    case -12: return "NotEnabled";
    default: return "Unspecified";
  }
}

int stream_delay_ms(double input_latency_s, double output_latency_s) {
  constexpr double kMarginMs = 20.0;
  constexpr double kMaxMs = 499.0;
  // A negative or non-finite latency counts as 0, so one bad report doesn't spoil the other.
  auto seconds = [](double s) { return std::isfinite(s) && s > 0.0 ? s : 0.0; };
  const double total = (seconds(input_latency_s) + seconds(output_latency_s)) * 1000.0 - kMarginMs;
  if (!(total > 0.0)) return 0;
  // Capped before rounding, so the value fits an int. Latencies of 0.05 and 0.04 s give 90 - 20 =
  // 70; two of 0.4 s give 780, cut to 499.
  return static_cast<int>(std::lround(std::min(total, kMaxMs)));
}

// The step is input rate over 48000, so 44100 gives 0.91875. input_rate must be above 0, because a
// step of 0 would never advance the resampler.
EchoCanceller::EchoCanceller(std::uint32_t input_rate, std::unique_ptr<FrameProcessor> processor)
    : processor_(std::move(processor)),
      capture_resampler_(static_cast<double>(input_rate) / static_cast<double>(kSampleRate)) {
  render_.reserve(4 * kFrame);
  capture_.reserve(4 * kFrame);
}

std::expected<EchoCanceller, std::string> EchoCanceller::create(std::uint32_t input_rate) {
  auto processor = make_webrtc_processor();
  if (!processor) return std::unexpected(std::move(processor.error()));
  return EchoCanceller(input_rate, std::move(*processor));
}

void EchoCanceller::push_render(std::span<const float> block) { render_.insert(render_.end(), block.begin(), block.end()); }

namespace {

// Runs `fn` over each whole frame at the front of `buffer`; returns the number of samples done.
template <class Fn>
std::expected<std::size_t, std::string> whole_frames(std::vector<float>& buffer, Fn&& fn) {
  std::size_t done = 0;
  // With 1000 samples, frames start at 0 and 480, the result is 960 and 40 samples wait.
  for (; done + kFrame <= buffer.size(); done += kFrame) {
    int code = fn(std::span<float, kFrame>(buffer.data() + done, kFrame));
    if (code != 0) return std::unexpected(std::string(error_name(code)));
  }
  return done;
}

}  // namespace

std::expected<void, std::string> EchoCanceller::process_capture(std::span<const float> block, std::vector<float>& out) {
  capture_resampler_.process(block, capture_);
  auto rendered = whole_frames(render_, [&](std::span<float, kFrame> f) { return processor_->analyze_render(f); });
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  render_.erase(render_.begin(), render_.begin() + static_cast<std::ptrdiff_t>(*rendered));
  auto captured = whole_frames(capture_, [&](std::span<float, kFrame> f) { return processor_->process_capture(f); });
  if (!captured) return std::unexpected(std::move(captured.error()));
  // The processor wrote its result into capture_ itself, so the samples are copied out before they
  // are erased. A call may add nothing while less than a frame is queued.
  out.insert(out.end(), capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(*captured));
  capture_.erase(capture_.begin(), capture_.begin() + static_cast<std::ptrdiff_t>(*captured));
  return {};
}

}  // namespace desktop::aec3
