#pragma once
// Slot accounting of the worker pool: a hard ceiling of live agent children, the units of work that
// keep a child busy, and the retirement of idle children (least recently used first).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/async/semaphore.hpp"
#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"

namespace bridge::pool {

using Clock = std::chrono::steady_clock;

// The three settings that size the pool, read once when it is built.
struct Settings {
  std::uint64_t max = 3;
  std::uint64_t active = 2;
  std::chrono::seconds idle_timeout{300};

  using Lookup = std::function<std::optional<std::string>(std::string_view)>;
  static base::Result<Settings> from_env(const Lookup& lookup);
  static base::Result<Settings> from_process_env();
};

// A full pool. Callers answer a request refused for it with a sessionStartupError envelope.
struct CapacityFull {
  std::uint64_t occupied = 0;
  std::uint64_t max = 0;
  std::string message() const;
  // {"type":"sessionStartupError","requestId":…,"error":{"code":"unavailable","message":…}}
  base::json::Value frame(const base::json::Value& request_id) const;
  base::Error error() const;
};

// Finds a CapacityFull under any context layers of `error`.
std::optional<CapacityFull> capacity_full(const base::Error& error);

struct Activity {
  Clock::time_point idle_since;
  Clock::time_point last_used;
  std::uint64_t in_flight = 0;
  bool retiring = false;
};

class Work;

class Slot : public std::enable_shared_from_this<Slot> {
 public:
  Slot();

  // A unit of work on this slot, or "native worker retiring".
  base::Result<Work> work();

  Activity activity() const;
  // Marks the slot retiring and raises its retire flag; false when it already was retiring.
  bool mark_retiring();
  base::async::watch::Receiver<bool> retire_flag() const { return retire_.subscribe(); }
  bool retire_raised() const { return retire_.borrow(); }
  base::async::watch::Receiver<std::optional<bool>> reaped_cell() const { return reaped_.subscribe(); }
  std::optional<bool> reaped() const { return reaped_.borrow(); }

  using Negotiation = std::pair<base::json::Value, base::json::Value>;
  std::optional<Negotiation> negotiation() const;
  void set_negotiation(Negotiation n);

 private:
  friend class Work;
  friend class Capacity;
  void release_work();

  base::async::watch::Sender<bool> retire_;
  base::async::watch::Sender<std::optional<bool>> reaped_;
  mutable std::mutex negotiation_mutex_;
  std::optional<Negotiation> negotiation_;
  mutable std::mutex activity_mutex_;
  Activity activity_;
};

// One outstanding unit of work on a slot; releases it when dropped.
class Work {
 public:
  Work() = default;
  Work(Work&& other) noexcept : slot_(std::move(other.slot_)) {}
  Work& operator=(Work&& other) noexcept;
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;
  ~Work() { reset(); }
  void reset();
  explicit operator bool() const { return slot_ != nullptr; }

 private:
  friend class Slot;
  explicit Work(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<Slot> slot_;
};

class Capacity {
 public:
  explicit Capacity(Settings settings);

  // A new slot with one unit of work on it; retires the least recently used idle slot when full.
  boost::asio::awaitable<base::Result<std::pair<std::shared_ptr<Slot>, Work>>> acquire();
  std::optional<CapacityFull> reserve();
  CapacityFull full() const;
  // Marks idle slots for retirement: the timer's pass (`expired`) or one slot for a caller now.
  std::vector<std::shared_ptr<Slot>> retire_idle(bool expired);
  void reaped(const std::shared_ptr<Slot>& slot);
  void reap_failed(const std::shared_ptr<Slot>& slot);

  std::uint64_t live() const { return live_.load(); }
  std::uint64_t max() const { return settings_.max; }
  const Settings& settings() const { return settings_; }
  std::vector<std::shared_ptr<Slot>> slots() const;

 private:
  std::pair<std::shared_ptr<Slot>, Work> make_slot();
  Settings settings_;
  base::async::Semaphore acquire_permit_{1};
  std::atomic<std::uint64_t> live_{0};
  mutable std::mutex slots_mutex_;
  std::vector<std::shared_ptr<Slot>> slots_;
};

// The first 80 characters of `text`, then "…" when there were more.
std::string frame_preview(std::string_view text);

}  // namespace bridge::pool
