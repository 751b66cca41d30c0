/*
 * Moves samples between the device's interleaved buffers and the mono data the engine works on.
 * Captured audio goes one way, into a ring; queued speech goes to the speaker and, as the same 48
 * kHz blocks, into a second ring as echo reference. Scratch vectors keep their capacity between
 * calls, and a failed push is reported only through the shared flag.
 */
#include "desktop/talk_audio/callbacks.hpp"

#include <algorithm>
#include <utility>

namespace desktop::talk_audio {

InputCallback::InputCallback(std::shared_ptr<SampleRing> ring, std::uint16_t channels,
                             std::shared_ptr<std::atomic<bool>> failed)
    : ring_(std::move(ring)), channels_(channels), failed_(std::move(failed)) {
  mono_.reserve(8192);
}

InputCallback::~InputCallback() { ring_->close(); }

void InputCallback::operator()(std::span<const float> interleaved) {
  if (channels_ == 0) return;
  // Integer division ignores an incomplete last frame.
  const std::size_t frames = interleaved.size() / channels_;
  mono_.clear();
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels_; ++c) sum += interleaved[f * channels_ + c];
    // A stereo frame of 0.2 and 0.6 becomes 0.4.
    mono_.push_back(sum / static_cast<float>(channels_));
  }
  if (!ring_->push(mono_)) failed_->store(true);
}

OutputCallback::OutputCallback(std::shared_ptr<SampleRing> render, std::shared_ptr<PlaybackQueue> queue,
                               std::uint16_t channels, std::uint32_t sample_rate,
                               std::shared_ptr<std::atomic<bool>> failed)
    : render_(std::move(render)),
      queue_(std::move(queue)),
      channels_(channels),
      failed_(std::move(failed)),
      resampler_(static_cast<double>(aec3::kSampleRate) / static_cast<double>(sample_rate)) {
  pending_.reserve(16384);
}

void OutputCallback::operator()(std::span<float> interleaved) {
  if (channels_ == 0) return;
  const std::size_t frames = interleaved.size() / channels_;
  // Blocks rarely match the device's request, so the surplus stays in pending_. If a block
  // resamples to 480 samples, a 512-frame request takes two and leaves 448.
  while (pending_.size() < frames) {
    block_.fill(0.0f);
    std::unique_lock lock(queue_->mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      const std::size_t n = std::min(queue_->samples.size(), aec3::kFrame);
      // block_ was zeroed first, so 100 queued samples are followed by 380 of silence.
      std::copy_n(queue_->samples.begin(), n, block_.begin());
      queue_->samples.erase(queue_->samples.begin(), queue_->samples.begin() + static_cast<std::ptrdiff_t>(n));
      lock.unlock();
    }
    resampler_.process(block_, pending_);
    // Silent blocks are pushed too, which keeps the reference in step with what is played.
    if (!render_->push(block_)) failed_->store(true);
  }
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels_; ++c) interleaved[f * channels_ + c] = pending_[f];
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frames));
}

}  // namespace desktop::talk_audio
