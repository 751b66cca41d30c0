/*
 * A test fills in `config`, lets the engine open its streams through the AudioDevices overrides,
 * and then plays the part of the device thread itself: it calls the callbacks the engine handed
 * over, on the test's own thread. Those callbacks sit in a Slot shared by the fake and the Stream
 * the engine owns, so destroying the Stream also ends what the test can drive. One mutex guards
 * the slots, the overrides' reads of `config` and the callback calls. The channel and the
 * processor keep logs for the test to read back while the engine thread is still writing to them.
 */
#pragma once
// Fakes for talk audio: audio devices the test drives by hand, a recording frontend channel and
// pass-through or failing frame processors.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/aec3/echo_canceller.hpp"
#include "desktop/talk_audio/devices.hpp"
#include "desktop/talk_audio/frontend.hpp"

namespace desktop::testing {

using namespace std::chrono_literals;

// Waits until `done` holds, polling; false after `timeout`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // The clock is read only after a failed check, so a condition that already holds gives true
    // even with a zero timeout.
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Callbacks run with mutex_ held, and it is not recursive: a callback that called a locking method
// here or destroyed a stream would deadlock.
class FakeAudioDevices : public talk_audio::AudioDevices {
 public:
  // What the next open sees; change under lock().
  struct Config {
    // An empty name means there is no such device; another name looks like a changed default
    // device.
    std::optional<std::string> input_name = "Fake Microphone";
    std::optional<std::string> output_name = "Fake Speaker";
    // With these defaults 10 ms is 480 floats of mono input but 960 floats of interleaved stereo
    // output.
    talk_audio::StreamFormat input_format{1, 48'000, talk_audio::SampleFormat::F32};
    talk_audio::StreamFormat output_format{2, 48'000, talk_audio::SampleFormat::F32};
    double input_latency = 0.0, output_latency = 0.0;  // seconds
    // Each text makes its own step of an open fail for as long as it is set, so repeated opens
    // fail too until the test resets it.
    std::optional<std::string> scope_error, input_format_error, output_format_error, build_input_error,
        build_output_error, start_error;
  };

  // Let go of the returned lock before calling feed_input, pull_output and the like, which take
  // the same mutex.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  Config config;
  // Runs inside build_output (with the fake's lock released), e.g. to stop the session mid-open.
  std::function<void()> on_build_output;

  int opens() const { return opens_.load(); }
  int streams_alive() const { return alive_.load(); }

  // Hands one interleaved block to the running input stream; false when none runs.
  bool feed_input(const std::vector<float>& block) {
    std::lock_guard l(mutex_);
    // A stream that was built but not started gets no data, and neither does one whose callback
    // lose_capture() took away.
    if (!input_ || !input_->started || !input_->data) return false;
    input_->data(block);
    return true;
  }
  // Pulls one interleaved buffer from the running output stream (silence first, as a device does).
  std::optional<std::vector<float>> pull_output(std::size_t samples) {
    std::lock_guard l(mutex_);
    if (!output_ || !output_->started || !output_->output) return std::nullopt;
    std::vector<float> buffer(samples, 0.0f);
    output_->output(buffer);
    return buffer;
  }
  // The device library reports an error on the running input stream.
  bool report_error(const std::string& text) {
    std::lock_guard l(mutex_);
    // `started` is not checked here, so an error can also be reported between build_input and
    // start().
    if (!input_ || !input_->error) return false;
    input_->error(text);
    return true;
  }
  // The input stream lets go of its callback, as when the capture side disappears.
  bool lose_capture() {
    std::lock_guard l(mutex_);
    if (!input_ || !input_->data) return false;
    // Clearing the function destroys the callback with whatever it captured, while the stream
    // itself stays alive and can still report errors.
    input_->data = nullptr;
    return true;
  }

  std::expected<std::shared_ptr<void>, std::string> begin_open() override {
    std::lock_guard l(mutex_);
    // Counted before the error check, so opens() includes attempts that fail.
    ++opens_;
    if (config.scope_error) return std::unexpected(*config.scope_error);
    // A null pointer inside a successful result: the fake has no scope to keep open.
    return std::shared_ptr<void>();
  }
  std::optional<talk_audio::Device> default_input() override {
    std::lock_guard l(mutex_);
    if (!config.input_name) return std::nullopt;
    return talk_audio::Device{1, config.input_name};
  }
  std::optional<talk_audio::Device> default_output() override {
    std::lock_guard l(mutex_);
    if (!config.output_name) return std::nullopt;
    return talk_audio::Device{2, config.output_name};
  }
  std::expected<talk_audio::StreamFormat, std::string> default_input_format(const talk_audio::Device&) override {
    std::lock_guard l(mutex_);
    if (config.input_format_error) return std::unexpected(*config.input_format_error);
    return config.input_format;
  }
  std::expected<talk_audio::StreamFormat, std::string> default_output_format(const talk_audio::Device&) override {
    std::lock_guard l(mutex_);
    if (config.output_format_error) return std::unexpected(*config.output_format_error);
    return config.output_format;
  }
  std::expected<std::unique_ptr<talk_audio::AudioStream>, std::string> build_input(
      const talk_audio::Device&, const talk_audio::StreamFormat&, talk_audio::InputFn data,
      talk_audio::ErrorFn error) override {
    std::lock_guard l(mutex_);
    if (config.build_input_error) return std::unexpected(*config.build_input_error);
    auto slot = std::make_shared<Slot>();
    slot->data = std::move(data);
    slot->error = std::move(error);
    // Copied when the stream is built, so a later change of the config shows only in the next
    // stream.
    slot->latency = config.input_latency;
    // The test drives the stream built last; an older one keeps its own slot until it is
    // destroyed.
    input_ = slot;
    return std::make_unique<Stream>(this, slot);
  }
  std::expected<std::unique_ptr<talk_audio::AudioStream>, std::string> build_output(
      const talk_audio::Device&, const talk_audio::StreamFormat&, talk_audio::OutputFn data,
      talk_audio::ErrorFn error) override {
    // Called before mutex_ is taken, so the hook may use lock() itself. It also runs when
    // build_output_error is set.
    if (on_build_output) on_build_output();
    std::lock_guard l(mutex_);
    if (config.build_output_error) return std::unexpected(*config.build_output_error);
    auto slot = std::make_shared<Slot>();
    slot->output = std::move(data);
    slot->error = std::move(error);
    slot->latency = config.output_latency;
    output_ = slot;
    return std::make_unique<Stream>(this, slot);
  }

 private:
  // An input slot fills `data` and an output slot fills `output`; the other one stays empty.
  struct Slot {
    talk_audio::InputFn data;
    talk_audio::OutputFn output;
    talk_audio::ErrorFn error;
    double latency = 0.0;
    bool started = false;
  };
  struct Stream : talk_audio::AudioStream {
    Stream(FakeAudioDevices* owner, std::shared_ptr<Slot> slot) : owner(owner), slot(std::move(slot)) {
      ++owner->alive_;
    }
    ~Stream() override {
      std::lock_guard l(owner->mutex_);
      // Compared by identity: an old stream destroyed after its successor was built must not clear
      // the successor's slot.
      if (owner->input_ == slot) owner->input_.reset();
      if (owner->output_ == slot) owner->output_.reset();
      // The data callbacks go before alive_ drops, so once streams_alive() reads 0 whatever they
      // captured has been released.
      slot->data = nullptr;
      slot->output = nullptr;
      --owner->alive_;
    }
    std::expected<void, std::string> start() override {
      std::lock_guard l(owner->mutex_);
      // On failure `started` stays false, so the stream exists but can be neither fed nor pulled.
      if (owner->config.start_error) return std::unexpected(*owner->config.start_error);
      slot->started = true;
      return {};
    }
    double latency() const override { return slot->latency; }
    // A plain pointer that the destructor uses, so the fake must outlive every stream it built.
    FakeAudioDevices* owner;
    std::shared_ptr<Slot> slot;
  };
  friend struct Stream;

  mutable std::mutex mutex_;
  std::shared_ptr<Slot> input_, output_;
  std::atomic<int> opens_{0};
  std::atomic<int> alive_{0};
};

// Records what the engine sends to the frontend.
class RecordingChannel : public talk_audio::FrontendChannel {
 public:
  bool send_audio(std::string bytes) override {
    std::lock_guard l(mutex_);
    audio_.push_back(std::move(bytes));
    // The message is recorded even when it is refused, so a test can count the one on which the
    // engine gave up.
    return accept.load();
  }
  bool send_json(const base::json::Value& message) override {
    std::lock_guard l(mutex_);
    json_.push_back(base::json::write_compact(message));
    return accept.load();
  }
  std::vector<std::string> audio() const {
    // Returns a copy made under the lock, so a test can walk it while the engine thread appends.
    std::lock_guard l(mutex_);
    return audio_;
  }
  std::vector<std::string> json() const {
    std::lock_guard l(mutex_);
    return json_;
  }
  std::atomic<bool> accept{true};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> audio_;
  std::vector<std::string> json_;
};

// Passes frames through, recording the order of calls; `fail_with` makes the next call fail.
class RecordingProcessor : public aec3::FrameProcessor {
 public:
  // Held by shared pointer, so a test can read it after the engine has destroyed the processor.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;
    // Not reset after use: render and capture calls both return it until the test stores 0 again.
    std::atomic<int> fail_with{0};
    std::atomic<int> delay_ms{-1};  // -1: never set
  };
  explicit RecordingProcessor(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  int analyze_render(std::span<float, aec3::kFrame>) override { return record("render"); }
  int process_capture(std::span<float, aec3::kFrame>) override { return record("capture"); }
  // Kept out of `calls`, which therefore lists frames alone.
  void set_stream_delay_ms(int delay_ms) override { log_->delay_ms.store(delay_ms); }

 private:
  int record(const char* what) {
    std::lock_guard l(log_->mutex);
    log_->calls.emplace_back(what);
    return log_->fail_with.load();
  }
  std::shared_ptr<Log> log_;
};

}  // namespace desktop::testing
