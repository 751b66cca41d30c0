#pragma once
// A preallocated single-producer single-consumer ring of samples between a real-time callback and
// the engine thread: the producer never waits or allocates, the consumer can wait for a push.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <semaphore>
#include <span>
#include <vector>

namespace desktop::talk_audio {

class SampleRing {
 public:
  explicit SampleRing(std::size_t capacity) : buffer_(capacity + 1) {}

  // Writes all of `samples` or nothing; false when there is no room (or the ring is closed).
  bool push(std::span<const float> samples) {
    if (closed_.load(std::memory_order_acquire)) return false;
    const std::size_t size = buffer_.size();
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t head = head_.load(std::memory_order_acquire);
    const std::size_t used = (tail + size - head) % size;
    if (samples.size() > size - 1 - used) return false;
    // At most two runs: up to the end of the buffer, then from its start.
    const std::size_t first = std::min(samples.size(), size - tail);
    std::copy_n(samples.begin(), first, buffer_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), buffer_.begin());
    const std::size_t t = first == samples.size() ? tail + first : samples.size() - first;
    tail_.store(t == size ? 0 : t, std::memory_order_release);
    signal_.release();
    return true;
  }

  // Moves every waiting sample to the end of `out`; returns how many.
  std::size_t pop_all(std::vector<float>& out) {
    const std::size_t size = buffer_.size();
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t tail = tail_.load(std::memory_order_acquire);
    const std::size_t n = (tail + size - head) % size;
    const std::size_t first = std::min(n, size - head);
    const auto begin = buffer_.begin() + static_cast<std::ptrdiff_t>(head);
    out.insert(out.end(), begin, begin + static_cast<std::ptrdiff_t>(first));
    out.insert(out.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n - first));
    head_.store((head + n) % size, std::memory_order_release);
    while (signal_.try_acquire()) {
    }
    return n;
  }

  bool empty() const { return head_.load(std::memory_order_acquire) == tail_.load(std::memory_order_acquire); }

  // Waits until something was pushed or the ring closed, at most `timeout`.
  void wait(std::chrono::milliseconds timeout) {
    if (!empty() || closed()) return;
    (void)signal_.try_acquire_for(timeout);
  }

  // The producer is gone: the consumer sees the ring as disconnected once it is empty.
  void close() {
    closed_.store(true, std::memory_order_release);
    signal_.release();
  }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  std::vector<float> buffer_;
  std::atomic<std::size_t> head_{0};
  std::atomic<std::size_t> tail_{0};
  std::atomic<bool> closed_{false};
  std::counting_semaphore<(1 << 30)> signal_{0};
};

}  // namespace desktop::talk_audio
