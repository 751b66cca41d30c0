// The engine on real PortAudio streams against JACK's dummy backend, a paced device without a sound
// card: real-time audio messages, a 44.1 kHz device, echo cancellation on a speaker-to-microphone
// loopback of espeak-ng speech, and start/stop cycles.
#include <dirent.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "desktop/talk_audio/talk_audio.hpp"
#include "support/fake_audio.hpp"
#include "support/jack_server.hpp"

namespace desktop::talk_audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;
using testing::JackServer;

// Counts audio samples and their energy as messages arrive.
class MeteringChannel : public FrontendChannel {
 public:
  bool send_audio(std::string bytes) override {
    std::lock_guard l(mutex);
    if (first_at == Clock::time_point()) first_at = Clock::now();
    last_at = Clock::now();
    min_bytes = std::min(min_bytes, bytes.size());
    const std::size_t n = bytes.size() / 4;
    for (std::size_t i = 0; i < n; ++i) {
      float s;
      std::memcpy(&s, bytes.data() + 4 * i, 4);
      if (metering) energy += static_cast<double>(s) * s, metered += 1;
    }
    total_samples += n;
    ++messages;
    return true;
  }
  bool send_json(const base::json::Value& m) override {
    std::lock_guard l(mutex);
    errors.push_back(base::json::write_compact(m));
    return true;
  }
  std::mutex mutex;
  Clock::time_point first_at, last_at;
  std::size_t messages = 0, total_samples = 0, min_bytes = SIZE_MAX, metered = 0;
  double energy = 0;
  bool metering = false;
  std::vector<std::string> errors;
};

// PortAudio's devices, counting the microphone frames the device delivers.
class CountingDevices : public AudioDevices {
 public:
  std::expected<std::shared_ptr<void>, std::string> begin_open() override { return inner_->begin_open(); }
  std::optional<Device> default_input() override { return inner_->default_input(); }
  std::optional<Device> default_output() override { return inner_->default_output(); }
  std::expected<StreamFormat, std::string> default_input_format(const Device& d) override {
    return inner_->default_input_format(d);
  }
  std::expected<StreamFormat, std::string> default_output_format(const Device& d) override {
    return inner_->default_output_format(d);
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_input(const Device& d, const StreamFormat& f,
                                                                       InputFn data, ErrorFn error) override {
    auto counted = [this, channels = f.channels, data = std::move(data)](std::span<const float> block) {
      frames += block.size() / channels;
      data(block);
    };
    return inner_->build_input(d, f, std::move(counted), std::move(error));
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_output(const Device& d, const StreamFormat& f,
                                                                        OutputFn data, ErrorFn error) override {
    return inner_->build_output(d, f, std::move(data), std::move(error));
  }
  std::atomic<std::uint64_t> frames{0};

 private:
  std::shared_ptr<AudioDevices> inner_ = portaudio_devices();
};

std::shared_ptr<TalkAudio> make_talk(std::shared_ptr<AudioDevices> devices = portaudio_devices()) {
  return std::make_shared<TalkAudio>(EngineParts{std::move(devices), {}, {}});
}

struct Streamed {
  double seconds = 0;
  std::uint64_t samples = 0, device_frames = 0;
  std::size_t min_bytes = 0;
};

// Streams for three seconds of messages from a JACK device at `device_rate`.
Streamed stream_from(int device_rate) {
  Streamed r;
  JackServer jack(device_rate);
  EXPECT_TRUE(jack.ready()) << "jackd did not start";
  if (!jack.ready()) return r;
  auto devices = std::make_shared<CountingDevices>();
  auto talk = make_talk(devices);
  auto channel = std::make_shared<MeteringChannel>();
  auto id = talk->start(channel);
  EXPECT_TRUE(id) << id.error();
  if (!id) return r;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(channel->mutex);
    return channel->messages > 0 && channel->last_at - channel->first_at >= 3s;
  }, 60s));
  talk->stop_session(*id);
  std::lock_guard l(channel->mutex);
  EXPECT_TRUE(channel->errors.empty());
  r.seconds = std::chrono::duration<double>(channel->last_at - channel->first_at).count();
  r.samples = channel->total_samples;
  r.device_frames = devices->frames.load();
  r.min_bytes = channel->min_bytes;
  return r;
}

TEST(TalkAudioJack, AudioMessagesArriveInRealTime) {
  Streamed r = stream_from(48'000);
  EXPECT_GE(r.min_bytes, 3'840u);
  // The dummy device is paced by the clock, so audio arrives no faster than real time; on a
  // loaded machine it may fall somewhat behind.
  EXPECT_GT(r.samples, 0.5 * 48'000 * r.seconds);
  EXPECT_LT(r.samples, 1.2 * 48'000 * (r.seconds + 0.1));
}

TEST(TalkAudioJack, A44100HzDeviceIsResampledTo48kHz) {
  Streamed r = stream_from(44'100);
  EXPECT_GE(r.min_bytes, 3'840u);
  ASSERT_GT(r.device_frames, 44'100u);
  // Every device frame becomes 48000/44100 frames. Frames still in the ring when the session
  // stops were counted on the device side only, so on a loaded machine the ratio falls short;
  // without resampling it would be 1.
  const double ratio = static_cast<double>(r.samples) / static_cast<double>(r.device_frames);
  EXPECT_LE(ratio, 48'000.0 / 44'100.0 + 0.02);
  EXPECT_GT(ratio, 1.04);
}


// espeak-ng speech as mono floats, with its sample rate.
std::pair<std::vector<float>, std::uint32_t> speech(const std::string& path) {
  const std::string text =
      "Hands free talk needs a native audio path. The speaker plays queued speech while the microphone "
      "listens, and the echo of the speaker is removed before the audio reaches the page.";
  if (!JackServer::run("espeak-ng -w " + path + " '" + text + "' >/dev/null 2>&1")) return {};
  std::ifstream in(path, std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), {});
  std::uint32_t rate = 0;
  std::vector<float> out;
  for (std::size_t pos = 12; pos + 8 <= wav.size();) {
    std::uint32_t size;
    std::memcpy(&size, wav.data() + pos + 4, 4);
    const std::string id = wav.substr(pos, 4);
    if (id == "fmt ") std::memcpy(&rate, wav.data() + pos + 12, 4);
    if (id == "data") {
      size = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(wav.size() - pos - 8));
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::int16_t s;
        std::memcpy(&s, wav.data() + pos + 8 + i, 2);
        out.push_back(static_cast<float>(s) / 32768.0f);
      }
    }
    pos += 8 + size + (size & 1);
  }
  return {out, rate};
}

// Plays the speech twice on a speaker looped into the microphone; the level of the speech against
// the level that came back during the second pass, in dB.
double loop_reduction(const std::vector<float>& samples, std::uint32_t rate, ProcessorFactory processor) {
  auto talk = std::make_shared<TalkAudio>(EngineParts{portaudio_devices(), {}, std::move(processor)});
  auto channel = std::make_shared<MeteringChannel>();
  auto id = talk->start(channel);
  EXPECT_TRUE(id) << id.error();
  if (!id) return 0;
  EXPECT_TRUE(JackServer::run("jack_connect PortAudio:out_0 PortAudio:in_0 && "
                              "jack_connect PortAudio:out_1 PortAudio:in_1"));
  std::string body(samples.size() * 4, '\0');
  std::memcpy(body.data(), samples.data(), body.size());
  auto play_all = [&] {
    EXPECT_TRUE(talk->play(body, true, std::to_string(rate)));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard l(talk->queue()->mutex);
      return talk->queue()->samples.empty();
    }, 60s));
    std::this_thread::sleep_for(100ms);  // the last queued block reaches the speaker and comes back
  };
  // The canceller converges during the first pass; the second is measured.
  play_all();
  {
    std::lock_guard l(channel->mutex);
    channel->metering = true;
  }
  play_all();
  {
    std::lock_guard l(channel->mutex);
    channel->metering = false;
  }
  talk->stop_session(*id);
  double played = 0;
  for (float s : samples) played += static_cast<double>(s) * s;
  played /= static_cast<double>(samples.size());
  std::lock_guard l(channel->mutex);
  EXPECT_GT(channel->metered, 48'000u);
  const double returned = channel->energy / static_cast<double>(std::max<std::size_t>(channel->metered, 1));
  return 10 * std::log10(played / std::max(returned, 1e-15));
}

class PassThrough : public aec3::FrameProcessor {
  int analyze_render(std::span<float, aec3::kFrame>) override { return 0; }
  int process_capture(std::span<float, aec3::kFrame>) override { return 0; }
  void set_stream_delay_ms(int) override {}
};

TEST(TalkAudioJack, LoopedBackSpeechComesBackAtLeast10dBQuieter) {
  JackServer jack(48'000);
  ASSERT_TRUE(jack.ready()) << "jackd did not start";
  auto [samples, rate] = speech(::testing::TempDir() + "talk_audio_speech.wav");
  ASSERT_GT(samples.size(), 22'050u) << "espeak-ng gave no speech";
  ASSERT_GT(rate, 0u);
  // Without cancellation the loop brings the speech back at about its own level.
  const double raw = loop_reduction(samples, rate, [] {
    return std::expected<std::unique_ptr<aec3::FrameProcessor>, std::string>(std::make_unique<PassThrough>());
  });
  const double cancelled = loop_reduction(samples, rate, {});
  std::cout << "loop without canceller: " << raw << " dB, with: " << cancelled << " dB\n";
  EXPECT_LT(std::abs(raw), 3.0);
  EXPECT_GE(cancelled, 10.0);
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

TEST(TalkAudioJack, TwentyStartStopCyclesLeaveNoThreadBehind) {
  JackServer jack(48'000);
  ASSERT_TRUE(jack.ready()) << "jackd did not start";
  auto talk = make_talk();
  const std::size_t before = thread_count();
  std::uint64_t last = 0;
  for (int i = 0; i < 20; ++i) {
    auto id = talk->start(std::make_shared<MeteringChannel>());
    ASSERT_TRUE(id) << id.error();
    last = *id;
    talk->stop_session(last);
  }
  EXPECT_EQ(last, 20u);
  EXPECT_TRUE(eventually([&] { return thread_count() <= before; }, 30s))
      << thread_count() << " threads, " << before << " before";
}

}  // namespace
}  // namespace desktop::talk_audio
