/*
 * Keeps recently admitted keys in two linked structures: a multimap ordered by time, and a hash
 * map whose values are iterators into it, so the oldest entry and a given key are both found
 * without a scan. An entry must enter and leave both together. purge() and record() take no lock
 * and rely on admit() holding the mutex.
 */
#include "adapters/core/admission.hpp"

#include <stdexcept>

namespace adapters::core::admission {

std::size_t MessageKeyHash::operator()(const MessageKey& key) const {
  std::hash<std::string_view> h;
  std::size_t seed = h(key.platform);
  for (std::string_view part : {std::string_view(key.scope), std::string_view(key.message_id)})
    seed ^= h(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  return seed;
}

MessageAdmissions::MessageAdmissions(Clock clock, std::size_t capacity, std::chrono::nanoseconds time_to_live)
    : clock_(std::move(clock)), capacity_(capacity), time_to_live_(time_to_live) {
  // With a capacity of at least one, a full table in record() has an oldest entry to evict.
  if (capacity_ == 0) throw std::logic_error("nonempty bounded dictionary");
}

void MessageAdmissions::purge(std::chrono::steady_clock::time_point now) {
  // Oldest first: once an entry is younger than the time to live, so is every later one.
  while (!by_time_.empty()) {
    auto oldest = by_time_.begin();
    // admit() reads the clock before it locks, so `now` can be earlier than an entry another
    // thread just recorded; such an entry counts as age zero.
    auto age = now > oldest->first ? now - oldest->first : std::chrono::steady_clock::duration::zero();
    if (age < time_to_live_) break;
    entries_.erase(oldest->second);
    by_time_.erase(oldest);
  }
}

void MessageAdmissions::record(const MessageKey& key, std::chrono::steady_clock::time_point now) {
  if (entries_.size() >= capacity_) {
    auto oldest = by_time_.begin();
    entries_.erase(oldest->second);
    by_time_.erase(oldest);
  }
  auto placed = by_time_.emplace(now, key);
  entries_.insert_or_assign(key, placed);
}

std::size_t MessageAdmissions::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool MessageAdmissions::contains(const MessageKey& key) const {
  std::lock_guard lock(mutex_);
  return entries_.contains(key);
}

std::shared_ptr<MessageAdmissions> message_admissions() {
  static const std::shared_ptr<MessageAdmissions> table = std::make_shared<MessageAdmissions>();
  return table;
}

}  // namespace adapters::core::admission
