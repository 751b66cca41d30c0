#pragma once
// The process-wide table of recently admitted chat messages, so that a message delivered more than
// once becomes at most one chat job. admit() decides duplicate or not and runs the caller's enqueue
// step under its own lock, so recording a message and queueing its job happen together or not at
// all. Entries live 600 seconds; at most 4096 are held, the oldest giving way.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "adapters/core/inbox.hpp"

namespace adapters::core::admission {

struct MessageKey {
  std::string platform;    // "slack", "telegram", "mirel"
  std::string scope;       // the conversation reference
  std::string message_id;  // the message reference

  static MessageKey scoped(std::string_view platform, std::string_view scope, std::string_view message_id) {
    return {std::string(platform), std::string(scope), std::string(message_id)};
  }
  bool operator==(const MessageKey&) const = default;
};

struct MessageKeyHash {
  std::size_t operator()(const MessageKey& key) const;
};

inline constexpr std::size_t kAdmissionCapacity = 4096;
inline constexpr std::chrono::seconds kAdmissionTimeToLive{600};

class MessageAdmissions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // The process uses the one table of message_admissions(); tests build their own with a clock.
  explicit MessageAdmissions(Clock clock = [] { return std::chrono::steady_clock::now(); },
                             std::size_t capacity = kAdmissionCapacity,
                             std::chrono::nanoseconds time_to_live = kAdmissionTimeToLive);

  // Dropped for a key admitted within the time to live (the step never runs); otherwise the
  // step's outcome, and the key is recorded only when the step queued. The step must not wait
  // and must not call admit().
  template <class T, class Step>
  inbox::SendOutcome<T> admit(const MessageKey& key, Step&& enqueue) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    purge(now);
    if (entries_.contains(key)) return inbox::SendOutcome<T>::dropped();
    inbox::SendOutcome<T> outcome = std::forward<Step>(enqueue)();
    if (outcome.kind != inbox::SendOutcome<T>::Kind::Queued) return outcome;
    record(key, now);
    return outcome;
  }

  std::size_t size() const;
  bool contains(const MessageKey& key) const;

 private:
  void purge(std::chrono::steady_clock::time_point now);
  void record(const MessageKey& key, std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::size_t capacity_;
  std::chrono::nanoseconds time_to_live_;
  mutable std::mutex mutex_;
  // Entries ordered by admission time, so the purge and the eviction look only at the oldest end.
  using ByTime = std::multimap<std::chrono::steady_clock::time_point, MessageKey>;
  ByTime by_time_;
  std::unordered_map<MessageKey, ByTime::iterator, MessageKeyHash> entries_;
};

// The one table of the process, created on first use.
std::shared_ptr<MessageAdmissions> message_admissions();

}  // namespace adapters::core::admission
