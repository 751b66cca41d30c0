// The talk-audio plugin's state and commands on fake devices: sessions, stop, play and its header.
#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/talk_audio/permission.hpp"
#include "desktop/talk_audio/plugin.hpp"
#include "desktop/talk_audio/talk_audio.hpp"
#include "support/fake_app.hpp"
#include "support/fake_audio.hpp"

namespace desktop::talk_audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeAudioDevices;
using testing::RecordingChannel;

std::string f32_bytes(const std::vector<float>& samples) {
  std::string out(samples.size() * 4, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

struct Fixture {
  std::shared_ptr<FakeAudioDevices> devices = std::make_shared<FakeAudioDevices>();
  std::shared_ptr<TalkAudio> talk;
  explicit Fixture(std::chrono::milliseconds ready_wait = 30s) {
    EngineTimings t;
    t.capture_wait = 5ms;
    t.check_interval = 20ms;
    t.reopen_delay = 5ms;
    talk = std::make_shared<TalkAudio>(EngineParts{devices, t, {}}, ready_wait);
  }
  ~Fixture() { set_microphone_denied_for_testing(false); }
  std::size_t queued() {
    std::lock_guard l(talk->queue()->mutex);
    return talk->queue()->samples.size();
  }
};

TEST(TalkAudioPlugin, StatusAnswersTrueWithoutDevices) {
  testing::FakeApp app;
  auto state = std::make_shared<TalkAudio>(EngineParts{std::make_shared<FakeAudioDevices>(), {}, {}});
  shell::Invocation inv;
  std::string answer;
  inv.resolver = shell::Resolver([&](shell::Response r) { answer = r.body; });
  ASSERT_TRUE(handle_command(app, state, "status", inv));
  EXPECT_EQ(answer, "true");
  shell::Invocation unknown;
  EXPECT_FALSE(handle_command(app, state, "record", unknown));
}

TEST(TalkAudioPlugin, SuccessiveStartsReplaceTheSessionAndAStaleStopDoesNothing) {
  Fixture f;
  auto first_channel = std::make_shared<RecordingChannel>();
  auto first = f.talk->start(first_channel);
  ASSERT_EQ(first, 1u);
  ASSERT_TRUE(f.talk->play(f32_bytes(std::vector<float>(100, 0.5f)), true, "48000"));
  EXPECT_EQ(f.queued(), 100u);
  const int alive_before = f.devices->streams_alive();
  EXPECT_EQ(alive_before, 2);
  auto second = f.talk->start(std::make_shared<RecordingChannel>());
  ASSERT_EQ(second, 2u);
  // The first engine was joined (its streams are gone, only the new two live) and playback cleared.
  EXPECT_EQ(f.devices->streams_alive(), 2);
  EXPECT_EQ(f.devices->opens(), 2);
  EXPECT_EQ(f.queued(), 0u);
  ASSERT_TRUE(f.talk->play(f32_bytes(std::vector<float>(100, 0.5f)), true, "48000"));
  f.talk->stop_session(1);
  EXPECT_EQ(f.devices->streams_alive(), 2);
  EXPECT_EQ(f.queued(), 100u);
  EXPECT_TRUE(f.talk->play(f32_bytes({0.1f}), true, "48000"));
  f.talk->stop_session(2);
  EXPECT_EQ(f.devices->streams_alive(), 0);
  EXPECT_EQ(f.queued(), 0u);
  EXPECT_EQ(f.talk->play(f32_bytes({0.1f}), true, "48000").error(), "talk audio is not running");
}

TEST(TalkAudioPlugin, FailedStartRegistersNothingAndPassesTheText) {
  Fixture f;
  {
    auto l = f.devices->lock();
    f.devices->config.output_name.reset();
  }
  EXPECT_EQ(f.talk->start(std::make_shared<RecordingChannel>()).error(), "no speaker");
  EXPECT_EQ(f.talk->play(f32_bytes({0.1f}), true, "48000").error(), "talk audio is not running");
  set_microphone_denied_for_testing(true);
  EXPECT_EQ(f.talk->start(std::make_shared<RecordingChannel>()).error(), "microphone-denied");
  EXPECT_EQ(f.devices->opens(), 1);
}

TEST(TalkAudioPlugin, AnEngineThatNeverReportsFailsTheStart) {
  Fixture f(100ms);
  std::atomic<bool> release{false};
  f.devices->on_build_output = [&] {
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  EXPECT_EQ(f.talk->start(std::make_shared<RecordingChannel>()).error(), "audio devices did not open");
  release = true;
  // The abandoned engine sees its stop flag and ends on its own, leaving nothing open.
  EXPECT_TRUE(eventually([&] { return f.devices->streams_alive() == 0; }));
}

TEST(TalkAudioPlugin, PlayIsRefusedBeforeDuringAndAfterASession) {
  Fixture f;
  EXPECT_EQ(f.talk->play(f32_bytes({0.1f}), true, "48000").error(), "talk audio is not running");

  // During start: the session lock is held while devices open.
  std::atomic<bool> opening{false}, release{false};
  f.devices->on_build_output = [&] {
    opening = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  };
  std::thread starter([&] { EXPECT_EQ(f.talk->start(std::make_shared<RecordingChannel>()), 1u); });
  ASSERT_TRUE(eventually([&] { return opening.load(); }));
  EXPECT_EQ(f.talk->play(f32_bytes({0.1f}), true, "48000").error(), "talk audio is not running");
  release = true;
  starter.join();
  f.devices->on_build_output = nullptr;
  EXPECT_TRUE(f.talk->play(f32_bytes({0.1f}), true, "48000"));

  // After the engine ended on its own (here: microphone denied).
  set_microphone_denied_for_testing(true);
  ASSERT_TRUE(eventually([&] {
    auto r = f.talk->play(f32_bytes({0.1f}), true, "48000");
    return !r && r.error() == "talk audio is not running";
  }));
}

TEST(TalkAudioPlugin, PlayChecksBodyAndSampleRateHeader) {
  Fixture f;
  ASSERT_TRUE(f.talk->start(std::make_shared<RecordingChannel>()));
  EXPECT_EQ(f.talk->play("{\"samples\":[]}", false, "48000").error(), "expected raw f32 samples");
  const std::pair<std::optional<std::string_view>, bool> cases[] = {
      {std::nullopt, false}, {"0", false},      {"-1", false},   {"48000.0", false}, {"", false},
      {"+", false},          {"4294967296", false}, {" 48000", false}, {"48k", false},
      {"+48000", true},      {"48000", true},   {"4294967295", true},
  };
  for (auto [header, accepted] : cases) {
    auto r = f.talk->play(f32_bytes({0.1f}), true, header);
    EXPECT_EQ(r.has_value(), accepted) << (header ? *header : "(absent)");
    if (!accepted && !r) {
      EXPECT_EQ(r.error(), "missing x-sample-rate") << (header ? *header : "(absent)");
    }
  }
}

TEST(TalkAudioPlugin, PlayDecodesQueuesAndReportsSeconds) {
  Fixture f;
  ASSERT_TRUE(f.talk->start(std::make_shared<RecordingChannel>()));
  // 7 bytes: one sample, 3 ignored.
  auto r = f.talk->play(f32_bytes({0.75f}) + "abc", true, "48000");
  ASSERT_TRUE(r);
  {
    std::lock_guard l(f.talk->queue()->mutex);
    ASSERT_EQ(f.talk->queue()->samples.size(), 1u);
    EXPECT_EQ(f.talk->queue()->samples.front(), 0.75f);
  }
  // An empty body queues nothing and answers what is already queued.
  EXPECT_DOUBLE_EQ(*f.talk->play("", true, "48000"), 1.0 / 48'000);
  f.talk->clear_playback();
  EXPECT_DOUBLE_EQ(*f.talk->play(f32_bytes(std::vector<float>(24'000, 0.1f)), true, "48000"), 0.5);
  f.talk->clear_playback();
  // 24 kHz doubles the samples; the resampler carries over between chunks of the same rate.
  auto half = f.talk->play(f32_bytes(std::vector<float>(1'000, 1.0f)), true, "24000");
  EXPECT_EQ(f.queued(), 2'000u);
  EXPECT_TRUE(half);
  f.talk->play(f32_bytes(std::vector<float>(1'000, 1.0f)), true, "24000");
  {
    std::lock_guard l(f.talk->queue()->mutex);
    EXPECT_EQ(f.talk->queue()->samples.size(), 4'000u);
    EXPECT_EQ(f.talk->queue()->samples[0], 0.0f);      // starts from silence
    EXPECT_EQ(f.talk->queue()->samples[2'000], 1.0f);  // no seam at the chunk boundary
  }
  // A change of rate restarts the converter from silence.
  f.talk->play(f32_bytes({1.0f}), true, "48000");
  f.talk->play(f32_bytes({1.0f, 1.0f}), true, "24000");
  {
    std::lock_guard l(f.talk->queue()->mutex);
    EXPECT_EQ(f.talk->queue()->samples[4'001], 0.0f);
  }
}

TEST(TalkAudioPlugin, ExitStopsTheRunningSession) {
  testing::FakeApp app;
  auto devices = std::make_shared<FakeAudioDevices>();
  auto p = plugin([devices] { return std::make_shared<TalkAudio>(EngineParts{devices, {}, {}}); });
  p.setup(app);
  auto state = app.states().try_state<TalkAudio>();
  ASSERT_TRUE(state);
  p.setup(app);  // a second setup keeps the managed state
  EXPECT_EQ(app.states().try_state<TalkAudio>(), state);
  ASSERT_TRUE(state->start(std::make_shared<RecordingChannel>()));
  EXPECT_EQ(devices->streams_alive(), 2);
  p.on_event(app, shell::RunEvent::ExitRequested);
  EXPECT_EQ(devices->streams_alive(), 2);
  p.on_event(app, shell::RunEvent::Exit);
  EXPECT_EQ(devices->streams_alive(), 0);
}

}  // namespace
}  // namespace desktop::talk_audio
