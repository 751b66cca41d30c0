/*
 * Runs a session as a loop of opens: build the streams and canceller, process audio until
 * something ends the open, release it all, then reopen or finish. The stream callbacks fill two
 * rings and the engine thread drains them, pairing speaker reference with microphone audio before
 * sending the cleaned samples. A shared flag carries failures from the callbacks to the loop, and
 * the stop flag is looked at between steps. Only the first open reports through the promise; later
 * trouble reaches the frontend as a JSON error.
 */
#include "desktop/talk_audio/engine.hpp"

#include <bit>
#include <cstring>
#include <iostream>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "desktop/talk_audio/permission.hpp"

namespace desktop::talk_audio {

namespace {

using Clock = std::chrono::steady_clock;

// Everything one open builds; members are released in reverse order, the device scope last.
struct Open {
  std::shared_ptr<void> scope;
  std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<SampleRing> capture;
  std::shared_ptr<SampleRing> render;
  std::unique_ptr<AudioStream> input;
  std::unique_ptr<AudioStream> output;
  // The default devices' names at the time of opening; run_open compares them with the current
  // ones to notice a change.
  std::optional<std::string> input_name;
  std::optional<std::string> output_name;
  std::optional<aec3::EchoCanceller> canceller;
  std::vector<float> block;
  std::vector<float> render_blocks;
  std::vector<float> accumulator;
  Clock::time_point last_check = Clock::now();
};

// The handler owns a share of the flag, so it stays valid however long a stream keeps it.
ErrorFn stream_error(std::shared_ptr<std::atomic<bool>> failed) {
  return [failed = std::move(failed)](std::string_view text) {
    std::cerr << fmt::format("[talk-audio] stream error: {}\n", text) << std::flush;
    failed->store(true);
  };
}

// Returns the complaint, or nullopt for a usable format. A zero channel count would make the
// callbacks do nothing, and a zero sample rate would be a divisor in OutputCallback.
std::optional<std::string> check_format(const StreamFormat& format) {
  if (format.channels == 0) return "channel count must be at least 1";
  if (format.sample_rate == 0) return "sample rate must be at least 1 Hz";
  return std::nullopt;
}

// nullopt in the error: abandoned because of a stop.
std::expected<std::unique_ptr<Open>, std::optional<std::string>> open_devices(
    const std::shared_ptr<PlaybackQueue>& queue, const std::atomic<bool>& stop, EngineParts& parts) {
  using Fail = std::unexpected<std::optional<std::string>>;
  auto o = std::make_unique<Open>();
  auto& devices = *parts.devices;
  auto scope = devices.begin_open();
  if (!scope) return Fail(scope.error());
  // Stored before any stream is built, so that an early return also destroys the streams first and
  // the scope last.
  o->scope = std::move(*scope);
  auto input_device = devices.default_input();
  if (!input_device) return Fail("no microphone");
  auto output_device = devices.default_output();
  if (!output_device) return Fail("no speaker");
  auto input_format = devices.default_input_format(*input_device);
  if (!input_format) return Fail(input_format.error());
  auto output_format = devices.default_output_format(*output_device);
  if (!output_format) return Fail(output_format.error());
  if (input_format->sample_format != SampleFormat::F32 || output_format->sample_format != SampleFormat::F32)
    return Fail("audio device is not 32-bit float");

  if (auto bad = check_format(*input_format)) return Fail(*bad);
  // Sized in mono samples, after the channels are averaged: a 44100 Hz microphone gets room for
  // 88200, whatever its channel count.
  o->capture = std::make_shared<SampleRing>(static_cast<std::size_t>(input_format->sample_rate) * kRingSeconds);
  // std::function needs a copyable target and InputCallback cannot be copied, so the lambda holds
  // it by shared pointer. The ring therefore closes when the last copy of the lambda goes.
  auto input_cb = std::make_shared<InputCallback>(o->capture, input_format->channels, o->failed);
  auto input = devices.build_input(*input_device, *input_format,
                                   [cb = std::move(input_cb)](std::span<const float> data) { (*cb)(data); },
                                   stream_error(o->failed));
  if (!input) return Fail(input.error());
  o->input = std::move(*input);

  // Uses the canceller's rate and not the device's, because OutputCallback pushes its blocks as
  // they were before resampling.
  o->render = std::make_shared<SampleRing>(static_cast<std::size_t>(aec3::kSampleRate) * kRingSeconds);
  if (auto bad = check_format(*output_format)) return Fail(*bad);
  auto output_cb = std::make_shared<OutputCallback>(o->render, queue, output_format->channels,
                                                    output_format->sample_rate, o->failed);
  auto output = devices.build_output(*output_device, *output_format,
                                     [cb = std::move(output_cb)](std::span<float> data) { (*cb)(data); },
                                     stream_error(o->failed));
  if (!output) return Fail(output.error());
  o->output = std::move(*output);

  // Last chance to give up before the devices start running.
  if (stop.load()) return Fail(std::nullopt);
  if (auto started = o->input->start(); !started) return Fail(started.error());
  if (auto started = o->output->start(); !started) return Fail(started.error());
  o->input_name = input_device->name;
  o->output_name = output_device->name;

  auto processor = parts.make_processor ? parts.make_processor() : aec3::make_webrtc_processor();
  if (!processor) return Fail(processor.error());
  o->canceller.emplace(input_format->sample_rate, std::move(*processor));
  // The echo reaches the canceller about one output plus one input latency after its reference:
  // render blocks go to the canceller when the output callback takes them, before they are played.
  o->canceller->set_stream_delay_ms(aec3::stream_delay_ms(o->input->latency(), o->output->latency()));
  o->block.reserve(16384);
  o->render_blocks.reserve(16384);
  o->accumulator.reserve(4 * kSendThreshold);
  return o;
}

// How an open ended: Stopped finishes the engine silently, Restart opens the devices again, and a
// string finishes it with that text sent to the frontend.
struct Stopped {};
struct Restart {};
using Outcome = std::variant<Stopped, Restart, std::string>;

// Processes one open until it ends. The wait is bounded, 100 ms by default, so the stop flag and
// the periodic checks get their turn even when no audio arrives.
Outcome run_open(Open& o, const std::atomic<bool>& stop, FrontendChannel& frontend, EngineParts& parts) {
  const auto& t = parts.timings;
  for (;;) {
    if (stop.load()) return Stopped{};
    o.capture->wait(t.capture_wait);
    o.block.clear();
    if (o.capture->pop_all(o.block) > 0) {
      o.render_blocks.clear();
      o.render->pop_all(o.render_blocks);
      // The reference goes in before the capture it is to be cancelled from; the other order would
      // process this audio without its latest reference.
      o.canceller->push_render(o.render_blocks);
      if (auto done = o.canceller->process_capture(o.block, o.accumulator); !done)
        return fmt::format("echo canceller: {}", done.error());
      if (auto message = take_audio_message(o.accumulator)) {
        // A frontend that refuses audio ends the session as a stop does, with no error message, as
        // nobody is listening.
        if (!frontend.send_audio(std::move(*message))) return Stopped{};
      }
    } else if (o.capture->closed()) {
      // Reached only when nothing could be popped, so samples left in a closed ring are processed
      // first.
      return Restart{};
    }
    const auto now = Clock::now();
    // The checks below involve device queries, so they run at most once per interval and not on
    // each block.
    if (now - o.last_check < t.check_interval) continue;
    o.last_check = now;
    if (microphone_denied()) return std::string("microphone-denied");
    for (AudioStream* s : {o.input.get(), o.output.get()}) {
      // Polled failures take the same route as reported ones: logged, then turned into the flag
      // tested next.
      if (auto failure = s->failure()) stream_error(o.failed)(*failure);
    }
    if (o.failed->load()) return Restart{};
    auto input = parts.devices->default_input();
    auto output = parts.devices->default_output();
    // A missing default counts as nullopt, so losing a named microphone restarts the engine as
    // well as switching to another one.
    if ((input ? input->name : std::nullopt) != o.input_name) return Restart{};
    if ((output ? output->name : std::nullopt) != o.output_name) return Restart{};
  }
}

base::json::Value error_message(const std::string& text) { return base::json::Object{{"error", text}}; }

// Sleeps `delay`, ending early when the session is stopped.
void pause(std::chrono::milliseconds delay, const std::atomic<bool>& stop) {
  const auto until = Clock::now() + delay;
  // Sleeps in slices of at most 10 ms, which bounds how late a stop is noticed; the last slice is
  // cut to the time that remains.
  while (!stop.load() && Clock::now() < until)
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(10), until - Clock::now()));
}

}  // namespace

std::optional<std::string> take_audio_message(std::vector<float>& accumulator) {
  if (accumulator.size() < kSendThreshold) return std::nullopt;
  // Takes all that has gathered, not just the threshold: 1000 samples make a 4000-byte message.
  std::string bytes(accumulator.size() * 4, '\0');
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes.data(), accumulator.data(), bytes.size());
  } else {
    for (std::size_t i = 0; i < accumulator.size(); ++i) {
      auto bits = std::bit_cast<std::uint32_t>(accumulator[i]);
      // Lowest byte first: 1.0f has the bits 0x3f800000 and is written as 00 00 80 3f.
      for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
  }
  accumulator.clear();
  return bytes;
}

void run_engine(std::optional<ReadyPromise> ready, std::shared_ptr<PlaybackQueue> queue,
                std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<FrontendChannel> frontend, EngineParts parts) {
  int attempts = 0;
  for (;;) {
    if (stop->load()) return;
    auto opened = open_devices(queue, *stop, parts);
    if (!opened) {
      // An empty error means a stop during opening. Returning drops `ready` unset if it is still
      // held, which the starter sees as an end without a report.
      if (!opened.error() || stop->load()) return;
      if (ready) {
        // A failed first open is not retried: the starter gets the text at once.
        ready->set_value(std::move(opened.error()));
        return;
      }
      // Counts failures in a row. With the defaults the tenth one gives up, after nine pauses of
      // 500 ms.
      if (++attempts >= parts.timings.reopen_attempts) {
        frontend->send_json(error_message(*opened.error()));
        return;
      }
      pause(parts.timings.reopen_delay, *stop);
      continue;
    }
    if (ready) {
      ready->set_value(std::nullopt);
      // An empty `ready` marks the session as started, so later failures take the retry path; a
      // promise can also be set only once.
      ready.reset();
    }
    attempts = 0;
    Outcome outcome = run_open(**opened, *stop, *frontend, parts);
    // Releases streams, rings and device scope before the next open begins or an error is sent.
    // After a Restart the loop reopens without a pause.
    opened->reset();
    if (std::holds_alternative<Stopped>(outcome)) return;
    if (auto* text = std::get_if<std::string>(&outcome)) {
      frontend->send_json(error_message(*text));
      return;
    }
  }
}

}  // namespace desktop::talk_audio
