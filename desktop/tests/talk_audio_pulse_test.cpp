// The engine on PortAudio through ALSA's pulse plugin against a private PulseAudio daemon with two
// null sinks and two null sources: choosing another default source or sink while talk runs moves
// the engine onto it by a restart (new streams), as the sound server's defaults are followed.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "desktop/talk_audio/server_defaults.hpp"
#include "desktop/talk_audio/talk_audio.hpp"
#include "support/fake_audio.hpp"
#include "support/pulse_server.hpp"

namespace desktop::talk_audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::PulseServer;

class CountingChannel : public FrontendChannel {
 public:
  bool send_audio(std::string) override {
    std::lock_guard l(mutex);
    ++messages;
    return true;
  }
  bool send_json(const base::json::Value& m) override {
    std::lock_guard l(mutex);
    errors.push_back(base::json::write_compact(m));
    return true;
  }
  std::size_t count() {
    std::lock_guard l(mutex);
    return messages;
  }
  std::mutex mutex;
  std::size_t messages = 0;
  std::vector<std::string> errors;
};

// The one stream of a kind once it runs on `device`; nothing before.
std::optional<PulseServer::Stream> stream_on(const std::string& kind, const std::string& devices,
                                             const std::string& device) {
  auto all = PulseServer::streams(kind, PulseServer::device_names(devices));
  if (all.size() == 1 && all[0].device == device) return all[0];
  return std::nullopt;
}

TEST(TalkAudioPulse, TheServersDefaultsAreReadAndFollowed) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  auto defaults = pulse_defaults();
  EXPECT_EQ(defaults->current(5s), (DefaultNames{"mic_a", "speaker_a"}));
  ASSERT_TRUE(PulseServer::output("pactl set-default-source mic_b && pactl set-default-sink speaker_b"));
  EXPECT_TRUE(eventually([&] { return defaults->current(0ms) == DefaultNames{"mic_b", "speaker_b"}; }, 10s));
}

TEST(TalkAudioPulse, ANewDefaultSourceOrSinkRestartsTheEngineOntoIt) {
  PulseServer pulse;
  ASSERT_TRUE(pulse.ready()) << pulse.log();
  auto talk = std::make_shared<TalkAudio>(EngineParts{portaudio_devices(), {}, {}});
  auto channel = std::make_shared<CountingChannel>();
  auto id = talk->start(channel);
  ASSERT_TRUE(id) << id.error();

  std::optional<PulseServer::Stream> capture, playback;
  ASSERT_TRUE(eventually([&] { return (capture = stream_on("source-outputs", "sources", "mic_a")).has_value(); }, 30s))
      << PulseServer::output("pactl list short source-outputs").value_or("");
  ASSERT_TRUE(eventually([&] { return (playback = stream_on("sink-inputs", "sinks", "speaker_a")).has_value(); }, 30s))
      << PulseServer::output("pactl list short sink-inputs").value_or("");
  ASSERT_TRUE(eventually([&] { return channel->count() >= 5; }, 30s));

  struct Switch {
    const char* command;
    const char* kind;
    const char* devices;
    const char* to;
  };
  for (const Switch& s : {Switch{"pactl set-default-source mic_b", "source-outputs", "sources", "mic_b"},
                          Switch{"pactl set-default-sink speaker_b", "sink-inputs", "sinks", "speaker_b"}}) {
    SCOPED_TRACE(s.command);
    const auto names = PulseServer::device_names(s.devices);
    const auto before = PulseServer::streams(s.kind, names);
    ASSERT_EQ(before.size(), 1u);
    ASSERT_TRUE(PulseServer::output(s.command));
    const auto changed = Clock::now();
    // A new stream (the engine opened again) on the new default.
    ASSERT_TRUE(eventually([&] {
      auto now = PulseServer::streams(s.kind, names);
      return now.size() == 1 && now[0].device == s.to && now[0].index != before[0].index;
    }, 30s)) << PulseServer::output(std::string("pactl list short ") + s.kind).value_or("");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - changed);
    std::cout << s.command << ": new stream on " << s.to << " after " << took.count() << " ms\n";
    // The engine looks every 500 ms and reopens within a second on a quiet machine (printed
    // above); the bound leaves a loaded one room, and a change that is missed never reopens at all.
    EXPECT_LT(took, 3000ms);
    // Audio flows again after the restart.
    const std::size_t seen = channel->count();
    EXPECT_TRUE(eventually([&] { return channel->count() >= seen + 5; }, 30s));
  }
  talk->stop_session(std::nullopt);
  EXPECT_EQ(channel->errors, std::vector<std::string>{});
}

}  // namespace
}  // namespace desktop::talk_audio
