// The talk-audio plugin through the real window shell and test page: a page Channel receives the
// engine's audio, and `play` takes a raw body with the "x-sample-rate" header.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/talk_audio/plugin.hpp"
#include "support/fake_audio.hpp"
#include "support/harness.hpp"

namespace desktop::testing {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;

TEST(TalkAudioPage, StartStreamsToAChannelAndPlayQueuesRawSamples) {
  auto devices = std::make_shared<FakeAudioDevices>();
  std::shared_ptr<talk_audio::TalkAudio> state;
  auto customize = [&](shell::Builder& b) {
    for (auto& p : b.plugins) {
      if (p.name != "talk-audio") continue;
      p = talk_audio::plugin([&] {
        talk_audio::EngineTimings t;
        t.capture_wait = std::chrono::milliseconds(5);
        state = std::make_shared<talk_audio::TalkAudio>(talk_audio::EngineParts{devices, t, {}});
        return state;
      });
    }
  };
  Harness h({}, customize);
  h.wait_ready();
  EXPECT_EQ(h.invoke("plugin:talk-audio|status"), Value(Object{{"ok", true}}));

  std::atomic<bool> feeding{true};
  std::thread microphone([&] {
    while (feeding.load()) {
      devices->feed_input(std::vector<float>(480, 0.25f));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Value got = h.js(R"(
const ipc = window.__QUELLAN_IPC__;
const sizes = [];
let done;
const enough = new Promise((resolve) => { done = resolve; });
const channel = new ipc.Channel((m) => {
  if (m instanceof ArrayBuffer) {
    sizes.push(m.byteLength);
    if (sizes.length === 3) done();
  }
});
const id = await ipc.invoke('plugin:talk-audio|start', { channel });
await enough;
const seconds = await ipc.invoke('plugin:talk-audio|play', new Float32Array(12000).fill(0.5),
  { headers: { 'x-sample-rate': '24000' } });
let refused;
try { await ipc.invoke('plugin:talk-audio|play', { samples: [1, 2] }, { headers: { 'x-sample-rate': '48000' } }); }
catch (e) { refused = e; }
return { id, min: Math.min(...sizes), seconds, refused };)");
  feeding = false;
  microphone.join();
  ASSERT_TRUE(got.is_object());
  const auto& o = got.as_object();
  EXPECT_EQ(*o.find("id"), Value(1));
  EXPECT_GE(o.find("min")->as_number().as_double(), 3840.0);
  EXPECT_DOUBLE_EQ(o.find("seconds")->as_number().as_double(), 0.5);
  EXPECT_EQ(*o.find("refused"), Value("expected raw f32 samples"));
  ASSERT_TRUE(state);
  {
    std::lock_guard l(state->queue()->mutex);
    EXPECT_EQ(state->queue()->samples.size(), 24'000u);
  }
  EXPECT_EQ(h.invoke("plugin:talk-audio|stop", Object{{"id", 1}}), Value(Object{{"ok", nullptr}}));
  EXPECT_EQ(devices->streams_alive(), 0);
}

}  // namespace
}  // namespace desktop::testing
