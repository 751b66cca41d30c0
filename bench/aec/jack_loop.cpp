// The engine on a private JACK dummy server with the speaker looped into the microphone, playing
// espeak-ng speech: capture-to-IPC latency (from a sample's recording, placed by the input callback
// that delivers it and the stream's reported input latency, to the send of the message that
// carries it) and the engine thread's CPU time per 10 ms frame.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/talk_audio/talk_audio.hpp"

// Starts jackd, runs one talk session through two recording wrappers and joins their records by
// sample index. The device wrapper notes how many frames had arrived after an input callback, the
// channel wrapper how many samples had gone out after a message, and jack_loop takes sent sample j
// for captured frame j to get the time between them. While the session runs, a 100 ms loop keeps
// the playback queue filled and turns the channel's energy into a level per window. Server,
// session, port links, baselines, measuring and stop come in that order, since later steps use
// what earlier ones set up.
extern char** environ;

std::vector<float> bench_speech();  // aec_bench.cpp: espeak-ng speech at 48 kHz

namespace {

using namespace desktop::talk_audio;
using Clock = std::chrono::steady_clock;

// Used on both sides: for an input callback `end` counts captured frames, for a send it counts
// samples sent. Either way the entry covers the indices from the previous `end` up to, but not
// including, its own.
struct Stamp {
  std::uint64_t end;  // frames delivered up to and including this callback
  Clock::time_point at;
};

// PortAudio's devices, stamping each input callback; room for 30 minutes of 10 ms callbacks.
class StampingDevices : public AudioDevices {
 public:
  // Sized in full up front, so the callback only overwrites existing elements and never allocates
  // or moves the array.
  StampingDevices() : stamps_(180'000) {}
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
    // The lambda keeps `this`, so the object must outlive the stream. The engine's callback runs
    // first, and the time is read once it has returned.
    auto stamped = [this, channels = f.channels, data = std::move(data)](std::span<const float> block) {
      data(block);
      // A block holds interleaved channels: 960 floats in stereo are 480 frames.
      frames_ += block.size() / channels;
      // Relaxed is enough because only this callback writes the counter. The release store comes
      // after the element is written, so a reader that sees the new count also sees the stamp.
      // Once the array is full, later callbacks leave no stamp, though frames_ goes on counting.
      const std::size_t i = count_.load(std::memory_order_relaxed);
      if (i < stamps_.size()) {
        stamps_[i] = Stamp{frames_, Clock::now()};
        count_.store(i + 1, std::memory_order_release);
      }
    };
    auto stream = inner_->build_input(d, f, std::move(stamped), std::move(error));
    // In seconds; jack_loop multiplies by 1000 for its milliseconds.
    if (stream) input_latency = (*stream)->latency();
    return stream;
  }
  std::expected<std::unique_ptr<AudioStream>, std::string> build_output(const Device& d, const StreamFormat& f,
                                                                        OutputFn data, ErrorFn error) override {
    auto stream = inner_->build_output(d, f, std::move(data), std::move(error));
    if (stream) output_latency = (*stream)->latency();
    return stream;
  }
  // Copies only the elements published through count_; the rest of the array is still default
  // values.
  std::vector<Stamp> stamps() const {
    return std::vector<Stamp>(stamps_.begin(), stamps_.begin() + static_cast<std::ptrdiff_t>(count_.load()));
  }
  double input_latency = 0, output_latency = 0;

 private:
  std::shared_ptr<AudioDevices> inner_ = portaudio_devices();
  std::vector<Stamp> stamps_;
  std::atomic<std::size_t> count_{0};
  // Needs no atomic: only the input callback touches it.
  std::uint64_t frames_ = 0;
};

class StampingChannel : public FrontendChannel {
 public:
  // Takes the bytes as 32-bit float samples and copies each out with memcpy, since a string's data
  // need not be aligned for float. The count goes up before the stamp is stored, so `end` includes
  // this message: 1,920 bytes after 480 earlier samples give an `end` of 960.
  bool send_audio(std::string bytes) override {
    std::lock_guard l(mutex);
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      float v;
      std::memcpy(&v, bytes.data() + i, 4);
      energy += static_cast<double>(v) * v;
    }
    sent += bytes.size() / 4;
    sends.push_back(Stamp{sent, Clock::now()});
    return true;
  }
  // Any JSON message counts as an error, its content unread; a nonzero count makes jack_loop
  // return 1.
  bool send_json(const base::json::Value&) override {
    errors += 1;
    return true;
  }
  std::mutex mutex;
  std::uint64_t sent = 0;
  // Sum of squared samples since the measuring loop last set it to zero, not over the whole run.
  double energy = 0;
  std::vector<Stamp> sends;
  std::atomic<int> errors{0};
};

// The engine thread: the oldest thread named `name` (the device library's own threads, started
// from the engine thread, inherit its name); -1 when none.
long engine_tid(const char* name) {
  long oldest = -1;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string line;
      std::getline(comm, line);
      const long tid = std::atol(e->d_name);
      // Linux keeps at most 15 characters of a thread name, so a longer `name` would never match.
      // The lowest id is taken as the oldest.
      if (line == name && (oldest < 0 || tid < oldest)) oldest = tid;
    }
    ::closedir(d);
  }
  return oldest;
}

struct ThreadCpu {
  std::uint64_t ns = 0;           // on the CPU (schedstat)
  std::uint64_t user = 0, sys = 0;  // clock ticks (stat fields 14 and 15)
};

// The counters run from the thread's start, so callers subtract two readings. With a tid of -1 all
// stay 0, and so do the differences.
ThreadCpu thread_cpu(long tid) {
  ThreadCpu t;
  if (tid <= 0) return t;
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream(task + "/schedstat") >> t.ns;
  std::ifstream stat(task + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which ends with the last ')': state is field 3.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  // i is the field number as proc counts it: for "7 (a b) S 1 ..." the stream starts at "S", read
  // with i = 3.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) t.user = std::stoull(field);
    if (i == 15) t.sys = std::stoull(field);
  }
  return t;
}

// Sorts its own copy, so the caller's order stays. The index is p times the size, rounded down:
// 200 values at 0.99 give index 198. At p = 1.0 the index would be one past the end, and the clamp
// makes it the maximum.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

}  // namespace

int jack_loop(double seconds) {
  // The process id keeps servers of parallel runs apart. The variable set from it reaches the JACK
  // tools started below as well as the client in this process, so all of them address this server.
  const std::string name = "bench-aec-" + std::to_string(::getpid());
  ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
  ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
  // A period of 480 frames at 48,000 Hz is 10 ms.
  std::vector<std::string> args = {"jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r", "48000", "-p", "480"};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t jackd = -1;
  // After a failed spawn the pid is set to -1 again, and stop_jack tests for a positive value:
  // kill with -1 would signal every process this user may signal.
  if (posix_spawnp(&jackd, "jackd", &actions, nullptr, argv.data(), environ) != 0) jackd = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Must run on each way out after the spawn; waitpid also reaps the child, so no zombie stays.
  auto stop_jack = [&] {
    if (jackd > 0) {
      ::kill(jackd, SIGTERM);
      ::waitpid(jackd, nullptr, 0);
    }
  };
  // jack_wait holds until the server answers, for up to 30 seconds, and is not tried when the
  // spawn failed.
  if (jackd <= 0 || std::system("jack_wait -w -t 30 >/dev/null 2>&1") != 0) {
    std::fprintf(stderr, "jackd did not start\n");
    stop_jack();
    return 1;
  }
  const std::vector<float> speech = bench_speech();
  std::string body(speech.size() * 4, '\0');
  std::memcpy(body.data(), speech.data(), body.size());

  auto devices = std::make_shared<StampingDevices>();
  auto channel = std::make_shared<StampingChannel>();
  int status = 0;
  {
    // The enclosing block destroys the engine before the final stop_jack, so at a normal end the
    // server is still there while the engine closes down.
    TalkAudio talk(EngineParts{devices, {}, {}});
    auto id = talk.start(channel);
    if (!id) {
      std::fprintf(stderr, "start: %s\n", id.error().c_str());
      stop_jack();
      return 1;
    }
    // The engine's playback ports to its capture ports, in order. Their client names depend on the
    // road PortAudio takes to the server (its JACK host API, or ALSA's jack plugin), so the ports
    // are found by kind rather than by name.
    if (std::system("outs=$(jack_lsp | grep -v '^system:' | grep -E ':out_[0-9]+$'); "
                    "set -- $(jack_lsp | grep -v '^system:' | grep -E ':in_[0-9]+$'); ok=1; linked=0; "
                    "for o in $outs; do [ -n \"$1\" ] || break; jack_connect \"$o\" \"$1\" || ok=0; linked=1; shift; done; "
                    "[ $ok = 1 ] && [ $linked = 1 ]") != 0) {
      std::fprintf(stderr, "jack_connect failed; the ports are:\n");
      (void)std::system("jack_lsp -c >&2");
    }
    // Thread id and baselines are taken after start and linking, which keeps the cost of opening
    // the streams out of the figures per frame.
    const long tid = engine_tid("talk-audio");
    const ThreadCpu cpu_before = thread_cpu(tid);
    std::uint64_t sent_before;
    {
      std::lock_guard l(channel->mutex);
      sent_before = channel->sent;
    }
    // The mean square of the speech, the reference for both the window levels and the level over
    // the run.
    double speech_level = 0;
    for (float v : speech) speech_level += static_cast<double>(v) * v;
    speech_level /= static_cast<double>(speech.size());
    std::uint64_t traced = 0, total_samples = 0;
    double total_energy = 0;
    std::vector<double> windows_db;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      bool low;
      {
        std::lock_guard l(talk.queue()->mutex);
        // 48,000 samples are one second at the rate given to play. The lock ends with this block
        // and is not held across the call to play.
        low = talk.queue()->samples.size() < 48'000;
      }
      if (low) (void)talk.play(body, true, "48000");
      {
        // The returned level against the speech's level, per 100 ms window.
        std::lock_guard l(channel->mutex);
        // A window in which nothing was sent adds no entry, which also avoids a division by zero.
        // The first window reaches back to the session's start, as `traced` begins at 0.
        if (channel->sent > traced) {
          const double level = channel->energy / static_cast<double>(channel->sent - traced);
          // Positive means quieter than the speech: a mean square 1,000 times smaller gives 30 dB.
          // The floor of 1e-15 keeps pure silence finite.
          windows_db.push_back(10 * std::log10(speech_level / std::max(level, 1e-15)));
          total_energy += channel->energy;
          total_samples += channel->sent - traced;
        }
        channel->energy = 0;
        traced = channel->sent;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Read before the session stops, because a thread's entry under /proc goes away with the
    // thread.
    const ThreadCpu cpu_after = thread_cpu(tid);
    std::uint64_t sent_after;
    {
      std::lock_guard l(channel->mutex);
      sent_after = channel->sent;
    }
    talk.stop_session(*id);
    if (channel->errors.load() > 0) status = 1;

    const auto stamps = devices->stamps();
    std::vector<double> newest, oldest;
    std::uint64_t start = 0;
    // Held to the end of the block; being declared after `talk`, it is released before the
    // engine's destructor runs.
    std::lock_guard l(channel->mutex);
    // Sample j, delivered by the callback that ran at t with `end` frames delivered so far, was
    // recorded at t - (end - j) / rate, less the input latency the stream reports.
    const double in_ms = devices->input_latency * 1000.0;
    auto captured_ms_before = [&](const Stamp& send, std::uint64_t j) -> std::optional<double> {
      // Finds the first callback whose `end` is greater than j. With ends 480 and 960, sample 479
      // belongs to the first and 480 to the second, whose age within the block is (960 - 480) / 48
      // = 10 ms.
      auto cb = std::upper_bound(stamps.begin(), stamps.end(), j, [](std::uint64_t v, const Stamp& a) { return v < a.end; });
      // No stamp reaches this sample, for example when the array filled up before it arrived.
      if (cb == stamps.end()) return std::nullopt;
      return std::chrono::duration<double, std::milli>(send.at - cb->at).count() +
             static_cast<double>(cb->end - j) / 48.0 + in_ms;
    };
    for (const Stamp& s : channel->sends) {
      auto last = captured_ms_before(s, s.end - 1);
      auto first = captured_ms_before(s, start);
      // Moved on before the skip below, so a message without a match does not shift the range of
      // the next.
      start = s.end;
      if (!last || !first) continue;
      newest.push_back(*last);
      oldest.push_back(*first);
    }
    // 480 samples make one 10 ms frame at 48 kHz.
    const double frames = static_cast<double>(sent_after - sent_before) / 480.0;
    std::printf("JACK dummy loop, %.0f s: input latency %.1f ms, output latency %.1f ms, %zu messages\n", seconds,
                devices->input_latency * 1000.0, devices->output_latency * 1000.0, newest.size());
    std::printf("capture-to-IPC latency, newest sample of a message: mean %.2f ms, p50 %.2f, p99 %.2f, max %.2f\n",
                mean(newest), percentile(newest, 0.5), percentile(newest, 0.99), percentile(newest, 1.0));
    std::printf("capture-to-IPC latency, oldest sample of a message: mean %.2f ms, p50 %.2f, p99 %.2f, max %.2f\n",
                mean(oldest), percentile(oldest, 0.5), percentile(oldest, 0.99), percentile(oldest, 1.0));
    const double below_25 = static_cast<double>(std::count_if(windows_db.begin(), windows_db.end(),
                                                               [](double db) { return db < 25.0; }));
    std::printf("looped-back speech: %.1f dB below the speech over the run, 100 ms windows: p50 %.1f dB, "
                "%.1f%% under 25 dB\n",
                10 * std::log10(speech_level / std::max(total_energy / std::max<double>(total_samples, 1), 1e-15)),
                percentile(windows_db, 0.5), 100.0 * below_25 / std::max<double>(windows_db.size(), 1));
    // Ticks serve only for the kernel's share; the time per frame comes from the nanosecond
    // counter.
    const double ticks = static_cast<double>((cpu_after.user - cpu_before.user) + (cpu_after.sys - cpu_before.sys));
    std::printf("engine thread CPU: %.1f us per 10 ms frame over %.0f frames (%.0f%% in the kernel)\n",
                frames > 0 ? static_cast<double>(cpu_after.ns - cpu_before.ns) / 1000.0 / frames : 0.0, frames,
                ticks > 0 ? 100.0 * static_cast<double>(cpu_after.sys - cpu_before.sys) / ticks : 0.0);
  }
  stop_jack();
  return status;
}
