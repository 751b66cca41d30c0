/*
 * Runs at most one engine thread and feeds it audio. `start` ends the previous session, spawns the
 * engine and waits a bounded time for its report; only a clean report becomes a `TalkSession`.
 * `play` decodes raw bytes, resamples them and appends to the queue that the engine shares. Locks
 * nest in one order: session, then resampler, then queue. The stop flag, the ended flag and the
 * queue are held through shared pointers, so an engine thread that had to be detached can outlive
 * this object.
 */
#include "desktop/talk_audio/talk_audio.hpp"

#include <pthread.h>

#include <bit>
#include <charconv>
#include <future>

#include "desktop/talk_audio/permission.hpp"

namespace desktop::talk_audio {

TalkSession::~TalkSession() {
  // A moved-from session has a null `stop_`, and its thread is not joinable, so this check also
  // keeps the destructor from dereferencing it.
  if (thread_.joinable()) stop();
}

void TalkSession::stop() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

TalkAudio::TalkAudio(EngineParts parts, std::chrono::milliseconds ready_wait)
    : parts_(std::move(parts)), ready_wait_(ready_wait) {}

TalkAudio::~TalkAudio() { stop_session(std::nullopt); }

void TalkAudio::clear_playback() {
  std::lock_guard resampler(resampler_mutex_);
  {
    std::lock_guard queue(queue_->mutex);
    queue_->samples.clear();
  }
  playback_resampler_.reset();
}

void TalkAudio::stop_session(std::optional<std::uint64_t> id) {
  std::lock_guard lock(session_mutex_);
  if (id) {
    // A stale id returns before the clearing below, so a late stop for session 1 leaves the audio
    // of session 2 queued.
    if (!session_ || session_->id() != *id) return;
    auto session = std::move(*session_);
    session_.reset();
    session.stop();
    clear_playback();
    return;
  }
  if (session_) {
    auto session = std::move(*session_);
    session_.reset();
    session.stop();
  }
  clear_playback();
}

std::expected<std::uint64_t, std::string> TalkAudio::start(std::shared_ptr<FrontendChannel> channel) {
  std::lock_guard lock(session_mutex_);
  if (session_) {
    auto previous = std::move(*session_);
    session_.reset();
    previous.stop();
  }
  clear_playback();
  // Checked after the old session was stopped, so a denied start still ends whatever was running.
  if (microphone_denied()) return std::unexpected(std::string("microphone-denied"));

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ReadyPromise ready;
  auto result = ready.get_future();
  const auto deadline = std::chrono::steady_clock::now() + ready_wait_;
  // Everything is captured by value or moved in, never `this`, because the thread may be detached
  // below.
  std::thread thread([ready = std::move(ready), queue = queue_, stop, ended, channel = std::move(channel),
                      parts = parts_]() mutable {
    pthread_setname_np(pthread_self(), "talk-audio");
    run_engine(std::move(ready), std::move(queue), std::move(stop), std::move(channel), std::move(parts));
    ended->store(true);
  });

  if (result.wait_until(deadline) == std::future_status::ready) {
    try {
      // A value here is the engine's error; an empty optional means that the devices opened.
      if (auto error = result.get()) {
        thread.join();
        return std::unexpected(std::move(*error));
      }
      auto id = next_id_.fetch_add(1) + 1;
      session_.emplace(std::move(stop), std::move(thread), std::move(ended), id);
      return id;
    } catch (const std::future_error&) {
      // The engine ended without reporting.
    }
  }
  // The thread may be stuck opening a device, so it is told to stop and let go instead of joined.
  stop->store(true);
  thread.detach();
  return std::unexpected(std::string("audio devices did not open"));
}

std::optional<std::uint32_t> parse_sample_rate(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  std::string_view text = *header;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return std::nullopt;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint32_t rate = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  // Trailing characters, overflow and zero are refused: "+48000" gives 48000, while "48000 " and
  // "4294967296" give nothing.
  if (ec != std::errc() || end != text.data() + text.size() || rate == 0) return std::nullopt;
  return rate;
}

std::expected<double, std::string> TalkAudio::play(std::string_view body, bool raw,
                                                   std::optional<std::string_view> sample_rate) {
  {
    // `start` can hold this mutex for the whole ready wait, so a busy lock counts as not running
    // instead of blocking the caller.
    std::unique_lock lock(session_mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !session_ || session_->ended())
      return std::unexpected(std::string("talk audio is not running"));
  }
  if (!raw) return std::unexpected(std::string("expected raw f32 samples"));
  auto rate = parse_sample_rate(sample_rate);
  if (!rate) return std::unexpected(std::string("missing x-sample-rate"));

  std::vector<float> samples(body.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits = 0;
    // Little-endian whatever the host: 00 00 80 3f becomes 0x3f800000, which is 1.0f. Up to three
    // leftover bytes are dropped.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(body[i * 4 + b])) << (8 * b);
    samples[i] = std::bit_cast<float>(bits);
  }

  // Held until the samples are queued, so concurrent calls append in the order they were converted
  // and a clear cannot fall in between.
  std::lock_guard resampler(resampler_mutex_);
  if (!playback_resampler_ || playback_resampler_->first != *rate)
    playback_resampler_.emplace(*rate, aec3::LinearResampler(static_cast<double>(*rate) / aec3::kSampleRate));
  std::vector<float> converted;
  converted.reserve(samples.size() * aec3::kSampleRate / *rate + 2);
  playback_resampler_->second.process(samples, converted);
  std::size_t length = 0;
  {
    std::lock_guard queue(queue_->mutex);
    queue_->samples.insert(queue_->samples.end(), converted.begin(), converted.end());
    length = queue_->samples.size();
  }
  return static_cast<double>(length) / 48'000.0;
}

}  // namespace desktop::talk_audio
