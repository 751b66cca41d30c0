// Offline measure of aec3::EchoCanceller: espeak-ng speech as the far end, the same speech through
// a seeded room response at 30, 80 and 200 ms plus a noise floor as the near end. The echo's delay
// stands for device latency: each case runs with the stream delay devices of that latency report,
// and with none. Reports echo reduction over far-end-only frames after 10 s, convergence time, the
// near-end level kept during double talk (from 30 s), thread CPU time per 10 ms frame (the whole
// wrapper, and the module's own calls alone) and memory growth, for each suppression level.
// With --jack, the engine on a private JACK dummy server instead: capture-to-IPC latency and the
// engine thread's CPU time per frame (jack_loop.cpp).
//   bench_aec [--level N] [--jack SECONDS]   (run by hand; needs espeak-ng, jackd for --jack)
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "desktop/aec3/echo_canceller.hpp"
#include "desktop/aec3/linear_resampler.hpp"

namespace {

using desktop::aec3::EchoCanceller;
using desktop::aec3::kFrame;
using desktop::aec3::kSampleRate;

const char* const kFarText =
    "The talk mode listens while the speaker plays the reply of the agent. Every word that leaves the "
    "speaker also reaches the microphone a little later, after the room has coloured it. The echo "
    "canceller learns that path from the reference it is given and removes the echo, so that only "
    "the person speaking is heard. It has to keep up in real time, ten milliseconds at a time, and "
    "it must not eat the words of a person who talks over the reply.";

std::vector<float> espeak(const std::string& voice, const std::string& text) {
  const std::string path = "/tmp/bench_aec_" + voice + ".wav";
  const std::string cmd = "espeak-ng -v " + voice + " -w " + path + " '" + text + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "espeak-ng failed\n");
    std::exit(1);
  }
  std::ifstream in(path, std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), {});
  std::uint32_t rate = 22'050;
  std::vector<float> samples;
  for (std::size_t pos = 12; pos + 8 <= wav.size();) {
    std::uint32_t size;
    std::memcpy(&size, wav.data() + pos + 4, 4);
    if (wav.compare(pos, 4, "fmt ") == 0) std::memcpy(&rate, wav.data() + pos + 12, 4);
    if (wav.compare(pos, 4, "data") == 0) {
      size = std::min<std::uint32_t>(size, static_cast<std::uint32_t>(wav.size() - pos - 8));
      for (std::size_t i = 0; i + 1 < size; i += 2) {
        std::int16_t s;
        std::memcpy(&s, wav.data() + pos + 8 + i, 2);
        samples.push_back(static_cast<float>(s) / 32768.0f);
      }
    }
    pos += 8 + size + (size & 1);
  }
  std::vector<float> out;
  desktop::aec3::LinearResampler(static_cast<double>(rate) / kSampleRate).process(samples, out);
  return out;
}

double energy(const float* x, std::size_t n) {
  double e = 0;
  for (std::size_t i = 0; i < n; ++i) e += static_cast<double>(x[i]) * x[i];
  return e;
}

std::chrono::nanoseconds thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

long max_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Result {
  double reduction_db, convergence_s, kept_db, us_per_frame, module_us_per_frame;
  long rss_growth_kib;
};

struct Scene {
  std::vector<float> echo, near;
  std::size_t n = 0, dt_start = 0;
};

Scene make_scene(const std::vector<float>& far, const std::vector<float>& near_talk, int delay_ms) {
  // Room: direct path at the delay, then a decaying seeded tail of 60 ms.
  std::mt19937 rng(1234 + delay_ms);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  const std::size_t delay = static_cast<std::size_t>(delay_ms) * 48;
  const std::size_t tail = 1'440;  // 30 ms
  std::vector<float> ir(tail, 0.0f);
  ir[0] = 0.6f;
  for (std::size_t k = 1; k < tail; ++k) ir[k] = 0.08f * gauss(rng) * std::exp(-static_cast<float>(k) / 400.0f);
  const std::size_t n = far.size() / kFrame * kFrame;
  std::vector<float> echo(n, 0.0f);
  for (std::size_t i = delay; i < n; ++i) {
    const std::size_t t = i - delay;  // the far-end sample the direct path brings now
    float acc = 0;
    const std::size_t taps = std::min(tail, t + 1);
    for (std::size_t k = 0; k < taps; ++k) acc += far[t - k] * ir[k];
    echo[i] = acc;
  }
  // Double talk from 30 s on: near-end speech at 0.5 of its level.
  const std::size_t dt_start = 30 * kSampleRate;
  std::vector<float> near(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    near[i] = echo[i] + 0.0005f * gauss(rng);
    if (i >= dt_start && i - dt_start < near_talk.size()) near[i] += 0.5f * near_talk[i - dt_start];
  }
  return Scene{std::move(echo), std::move(near), n, dt_start};
}

// Thread CPU time per frame of the module's own calls on the same audio, without the wrapper.
double module_only_us(const std::vector<float>& far, const Scene& scene, int level, int delay_ms) {
  auto processor = desktop::aec3::make_webrtc_processor(level);
  if (!processor) std::exit(1);
  (*processor)->set_stream_delay_ms(delay_ms);
  std::array<float, kFrame> render{}, capture{};
  std::chrono::nanoseconds busy{0};
  const std::size_t frames = scene.n / kFrame;
  for (std::size_t f = 0; f < frames; ++f) {
    std::copy_n(far.data() + f * kFrame, kFrame, render.begin());
    std::copy_n(scene.near.data() + f * kFrame, kFrame, capture.begin());
    const auto t0 = thread_cpu();
    if ((*processor)->analyze_render(render) != 0 || (*processor)->process_capture(capture) != 0) std::exit(1);
    busy += thread_cpu() - t0;
  }
  return std::chrono::duration<double, std::micro>(busy).count() / static_cast<double>(frames);
}

Result run(const std::vector<float>& far, const std::vector<float>& near_talk, const Scene& scene, int level,
           int delay_ms) {
  const auto& echo = scene.echo;
  const auto& near = scene.near;
  const std::size_t n = scene.n;
  const std::size_t dt_start = scene.dt_start;

  auto processor = desktop::aec3::make_webrtc_processor(level);
  if (!processor) {
    std::fprintf(stderr, "module: %s\n", processor.error().c_str());
    std::exit(1);
  }
  EchoCanceller ec(kSampleRate, std::move(*processor));
  ec.set_stream_delay_ms(delay_ms);
  std::vector<float> out(n, 0.0f);  // touched before the memory reading, so only the canceller counts
  const long rss_before = max_rss_kib();
  std::chrono::nanoseconds busy{0};
  // As in the engine, processed frames go to a reused buffer (the engine's accumulator); only the
  // copy into the whole run's output, which touches fresh pages, is left out of the timing.
  std::vector<float> frame_out;
  frame_out.reserve(4 * kFrame);
  for (std::size_t f = 0; f < n / kFrame; ++f) {
    frame_out.clear();
    const auto t0 = thread_cpu();
    ec.push_render(std::span<const float>(far.data() + f * kFrame, kFrame));
    if (!ec.process_capture(std::span<const float>(near.data() + f * kFrame, kFrame), frame_out)) std::exit(1);
    if (frame_out.size() != kFrame) std::exit(1);
    busy += thread_cpu() - t0;
    std::copy(frame_out.begin(), frame_out.end(), out.begin() + static_cast<std::ptrdiff_t>(f * kFrame));
  }
  const long rss_growth = max_rss_kib() - rss_before;

  // Far-end-only frames: far-end active at the echo's time, no double talk.
  double in_e = 0, out_e = 0;
  std::vector<double> window_db;  // per 500 ms
  double win_in = 0, win_out = 0;
  for (std::size_t f = 0; f < n / kFrame; ++f) {
    const std::size_t i = f * kFrame;
    const bool active = energy(echo.data() + i, kFrame) > 1e-4 * kFrame;
    const bool talk = i + kFrame > dt_start && i < dt_start + near_talk.size();
    if (active && !talk) {
      win_in += energy(near.data() + i, kFrame);
      win_out += energy(out.data() + i, kFrame);
      if (i >= 10 * kSampleRate && i < dt_start) {
        in_e += energy(near.data() + i, kFrame);
        out_e += energy(out.data() + i, kFrame);
      }
    }
    if ((f + 1) % 50 == 0) {
      window_db.push_back(win_in > 0 ? 10 * std::log10(win_in / std::max(win_out, 1e-12)) : NAN);
      win_in = win_out = 0;
    }
  }
  const double reduction = 10 * std::log10(in_e / std::max(out_e, 1e-12));
  double convergence = NAN;
  for (std::size_t w = 0; w < window_db.size(); ++w) {
    if (!std::isnan(window_db[w]) && window_db[w] >= 0.9 * reduction) {
      convergence = (w + 1) * 0.5;
      break;
    }
  }
  // Double talk: the near-end speech's level in the output against its level in the input.
  double talk_in = 0, talk_out = 0;
  for (std::size_t i = dt_start; i < std::min(n, dt_start + near_talk.size()); ++i) {
    const double s = 0.5 * near_talk[i - dt_start];
    talk_in += s * s;
    const double residual = out[i];
    talk_out += residual * residual;
  }
  const double kept = 10 * std::log10(std::max(talk_out, 1e-12) / std::max(talk_in, 1e-12));
  const double us = std::chrono::duration<double, std::micro>(busy).count() / static_cast<double>(n / kFrame);
  return {reduction, convergence, kept, us, module_only_us(far, scene, level, delay_ms), rss_growth};
}

}  // namespace

std::vector<float> bench_speech() { return espeak("en", kFarText); }

int jack_loop(double seconds);  // jack_loop.cpp

int main(int argc, char** argv) {
  std::vector<int> levels = {0, 1, 2};
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--level") levels = {std::atoi(argv[i + 1])};
    if (flag == "--jack") return jack_loop(std::atof(argv[i + 1]));
  }
  std::vector<float> far;
  const std::vector<float> once = bench_speech();
  while (far.size() < 38 * kSampleRate) far.insert(far.end(), once.begin(), once.end());
  std::vector<float> near_talk = espeak("en+f3", "Wait, stop there, I have a question about that.");
  std::printf("far end %.1f s, double talk %.1f s from 30 s\n", far.size() / 48'000.0, near_talk.size() / 48'000.0);
  std::printf("%-6s %-6s %-9s %13s %12s %13s %10s %10s %9s\n", "level", "delay", "reported", "reduction dB",
              "converged s", "near kept dB", "cpu us/fr", "module us", "rss +KiB");
  for (int delay : {30, 80, 200}) {
    const Scene scene = make_scene(far, near_talk, delay);
    // Devices whose input and output latencies add up to the echo's delay, and devices that report
    // no latency.
    const int reported = desktop::aec3::stream_delay_ms(0.010, delay / 1000.0 - 0.010);
    for (int stream_delay : {reported, 0}) {
      for (int level : levels) {
        Result r = run(far, near_talk, scene, level, stream_delay);
        std::printf("%-6d %-6d %-9d %13.1f %12.1f %13.1f %10.1f %10.1f %9ld\n", level, delay, stream_delay,
                    r.reduction_db, r.convergence_s, r.kept_db, r.us_per_frame, r.module_us_per_frame,
                    r.rss_growth_kib);
      }
    }
  }
  return 0;
}
