#include "adapters/core/admission.hpp"

#include <algorithm>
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
  if (capacity_ == 0) throw std::logic_error("nonempty bounded dictionary");
}

void MessageAdmissions::purge(std::chrono::steady_clock::time_point now) {
  std::erase_if(entries_, [&](const auto& entry) {
    auto age = now > entry.second ? now - entry.second : std::chrono::steady_clock::duration::zero();
    return age >= time_to_live_;
  });
}

void MessageAdmissions::record(const MessageKey& key, std::chrono::steady_clock::time_point now) {
  if (entries_.size() >= capacity_) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(key, now);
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
