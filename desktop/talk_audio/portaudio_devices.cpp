// PortAudio behind AudioDevices. PortAudio lists devices only when initialised, so every open
// initialises it afresh, and the default devices' names come from the sound server when one
// answers (PortAudio would go on naming the defaults of its initialisation); it has no default
// sample format (float32 is asked for), reports a maximum rather than a default channel count (the
// smaller of that and 2 is used) and has no error callback (a stream found inactive at a check
// counts as failed).
#include <portaudio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "desktop/talk_audio/devices.hpp"
#include "desktop/talk_audio/server_defaults.hpp"

namespace desktop::talk_audio {

namespace {

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

// How long an open may wait for the first answer of a sound server that is being connected to.
constexpr std::chrono::milliseconds kServerWait{1000};

class PaStreamHandle final : public AudioStream {
 public:
  PaStreamHandle(InputFn input, OutputFn output, std::uint16_t channels)
      : input_(std::move(input)), output_(std::move(output)), channels_(channels) {}
  ~PaStreamHandle() override {
    if (stream_) {
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
    }
  }

  std::expected<void, std::string> start() override {
    if (PaError e = Pa_StartStream(stream_); e != paNoError) return std::unexpected(pa_text(e));
    started_ = true;
    return {};
  }
  std::optional<std::string> failure() override {
    if (!started_) return std::nullopt;
    PaError active = Pa_IsStreamActive(stream_);
    if (active == 1) return std::nullopt;
    return active < 0 ? pa_text(active) : std::string("stream is no longer active");
  }
  double latency() const override {
    const PaStreamInfo* info = stream_ ? Pa_GetStreamInfo(stream_) : nullptr;
    if (!info) return 0.0;
    return input_ ? info->inputLatency : info->outputLatency;
  }

  static int callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaStreamHandle*>(user);
    const std::size_t samples = static_cast<std::size_t>(frames) * self->channels_;
    if (self->input_ && in) self->input_(std::span<const float>(static_cast<const float*>(in), samples));
    if (self->output_ && out) {
      auto* buffer = static_cast<float*>(out);
      std::fill_n(buffer, samples, 0.0f);
      self->output_(std::span<float>(buffer, samples));
    }
    return paContinue;
  }

  PaStream* stream_ = nullptr;

 private:
  InputFn input_;
  OutputFn output_;
  std::uint16_t channels_;
  bool started_ = false;
};

class PortAudioDevices final : public AudioDevices {
 public:
  // The open's scope holds PortAudio's initialisation and the sound-server client, so neither
  // outlives the session's streams (nor leaves a thread behind).
  std::expected<std::shared_ptr<void>, std::string> begin_open() override {
    if (PaError e = Pa_Initialize(); e != paNoError) return std::unexpected(pa_text(e));
    auto scope = std::make_shared<OpenScope>();
    std::lock_guard lock(mutex_);
    server_ = scope->server;
    return std::shared_ptr<void>(scope);
  }

  std::optional<Device> default_input() override { return named(device(Pa_GetDefaultInputDevice()), true); }
  std::optional<Device> default_output() override { return named(device(Pa_GetDefaultOutputDevice()), false); }

  std::expected<StreamFormat, std::string> default_input_format(const Device& d) override { return format(d, true); }
  std::expected<StreamFormat, std::string> default_output_format(const Device& d) override { return format(d, false); }

  std::expected<std::unique_ptr<AudioStream>, std::string> build_input(const Device& d, const StreamFormat& f, InputFn data,
                                                                       ErrorFn) override {
    return build(d, f, true, std::make_unique<PaStreamHandle>(std::move(data), OutputFn(), f.channels));
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_output(const Device& d, const StreamFormat& f,
                                                                        OutputFn data, ErrorFn) override {
    return build(d, f, false, std::make_unique<PaStreamHandle>(InputFn(), std::move(data), f.channels));
  }

 private:
  // The server's default source or sink names the device: what the default device stands for now.
  std::optional<Device> named(std::optional<Device> d, bool input) {
    if (!d) return d;
    std::shared_ptr<ServerDefaults> server;
    {
      std::lock_guard lock(mutex_);
      server = server_.lock();
    }
    if (!server) return d;
    if (auto names = server->current(kServerWait)) d->name = input ? names->input : names->output;
    return d;
  }

  static std::optional<Device> device(PaDeviceIndex index) {
    if (index == paNoDevice || index < 0) return std::nullopt;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (!info) return std::nullopt;
    Device d;
    d.id = index;
    if (info->name) d.name = info->name;
    return d;
  }

  static std::expected<StreamFormat, std::string> format(const Device& d, bool input) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(d.id);
    if (!info) return std::unexpected(pa_text(paInvalidDevice));
    StreamFormat f;
    const int max = input ? info->maxInputChannels : info->maxOutputChannels;
    f.channels = static_cast<std::uint16_t>(std::clamp(max, 0, 2));
    f.sample_rate = info->defaultSampleRate > 0 ? static_cast<std::uint32_t>(info->defaultSampleRate) : 0;
    f.sample_format = SampleFormat::F32;
    return f;
  }

  static std::expected<std::unique_ptr<AudioStream>, std::string> build(const Device& d, const StreamFormat& f, bool input,
                                                                        std::unique_ptr<PaStreamHandle> handle) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(d.id);
    if (!info) return std::unexpected(pa_text(paInvalidDevice));
    PaStreamParameters p{};
    p.device = d.id;
    p.channelCount = f.channels;
    p.sampleFormat = paFloat32;
    p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
    PaError e = Pa_OpenStream(&handle->stream_, input ? &p : nullptr, input ? nullptr : &p, f.sample_rate,
                              paFramesPerBufferUnspecified, paNoFlag, &PaStreamHandle::callback, handle.get());
    if (e != paNoError) {
      handle->stream_ = nullptr;
      return std::unexpected(pa_text(e));
    }
    return std::unique_ptr<AudioStream>(std::move(handle));
  }

  struct OpenScope {
    std::shared_ptr<ServerDefaults> server = pulse_defaults();
    ~OpenScope() {
      server.reset();
      Pa_Terminate();
    }
  };

  std::mutex mutex_;
  std::weak_ptr<ServerDefaults> server_;  // the current open's
};

}  // namespace

std::shared_ptr<AudioDevices> portaudio_devices() { return std::make_shared<PortAudioDevices>(); }

}  // namespace desktop::talk_audio
