// The duplex engine on fake devices with shrunk durations: callbacks, the frontend messages, first
// open errors, restarts, re-open attempts and the end of a session.
#include <cstring>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/talk_audio/callbacks.hpp"
#include "desktop/talk_audio/engine.hpp"
#include "desktop/talk_audio/permission.hpp"
#include "support/fake_audio.hpp"

namespace desktop::talk_audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeAudioDevices;
using testing::RecordingChannel;
using testing::RecordingProcessor;
using ::testing::ElementsAre;

// Turns message bytes back into floats by copying, since a string's data need not be aligned for
// float. The bytes are taken in the host's order, and a trailing part of a sample is dropped.
std::vector<float> decode(const std::string& bytes) {
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

// ---- callbacks ----

TEST(TalkAudioCallbacks, StereoInputFrameBecomesItsAverage) {
  auto ring = std::make_shared<SampleRing>(100);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  InputCallback cb(ring, 2, failed);
  cb(std::vector<float>{0.2f, 0.4f, -1.0f, 0.0f, 0.7f});  // the trailing half frame is ignored
  std::vector<float> got;
  ring->pop_all(got);
  // Five floats on two channels make two whole frames: (0.2 + 0.4) / 2 is 0.3 and (-1.0 + 0.0) / 2
  // is -0.5.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FLOAT_EQ(got[0], 0.3f);
  EXPECT_FLOAT_EQ(got[1], -0.5f);
  EXPECT_FALSE(failed->load());
}

TEST(TalkAudioCallbacks, AFullRingSetsTheFailedFlagInsteadOfGrowing) {
  auto ring = std::make_shared<SampleRing>(4);
  auto failed = std::make_shared<std::atomic<bool>>(false);
  InputCallback cb(ring, 1, failed);
  cb(std::vector<float>{1, 2, 3});
  EXPECT_FALSE(failed->load());
  // Three of the four places are taken, so two more do not fit, although one of them would.
  cb(std::vector<float>{4, 5});
  EXPECT_TRUE(failed->load());
  std::vector<float> got;
  ring->pop_all(got);
  EXPECT_THAT(got, ElementsAre(1, 2, 3));  // the block that did not fit is dropped whole
}

TEST(TalkAudioRing, BlocksWrapAroundTheEndInOrder) {
  SampleRing ring(5);
  std::vector<float> got;
  for (int round = 0; round < 4; ++round) {
    // 3 then 4 samples a round: every round after the first wraps a block across the end.
    const float base = static_cast<float>(10 * round);
    ASSERT_TRUE(ring.push(std::vector<float>{base + 1, base + 2, base + 3}));
    got.clear();
    EXPECT_EQ(ring.pop_all(got), 3u);
    EXPECT_THAT(got, ElementsAre(base + 1, base + 2, base + 3));
    ASSERT_TRUE(ring.push(std::vector<float>{base + 4, base + 5, base + 6, base + 7}));
    // A refused push must leave the ring as it was: the single sample below still fits, and the
    // pop finds no zeros in between.
    EXPECT_FALSE(ring.push(std::vector<float>{0, 0})) << "only one place left";
    ASSERT_TRUE(ring.push(std::vector<float>{base + 8}));
    got.clear();
    EXPECT_EQ(ring.pop_all(got), 5u);
    EXPECT_THAT(got, ElementsAre(base + 4, base + 5, base + 6, base + 7, base + 8));
    // Each round ends empty, so only the read and write positions carry over into the next one.
    EXPECT_TRUE(ring.empty());
  }
}

TEST(TalkAudioCallbacks, DroppingTheInputCallbackDisconnectsTheRing) {
  auto ring = std::make_shared<SampleRing>(10);
  { InputCallback cb(ring, 1, std::make_shared<std::atomic<bool>>(false)); }
  // The callback is gone at the end of the inner scope, and that closes the ring even though the
  // test still holds it.
  EXPECT_TRUE(ring->closed());
}

struct OutputFixture {
  // Room for 2 seconds at 48 kHz, so the reference ring does not fill up in these tests.
  std::shared_ptr<SampleRing> render = std::make_shared<SampleRing>(96'000);
  std::shared_ptr<PlaybackQueue> queue = std::make_shared<PlaybackQueue>();
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
};

TEST(TalkAudioCallbacks, EmptyQueueStillGivesASilentReferenceBlockPer10ms) {
  OutputFixture f;
  OutputCallback cb(f.render, f.queue, 1, 48'000, f.failed);
  // 30 ms of mono at 48 kHz, which should give three reference blocks of 480 samples.
  std::vector<float> buffer(480 * 3, 0.0f);
  cb(buffer);
  std::vector<float> reference;
  f.render->pop_all(reference);
  EXPECT_EQ(reference.size(), 3 * 480u);
  EXPECT_TRUE(std::all_of(reference.begin(), reference.end(), [](float s) { return s == 0.0f; }));
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float s) { return s == 0.0f; }));
}

TEST(TalkAudioCallbacks, QueuedSpeechGoesToEveryChannelAndToTheReference) {
  OutputFixture f;
  // Each sample's value is its position counted from 1, so a value read later shows which sample
  // it is.
  for (int i = 0; i < 500; ++i) f.queue->samples.push_back(static_cast<float>(i + 1));
  OutputCallback cb(f.render, f.queue, 2, 48'000, f.failed);
  std::vector<float> buffer(2 * 480, 0.0f);
  cb(buffer);
  EXPECT_EQ(buffer[0], 1.0f);
  EXPECT_EQ(buffer[1], 1.0f);
  // Frame 479 is the last of the 480 in the buffer; interleaved stereo puts it at indexes 958 and
  // 959.
  EXPECT_EQ(buffer[2 * 479], 480.0f);
  EXPECT_EQ(buffer[2 * 479 + 1], 480.0f);
  // 500 queued less the 480 played.
  EXPECT_EQ(f.queue->samples.size(), 20u);
  std::vector<float> reference;
  f.render->pop_all(reference);
  ASSERT_EQ(reference.size(), 480u);
  EXPECT_EQ(reference[0], 1.0f);
  // The next block takes the last 20 samples and pads with silence.
  cb(buffer);
  // Cleared so that the indexes count from the second block: 19 is the last queued sample and 20
  // the first of the padding.
  reference.clear();
  f.render->pop_all(reference);
  EXPECT_EQ(reference[19], 500.0f);
  EXPECT_EQ(reference[20], 0.0f);
}

TEST(TalkAudioCallbacks, ABusyQueueLockPlaysSilenceAndLeavesTheQueue) {
  OutputFixture f;
  f.queue->samples.assign(480, 0.5f);
  OutputCallback cb(f.render, f.queue, 1, 48'000, f.failed);
  std::vector<float> buffer(480, 0.0f);
  {
    std::lock_guard busy(f.queue->mutex);
    // The callback needs a thread of its own, because a thread must not lock a mutex it already
    // holds. It is joined while the lock is still held, so a callback that waited for the lock
    // would hang the test here.
    std::thread([&] { cb(buffer); }).join();
  }
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](float s) { return s == 0.0f; }));
  // Nothing is taken while the lock is busy, so the speech is played later rather than lost.
  EXPECT_EQ(f.queue->samples.size(), 480u);
  std::vector<float> reference;
  f.render->pop_all(reference);
  // The reference still gets its block, so it keeps step with what the speaker played, here
  // silence.
  EXPECT_EQ(reference.size(), 480u);
}

TEST(TalkAudioCallbacks, OutputAt24kHzResamplesTheBlocks) {
  OutputFixture f;
  OutputCallback cb(f.render, f.queue, 1, 24'000, f.failed);
  // 240 samples at 24 kHz last 10 ms, the same time as 480 samples at 48 kHz.
  std::vector<float> buffer(240, 0.0f);
  cb(buffer);
  std::vector<float> reference;
  f.render->pop_all(reference);
  EXPECT_EQ(reference.size(), 480u);  // one 10 ms block feeds 240 device samples
}

// ---- messages ----

TEST(TalkAudioMessages, HeldBackUntil960Samples) {
  // A message takes everything gathered so far, not just 960 samples: 1,000 samples at 4 bytes
  // each give 4,000 bytes.
  const std::pair<std::size_t, std::optional<std::size_t>> cases[] = {
      {0, std::nullopt}, {959, std::nullopt}, {960, 3'840}, {1'000, 4'000}};
  for (auto [samples, bytes] : cases) {
    std::vector<float> acc(samples, 0.25f);
    // A marker in the last place shows that the tail is sent too; an empty vector has no last
    // place to mark.
    if (samples) acc.back() = -1.5f;
    auto message = take_audio_message(acc);
    // Fatal, because the code below reads both optionals once it knows that they agree.
    ASSERT_EQ(message.has_value(), bytes.has_value()) << samples;
    if (!message) {
      // A held-back call must leave the samples in place for the next one.
      EXPECT_EQ(acc.size(), samples);
      continue;
    }
    EXPECT_EQ(message->size(), *bytes);
    EXPECT_TRUE(acc.empty());
    // Little-endian IEEE-754: 0.25 is 00 00 80 3e.
    EXPECT_EQ(message->substr(0, 4), std::string("\x00\x00\x80\x3e", 4));
    EXPECT_EQ(decode(*message).back(), -1.5f);
  }
}

// ---- the engine ----

struct Engine {
  std::shared_ptr<FakeAudioDevices> devices = std::make_shared<FakeAudioDevices>();
  std::shared_ptr<PlaybackQueue> queue = std::make_shared<PlaybackQueue>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<RecordingChannel> channel = std::make_shared<RecordingChannel>();
  std::shared_ptr<RecordingProcessor::Log> log = std::make_shared<RecordingProcessor::Log>();
  std::future<std::optional<std::string>> ready;
  std::thread thread;
  // Set only after run_engine has returned, so true means that the whole session is over.
  std::atomic<bool> ended{false};

  EngineParts parts() {
    EngineTimings t;
    t.capture_wait = 5ms;
    t.check_interval = 20ms;
    t.reopen_delay = 5ms;
    // The log is captured by value, so a processor made on the engine thread shares it with the
    // test.
    return EngineParts{devices, t, [log = log] {
                         return std::expected<std::unique_ptr<aec3::FrameProcessor>, std::string>(
                             std::make_unique<RecordingProcessor>(log));
                       }};
  }
  void start() {
    ReadyPromise promise;
    // Taken before the promise moves into the thread, as the moved-from one can no longer give it.
    ready = promise.get_future();
    // The lambda holds `this`, so the Engine must stay where it is until the thread is joined.
    // parts() still runs on the calling thread, while the captures are built.
    thread = std::thread([this, promise = std::move(promise), parts = parts()]() mutable {
      run_engine(std::move(promise), queue, stop, channel, std::move(parts));
      ended = true;
    });
  }
  std::optional<std::string> wait_ready() {
    EXPECT_EQ(ready.wait_for(30s), std::future_status::ready);
    // A future gives its result once, so call this once per start. No value means that the open
    // succeeded; otherwise it is the error text.
    return ready.get();
  }
  // Feeds microphone blocks until `done` holds.
  bool feed_until(const std::function<bool()>& done, bool pull = true) {
    return eventually([&] {
      // Each turn feeds 10 ms of mono microphone and pulls 10 ms of stereo speaker. The results
      // are ignored, so this also works across a restart, while no stream is running.
      devices->feed_input(std::vector<float>(480, 0.1f));
      if (pull) devices->pull_output(960);
      return done();
    });
  }
  ~Engine() {
    stop->store(true);
    // Some tests join the thread themselves, and joining it again would throw.
    if (thread.joinable()) thread.join();
    // The denial outlives this object, so it is reset for the next test, and only after the engine
    // that could read it has ended.
    set_microphone_denied_for_testing(false);
  }
};

TEST(TalkAudioEngine, StreamsAudioAndEndsQuietlyOnStop) {
  Engine e;
  e.start();
  ASSERT_EQ(e.wait_ready(), std::nullopt);
  ASSERT_TRUE(e.feed_until([&] { return e.channel->audio().size() >= 2; }));
  // At least 960 samples of 4 bytes; a message may hold more if more had gathered by then.
  for (const auto& m : e.channel->audio()) EXPECT_GE(m.size(), 3'840u);
  EXPECT_THAT(decode(e.channel->audio()[0]).front(), 0.1f);
  e.stop->store(true);
  // Once joined, the engine can send nothing more, so the checks below see the final state.
  e.thread.join();
  EXPECT_TRUE(e.channel->json().empty());
  EXPECT_EQ(e.devices->streams_alive(), 0);
}

TEST(TalkAudioEngine, ReportsTheStreamDelayFromTheDeviceLatencies) {
  Engine e;
  {
    auto l = e.devices->lock();
    e.devices->config.input_latency = 0.030;
    e.devices->config.output_latency = 0.190;
  }
  e.start();
  ASSERT_EQ(e.wait_ready(), std::nullopt);
  // Set before the first microphone frame reaches the module.
  ASSERT_TRUE(e.feed_until([&] { return !e.channel->audio().empty(); }));
  // The latencies are 30 ms and 190 ms, which add up to 220, so passing on the plain sum would
  // fail here.
  EXPECT_EQ(e.log->delay_ms.load(), 200);
}

TEST(TalkAudioEngine, FirstOpenErrorsReachTheStarterWithoutRetry) {
  using Config = FakeAudioDevices::Config;
  // Each case changes one field of a working config, so the expected text can come only from that
  // step of the open.
  const std::pair<std::function<void(Config&)>, std::string> cases[] = {
      {[](Config& c) { c.input_name.reset(); }, "no microphone"},
      {[](Config& c) { c.output_name.reset(); }, "no speaker"},
      {[](Config& c) { c.input_format_error = "format query failed"; }, "format query failed"},
      {[](Config& c) { c.output_format_error = "output format failed"; }, "output format failed"},
      {[](Config& c) { c.input_format.sample_format = SampleFormat::I16; }, "audio device is not 32-bit float"},
      {[](Config& c) { c.output_format.sample_format = SampleFormat::Other; }, "audio device is not 32-bit float"},
      {[](Config& c) { c.input_format.channels = 0; }, "channel count must be at least 1"},
      {[](Config& c) { c.output_format.sample_rate = 0; }, "sample rate must be at least 1 Hz"},
      {[](Config& c) { c.build_input_error = "Invalid device"; }, "Invalid device"},
      {[](Config& c) { c.build_output_error = "Device unavailable"; }, "Device unavailable"},
      {[](Config& c) { c.start_error = "Unanticipated host error"; }, "Unanticipated host error"},
      {[](Config& c) { c.scope_error = "PortAudio not initialized"; }, "PortAudio not initialized"},
  };
  for (const auto& [setup, text] : cases) {
    SCOPED_TRACE(text);
    Engine e;
    {
      auto l = e.devices->lock();
      setup(e.devices->config);
    }
    e.start();
    EXPECT_EQ(e.wait_ready(), text);
    e.thread.join();
    // A single open shows that the error was not retried, unlike failures after a restart.
    EXPECT_EQ(e.devices->opens(), 1);
    EXPECT_TRUE(e.channel->json().empty());
    // Matters most for build_output_error and start_error, where at least one stream already
    // exists when the open fails.
    EXPECT_EQ(e.devices->streams_alive(), 0);
  }
}

TEST(TalkAudioEngine, ProcessorCreationFailureIsTheBareErrorName) {
  Engine e;
  // Started by hand, because start() takes the working factory from parts(). `ended` is not set on
  // this path.
  ReadyPromise promise;
  e.ready = promise.get_future();
  auto parts = e.parts();
  parts.make_processor = [] {
    return std::expected<std::unique_ptr<aec3::FrameProcessor>, std::string>(std::unexpected("InitializationFailed"));
  };
  // The captured references stay valid because Engine's destructor joins the thread before its
  // members go.
  e.thread = std::thread([&, promise = std::move(promise), parts]() mutable {
    run_engine(std::move(promise), e.queue, e.stop, e.channel, std::move(parts));
  });
  EXPECT_EQ(e.wait_ready(), "InitializationFailed");
}

TEST(TalkAudioEngine, RestartsOnFailedFlagDeviceRenameAndLostCapture) {
  // Two faults arrive through the running stream. The renames only change the config, so the
  // engine can notice them only by asking for the default devices again.
  const std::pair<const char*, std::function<void(FakeAudioDevices&)>> cases[] = {
      {"stream error", [](FakeAudioDevices& d) { d.report_error("device unplugged"); }},
      {"input renamed",
       [](FakeAudioDevices& d) {
         auto l = d.lock();
         d.config.input_name = "USB Microphone";
       }},
      {"output renamed",
       [](FakeAudioDevices& d) {
         auto l = d.lock();
         d.config.output_name = "Headphones";
       }},
      {"lost capture", [](FakeAudioDevices& d) { d.lose_capture(); }},
  };
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    Engine e;
    e.start();
    ASSERT_EQ(e.wait_ready(), std::nullopt);
    ASSERT_TRUE(e.feed_until([&] { return !e.channel->audio().empty(); }));
    {
      std::lock_guard l(e.queue->mutex);
      // One second of speech, put in after the last pull so that nothing has played any of it.
      e.queue->samples.assign(48'000, 0.5f);
    }
    fault(*e.devices);
    ASSERT_TRUE(eventually([&] { return e.devices->opens() >= 2; }));
    // The new open streams again, and the queue kept its samples across the restart.
    const auto before = e.channel->audio().size();
    // Feeds without pulling, as a pull would drain the queue and spoil the count checked below.
    ASSERT_TRUE(e.feed_until([&] { return e.channel->audio().size() > before; }, false));
    {
      std::lock_guard l(e.queue->mutex);
      EXPECT_EQ(e.queue->samples.size(), 48'000u);
    }
    EXPECT_FALSE(e.ended.load());
    EXPECT_TRUE(e.channel->json().empty());
  }
}

TEST(TalkAudioEngine, TenFailedReopensAfterARestartEndTheSession) {
  Engine e;
  e.start();
  ASSERT_EQ(e.wait_ready(), std::nullopt);
  {
    auto l = e.devices->lock();
    e.devices->config.input_name.reset();  // the only microphone is gone
  }
  ASSERT_TRUE(eventually([&] { return e.ended.load(); }));
  // After a successful first open the starter already has its answer, so this error goes to the
  // frontend, and only once for all the attempts.
  EXPECT_THAT(e.channel->json(), ElementsAre(R"({"error":"no microphone"})"));
  // The successful first open and ten failed ones.
  EXPECT_EQ(e.devices->opens(), 1 + 10);
  EXPECT_EQ(e.devices->streams_alive(), 0);
}

TEST(TalkAudioEngine, AMicrophoneBackWithinTheAttemptsResumes) {
  Engine e;
  e.start();
  ASSERT_EQ(e.wait_ready(), std::nullopt);
  {
    auto l = e.devices->lock();
    // Set before the fault is reported, so the very first re-open already fails.
    e.devices->config.build_input_error = "Device unavailable";
  }
  ASSERT_TRUE(e.devices->report_error("device unplugged"));
  // The first open and three more: the re-opens have been failing, yet attempts are left out of
  // the ten.
  ASSERT_TRUE(eventually([&] { return e.devices->opens() >= 4; }));
  {
    auto l = e.devices->lock();
    e.devices->config.build_input_error.reset();
  }
  // No microphone block was fed before this, so any audio must come from the resumed streams.
  ASSERT_TRUE(e.feed_until([&] { return !e.channel->audio().empty(); }));
  EXPECT_FALSE(e.ended.load());
}

TEST(TalkAudioEngine, AStopDuringOpenEndsQuietly) {
  Engine e;
  // Set before start(), because the engine thread reads the hook without a lock. It runs on that
  // thread, in the middle of the first open.
  e.devices->on_build_output = [&] { e.stop->store(true); };
  e.start();
  // A promise destroyed without a result also makes its future ready, so this does not wait out
  // the 30 seconds.
  ASSERT_EQ(e.ready.wait_for(30s), std::future_status::ready);
  EXPECT_THROW(e.ready.get(), std::future_error);  // dropped without a result
  e.thread.join();
  EXPECT_TRUE(e.channel->json().empty());
  EXPECT_EQ(e.devices->streams_alive(), 0);
}

TEST(TalkAudioEngine, DenialWhileRunningEndsWithMicrophoneDenied) {
  Engine e;
  e.start();
  ASSERT_EQ(e.wait_ready(), std::nullopt);
  // Set only after the open has succeeded, so the denial meets a running session.
  set_microphone_denied_for_testing(true);
  // No microphone block is fed, so the engine must notice the denial without any captured audio.
  ASSERT_TRUE(eventually([&] { return e.ended.load(); }));
  EXPECT_THAT(e.channel->json(), ElementsAre(R"({"error":"microphone-denied"})"));
  EXPECT_EQ(e.devices->streams_alive(), 0);
}

TEST(TalkAudioEngine, AFrameErrorEndsWithTheEchoCancellerText) {
  Engine e;
  e.start();
  ASSERT_EQ(e.wait_ready(), std::nullopt);
  e.log->fail_with = -11;
  // Needs feeding, because the error code is returned only when a frame reaches the processor.
  ASSERT_TRUE(e.feed_until([&] { return e.ended.load(); }));
  EXPECT_THAT(e.channel->json(), ElementsAre(R"({"error":"echo canceller: StreamParameterNotSet"})"));
}

TEST(TalkAudioEngine, AFrontendThatNoLongerAcceptsEndsQuietly) {
  Engine e;
  e.channel->accept = false;
  e.start();
  ASSERT_EQ(e.wait_ready(), std::nullopt);
  ASSERT_TRUE(e.feed_until([&] { return e.ended.load(); }));
  EXPECT_TRUE(e.channel->json().empty());
  // The channel records the refused message too, so exactly one means that the engine stopped at
  // the first refusal.
  EXPECT_EQ(e.channel->audio().size(), 1u);
}

TEST(TalkAudioEngine, SpeakerReferenceReachesTheCancellerBeforeTheMicrophone) {
  Engine e;
  e.start();
  ASSERT_EQ(e.wait_ready(), std::nullopt);
  // One speaker pull (two 10 ms blocks) and then one microphone frame.
  ASSERT_TRUE(e.devices->pull_output(2 * 960).has_value());
  // feed_until is not used here, since its extra blocks would add calls to the log and break the
  // exact sequence expected below.
  ASSERT_TRUE(e.devices->feed_input(std::vector<float>(480, 0.0f)));
  ASSERT_TRUE(eventually([&] {
    // The engine thread is still running and may be adding to the log.
    std::lock_guard l(e.log->mutex);
    return std::count(e.log->calls.begin(), e.log->calls.end(), "capture") >= 1;
  }));
  // Declared after `e`, so it is released before Engine's destructor joins the thread; otherwise
  // an engine waiting for this lock could never end.
  std::lock_guard l(e.log->mutex);
  // 1,920 floats of stereo are 960 frames, so two render blocks of 480, and the 480 mono floats
  // are one capture frame.
  EXPECT_THAT(e.log->calls, ElementsAre("render", "render", "capture"));
}

}  // namespace
}  // namespace desktop::talk_audio
