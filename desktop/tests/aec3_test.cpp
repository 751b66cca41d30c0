// The echo-canceller wrapper: the linear resampler, the error names, frame order and the WebRTC
// module on real frames.
#include <cmath>
#include <iostream>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/aec3/echo_canceller.hpp"
#include "desktop/aec3/linear_resampler.hpp"
#include "support/fake_audio.hpp"

namespace desktop::aec3 {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::FloatEq;
using ::testing::Pointwise;

TEST(LinearResampler, Table) {
  struct Case {
    const char* name;
    double step;
    std::vector<std::vector<float>> blocks;
    std::vector<float> expected;
  };
  const Case cases[] = {
      // Step 1.0 passes samples through unchanged, state untouched.
      {"pass-through", 1.0, {{0.1f, -0.2f, 0.3f}, {0.4f}}, {0.1f, -0.2f, 0.3f, 0.4f}},
      // Upsampling by two from silence: position 0 is the (silent) previous last sample.
      {"double", 0.5, {{1.0f, 2.0f}}, {0.0f, 0.5f, 1.0f, 1.5f}},
      // The last sample of one block is the start of the next block's interpolation.
      {"carries last", 0.5, {{1.0f, 2.0f}, {4.0f}}, {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f}},
      // Downsampling by two keeps every second position.
      {"halve", 2.0, {{1.0f, 2.0f, 3.0f, 4.0f}}, {0.0f, 2.0f}},
      {"empty block", 0.5, {{}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinearResampler r(c.step);
    std::vector<float> out;
    for (const auto& b : c.blocks) r.process(b, out);
    EXPECT_THAT(out, Pointwise(FloatEq(), c.expected));
  }
}

TEST(LinearResampler, FortyFourPointOneKilohertzBlocksJoinWithoutSeam) {
  // 441-sample blocks of a ramp at 44.1 kHz: about 480 samples each, and the output stays a ramp
  // across the block boundary.
  LinearResampler r(44'100.0 / 48'000.0);
  std::vector<float> out;
  std::vector<float> block(441);
  for (int i = 0; i < 441; ++i) block[i] = static_cast<float>(i + 1);
  r.process(block, out);
  EXPECT_NEAR(static_cast<double>(out.size()), 480.0, 1.0);
  EXPECT_FLOAT_EQ(r.last(), 441.0f);
  const std::size_t first = out.size();
  for (int i = 0; i < 441; ++i) block[i] = static_cast<float>(442 + i);
  r.process(block, out);
  EXPECT_NEAR(static_cast<double>(out.size()), 960.0, 2.0);
  const double step = 44'100.0 / 48'000.0;
  for (std::size_t k = first - 2; k < first + 2; ++k) EXPECT_NEAR(out[k], k * step, 1e-3) << k;
}

TEST(EchoCancellerErrors, NamesTable) {
  const std::pair<int, const char*> cases[] = {
      {-1, "Unspecified"},         {-2, "InitializationFailed"}, {-3, "UnsupportedComponent"},
      {-4, "UnsupportedFunction"}, {-5, "NullPointer"},          {-6, "BadParameter"},
      {-7, "BadSampleRate"},       {-8, "BadDataLength"},        {-9, "BadNumberChannels"},
      {-10, "File"},               {-11, "StreamParameterNotSet"}, {-12, "NotEnabled"},
      {-13, "Unspecified"},        {7, "Unspecified"},
  };
  for (auto [code, name] : cases) EXPECT_EQ(error_name(code), name) << code;
}

TEST(EchoCanceller, RenderFramesRunBeforeCaptureFramesAndTailsWait) {
  auto log = std::make_shared<testing::RecordingProcessor::Log>();
  EchoCanceller ec(48'000, std::make_unique<testing::RecordingProcessor>(log));
  std::vector<float> out;
  ec.push_render(std::vector<float>(2 * kFrame + 10, 0.5f));
  std::vector<float> capture(kFrame + 100);
  for (std::size_t i = 0; i < capture.size(); ++i) capture[i] = static_cast<float>(i);
  ASSERT_TRUE(ec.process_capture(capture, out));
  EXPECT_THAT(log->calls, ElementsAre("render", "render", "capture"));
  EXPECT_EQ(ec.render_pending(), 10u);
  EXPECT_EQ(ec.capture_pending(), 100u);
  // Processed frames come out in order; the 100-sample remainder is not padded.
  ASSERT_EQ(out.size(), kFrame);
  EXPECT_EQ(out.front(), 0.0f);
  EXPECT_EQ(out.back(), static_cast<float>(kFrame - 1));
  ASSERT_TRUE(ec.process_capture(std::vector<float>(kFrame - 100, 1.0f), out));
  EXPECT_EQ(out.size(), 2 * kFrame);
  EXPECT_EQ(out[kFrame], static_cast<float>(kFrame));
}

TEST(EchoCanceller, CaptureAtAnotherRateIsResampledFirst) {
  auto log = std::make_shared<testing::RecordingProcessor::Log>();
  EchoCanceller ec(24'000, std::make_unique<testing::RecordingProcessor>(log));
  std::vector<float> out;
  ASSERT_TRUE(ec.process_capture(std::vector<float>(240, 0.25f), out));
  EXPECT_EQ(out.size(), kFrame);
}

TEST(EchoCanceller, AFailingFrameGivesTheErrorName) {
  auto log = std::make_shared<testing::RecordingProcessor::Log>();
  EchoCanceller ec(48'000, std::make_unique<testing::RecordingProcessor>(log));
  log->fail_with = -8;
  std::vector<float> out;
  auto r = ec.process_capture(std::vector<float>(kFrame, 0.0f), out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "BadDataLength");
  EXPECT_TRUE(out.empty());
}

TEST(EchoCancellerStreamDelay, FromDeviceLatenciesTable) {
  struct Case {
    const char* name;
    double input, output;
    int expected;
  };
  const Case cases[] = {
      {"no latency reported", 0.0, 0.0, 0},
      {"under the margin", 0.0, 0.010, 0},
      {"sum less 20 ms", 0.015, 0.015, 10},
      {"long output path", 0.050, 0.170, 200},
      {"rounded", 0.0101, 0.0303, 20},
      {"capped below the module's distrust", 1.0, 1.0, 499},
      {"negative counts as none", -0.5, 0.100, 80},
      {"not a number counts as none", std::nan(""), 0.100, 80},
  };
  for (const auto& c : cases) EXPECT_EQ(stream_delay_ms(c.input, c.output), c.expected) << c.name;
}

TEST(EchoCanceller, PassesTheStreamDelayToTheModule) {
  auto log = std::make_shared<testing::RecordingProcessor::Log>();
  EchoCanceller ec(48'000, std::make_unique<testing::RecordingProcessor>(log));
  ec.set_stream_delay_ms(180);
  EXPECT_EQ(log->delay_ms.load(), 180);
}

// A noise far end and its echo `delay_ms` later at half level through the WebRTC module, with the
// stream delay of devices whose latencies add up to the echo's delay; the echo reduction in dB
// over the frames after `settle` frames.
double cancel_delayed_echo(int delay_ms, std::size_t frames, std::size_t settle) {
  auto ec = EchoCanceller::create(48'000);
  EXPECT_TRUE(ec) << ec.error();
  if (!ec) return 0;
  ec->set_stream_delay_ms(stream_delay_ms(0.010, delay_ms / 1000.0 - 0.010));
  std::uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<double>(seed >> 8) / (1u << 24) - 0.5);
  };
  const std::size_t delay = static_cast<std::size_t>(delay_ms) * 48;
  std::vector<float> far(frames * kFrame);
  for (auto& s : far) s = 0.3f * noise();
  double raw = 0, kept = 0;
  std::vector<float> out, mic(kFrame);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      const std::size_t at = f * kFrame + i;
      mic[i] = at >= delay ? 0.5f * far[at - delay] : 0.0f;
    }
    ec->push_render(std::span<const float>(far.data() + f * kFrame, kFrame));
    out.clear();
    EXPECT_TRUE(ec->process_capture(mic, out));
    if (out.size() != kFrame) return 0;
    if (f < settle) continue;
    for (std::size_t i = 0; i < kFrame; ++i) {
      raw += mic[i] * mic[i];
      kept += out[i] * out[i];
    }
  }
  return 10 * std::log10(raw / std::max(kept, 1e-12));
}

TEST(EchoCanceller, WebrtcModuleCancelsEchoesUpTo200msWithTheReportedDelay) {
  // 20 ms: reported as 0, the module finds the delay itself; 80 and 200 ms: it trusts the report.
  // White noise keeps the module near 24 dB at any delay it reaches; without the reported delay
  // the 200 ms echo lies past the filter and comes through with about 5 dB taken off.
  for (int delay_ms : {20, 80, 200}) {
    const double reduction = cancel_delayed_echo(delay_ms, 600, 100);
    std::cout << delay_ms << " ms echo: " << reduction << " dB\n";
    EXPECT_GT(reduction, 15.0) << delay_ms << " ms";
  }
}

TEST(EchoCanceller, WebrtcModuleProcessesEveryFrameAndCancelsAnEcho) {
  auto ec = EchoCanceller::create(48'000);
  ASSERT_TRUE(ec) << ec.error();
  // A far-end noise-modulated tone and its echo 20 ms later at half level; after a few seconds
  // the capture carries much less than the raw echo.
  std::uint32_t seed = 12345;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(static_cast<double>(seed >> 8) / (1u << 24) - 0.5);
  };
  const std::size_t delay = 960;
  std::vector<float> far(48'000 * 6 + delay, 0.0f);
  for (auto& s : far) s = 0.3f * noise();
  double raw = 0, kept = 0;
  std::vector<float> out;
  for (std::size_t f = 0; f + 1 < 48'000 * 6 / kFrame; ++f) {
    std::span<const float> render(far.data() + delay + f * kFrame, kFrame);
    std::vector<float> mic(render.begin(), render.end());
    for (std::size_t i = 0; i < kFrame; ++i) mic[i] = 0.5f * far[f * kFrame + i];
    ec->push_render(render);
    out.clear();
    ASSERT_TRUE(ec->process_capture(mic, out));
    ASSERT_EQ(out.size(), kFrame);
    if (f >= 400) {
      for (std::size_t i = 0; i < kFrame; ++i) {
        raw += mic[i] * mic[i];
        kept += out[i] * out[i];
      }
    }
  }
  const double reduction = 10 * std::log10(raw / std::max(kept, 1e-12));
  EXPECT_GT(reduction, 10.0);
}

}  // namespace
}  // namespace desktop::aec3
