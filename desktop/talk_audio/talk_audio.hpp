#pragma once
// The talk-audio state of the application: the playback queue shared with the engine, the
// playback resampler and the one running session, with the operations behind the plugin's
// commands.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "desktop/aec3/linear_resampler.hpp"
#include "desktop/talk_audio/callbacks.hpp"
#include "desktop/talk_audio/engine.hpp"
#include "desktop/talk_audio/frontend.hpp"

namespace desktop::talk_audio {

class TalkSession {
 public:
  TalkSession(std::shared_ptr<std::atomic<bool>> stop, std::thread thread, std::shared_ptr<std::atomic<bool>> ended,
              std::uint64_t id)
      : stop_(std::move(stop)), thread_(std::move(thread)), ended_(std::move(ended)), id_(id) {}
  TalkSession(TalkSession&&) = default;
  TalkSession& operator=(TalkSession&&) = default;
  ~TalkSession();

  std::uint64_t id() const { return id_; }
  bool ended() const { return ended_->load(); }
  // Sets the stop flag and waits for the engine thread.
  void stop();

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> ended_;
  std::uint64_t id_;
};

class TalkAudio {
 public:
  explicit TalkAudio(EngineParts parts, std::chrono::milliseconds ready_wait = std::chrono::seconds(30));
  ~TalkAudio();

  // Stops any running session, clears playback and starts a new engine; the session's id, or the
  // first open's error.
  std::expected<std::uint64_t, std::string> start(std::shared_ptr<FrontendChannel> channel);
  // With an id: only that session. Without: whatever runs, and playback is cleared either way.
  void stop_session(std::optional<std::uint64_t> id);
  void clear_playback();
  // `raw`: the body came as raw bytes. Seconds of audio queued after appending.
  std::expected<double, std::string> play(std::string_view body, bool raw, std::optional<std::string_view> sample_rate);

  const std::shared_ptr<PlaybackQueue>& queue() const { return queue_; }

 private:
  EngineParts parts_;
  std::chrono::milliseconds ready_wait_;
  std::shared_ptr<PlaybackQueue> queue_ = std::make_shared<PlaybackQueue>();
  std::mutex resampler_mutex_;
  std::optional<std::pair<std::uint32_t, aec3::LinearResampler>> playback_resampler_;
  std::mutex session_mutex_;
  std::optional<TalkSession> session_;
  std::atomic<std::uint64_t> next_id_{0};
};

// The "x-sample-rate" header: a decimal unsigned 32-bit rate above zero (a leading '+' allowed).
std::optional<std::uint32_t> parse_sample_rate(std::optional<std::string_view> header);

}  // namespace desktop::talk_audio
