// The WebRTC audio-processing module (the 0.3 series Debian ships) behind FrameProcessor. That
// series has no AEC3. Its echo canceller runs with the extended filter (about 128 ms long) and the
// stream delay the devices report, set before every capture frame (it refuses a frame without one).
//
// Which delay estimate it follows depends on that report (bench/aec has the figures):
// - Under kTrustedStreamDelayMs it runs delay-agnostic: the echo already lies within the filter's
//   reach, and the module's own estimate copes with the jitter of a short device path, where a
//   trusted report puts the filter a few milliseconds too late (non-causal) whenever the echo
//   comes early.
// - From there on it trusts the report. Delay-agnostic mode would align only about half of it at
//   the start and apply its own estimate only after 15 s, re-adapting the filter when it does: a
//   200 ms device path kept 8 dB of reduction for those 15 s, against 46 dB when trusted.
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include "desktop/aec3/echo_canceller.hpp"

namespace desktop::aec3 {

namespace {

class WebrtcProcessor final : public FrameProcessor {
 public:
  explicit WebrtcProcessor(webrtc::AudioProcessing* apm) : apm_(apm) {}

  int analyze_render(std::span<float, kFrame> frame) override {
    float* channels[1] = {frame.data()};
    return apm_->ProcessReverseStream(channels, config_, config_, channels);
  }
  int process_capture(std::span<float, kFrame> frame) override {
    if (int code = apm_->set_stream_delay_ms(delay_ms_); code != 0) return code;
    float* channels[1] = {frame.data()};
    return apm_->ProcessStream(channels, config_, config_, channels);
  }
  void set_stream_delay_ms(int delay_ms) override {
    delay_ms_ = delay_ms;
    const bool agnostic = delay_ms < kTrustedStreamDelayMs;
    if (agnostic != agnostic_) {
      webrtc::Config config;
      options(config, agnostic);
      apm_->SetExtraOptions(config);
      agnostic_ = agnostic;
    }
  }

  static void options(webrtc::Config& config, bool agnostic) {
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(agnostic));
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_{static_cast<int>(kSampleRate), 1};
  int delay_ms_ = 0;
  bool agnostic_ = true;
};

}  // namespace

std::expected<std::unique_ptr<FrameProcessor>, std::string> make_webrtc_processor(int suppression_level) {
  webrtc::Config config;
  WebrtcProcessor::options(config, true);
  webrtc::AudioProcessing* raw = webrtc::AudioProcessing::Create(config);
  if (!raw) return std::unexpected(std::string(error_name(-5)));
  auto processor = std::make_unique<WebrtcProcessor>(raw);
  auto level = suppression_level <= 0   ? webrtc::EchoCancellation::kLowSuppression
               : suppression_level == 1 ? webrtc::EchoCancellation::kModerateSuppression
                                        : webrtc::EchoCancellation::kHighSuppression;
  const int codes[] = {
      raw->echo_cancellation()->enable_drift_compensation(false),
      raw->echo_cancellation()->set_suppression_level(level),
      raw->echo_cancellation()->Enable(true),
      raw->high_pass_filter()->Enable(false),
      raw->noise_suppression()->Enable(false),
      raw->gain_control()->Enable(false),
  };
  for (int code : codes)
    if (code != 0) return std::unexpected(std::string(error_name(code)));
  return processor;
}

}  // namespace desktop::aec3
