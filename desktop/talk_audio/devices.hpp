#pragma once
// The audio device layer the engine needs: the default devices, their default stream formats and
// streams with real-time data callbacks. PortAudio implements it on this platform; tests use a
// fake beside it.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace desktop::talk_audio {

enum class SampleFormat { F32, I16, I32, Other };

struct StreamFormat {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::F32;
};

struct Device {
  int id = -1;
  std::optional<std::string> name;
};

// Interleaved f32 samples; an output buffer arrives filled with silence.
using InputFn = std::function<void(std::span<const float>)>;
using OutputFn = std::function<void(std::span<float>)>;
using ErrorFn = std::function<void(std::string_view)>;

// Dropping a stream stops it and releases its callbacks.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual std::expected<void, std::string> start() = 0;
  // A device library without error callbacks reports a failed stream here when asked.
  virtual std::optional<std::string> failure() { return std::nullopt; }
  // The device library's latency for this stream in seconds (input: sound in to callback; output:
  // callback to sound out); 0 when it reports none.
  virtual double latency() const { return 0.0; }
};

class AudioDevices {
 public:
  virtual ~AudioDevices() = default;
  // Held for the life of one open; the defaults are those seen when it began.
  virtual std::expected<std::shared_ptr<void>, std::string> begin_open() { return std::shared_ptr<void>(); }
  virtual std::optional<Device> default_input() = 0;
  virtual std::optional<Device> default_output() = 0;
  virtual std::expected<StreamFormat, std::string> default_input_format(const Device& device) = 0;
  virtual std::expected<StreamFormat, std::string> default_output_format(const Device& device) = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_input(const Device& device,
                                                                               const StreamFormat& format,
                                                                               InputFn data, ErrorFn error) = 0;
  virtual std::expected<std::unique_ptr<AudioStream>, std::string> build_output(const Device& device,
                                                                                const StreamFormat& format,
                                                                                OutputFn data, ErrorFn error) = 0;
};

// PortAudio's default devices. Enumeration happens at each open (PortAudio lists devices only when
// initialised); the names come from the sound server's current defaults when one answers, so a
// change of default device is seen while running.
std::shared_ptr<AudioDevices> portaudio_devices();

}  // namespace desktop::talk_audio
