#pragma once
// Stands in for the chat bridge's side of an inbox in tests: an InputSender whose send function
// takes a conversation lock, then runs the real admission table with an enqueue step that takes a
// permit of a real semaphore without waiting and records the event as a queued job. The test can
// force the enqueue step's answer (Full, Closed), finish jobs to free permits, and stop the core.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/core/admission.hpp"
#include "adapters/core/inbox.hpp"
#include "adapters/core/records.hpp"

namespace tests::support {

class ChatHarness {
 public:
  using Event = adapters::core::IncomingEvent;
  using Outcome = adapters::core::inbox::SendOutcome<Event>;

  explicit ChatHarness(std::size_t permits = 17,
                       std::shared_ptr<adapters::core::admission::MessageAdmissions> table =
                           std::make_shared<adapters::core::admission::MessageAdmissions>())
      : state_(std::make_shared<State>(permits, std::move(table))) {}

  adapters::core::inbox::InputSender<Event> sender(std::string platform = "slack") const {
    auto state = state_;
    return adapters::core::inbox::InputSender<Event>(
        state_->permits, *state_->stop_rx,
        [state, platform](Event event) { return state->send(platform, std::move(event)); });
  }

  // The enqueue step answers this instead of queueing (Full or Closed); nullopt: queue normally.
  void force(std::optional<Outcome::Kind> kind) {
    std::lock_guard lock(state_->mutex);
    state_->forced = kind;
  }
  // The same, for the next call only.
  void force_once(Outcome::Kind kind) {
    std::lock_guard lock(state_->mutex);
    state_->forced_once = kind;
  }
  // Ends the oldest queued job: its permit comes free.
  void finish_one() {
    base::async::Permit done;  // released after the lock
    std::lock_guard lock(state_->mutex);
    if (state_->held.empty()) return;
    done = std::move(state_->held.front());
    state_->held.pop_front();
  }
  // The chat core stops: its stop signal's sender goes away.
  void stop() {
    std::optional<base::async::watch::Sender<bool>> gone;
    std::lock_guard lock(state_->mutex);
    gone.swap(state_->stop_tx);
  }
  // Called with each queued event, under the harness lock (keep it short).
  void on_queued(std::function<void(const Event&)> hook) {
    std::lock_guard lock(state_->mutex);
    state_->hook = std::move(hook);
  }

  std::vector<Event> queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued;
  }
  std::size_t calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
  }
  // Waits until at least `n` events were queued; false on time-out.
  bool wait_queued(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->queued.size() >= n; });
  }
  bool wait_calls(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->calls >= n; });
  }
  adapters::core::admission::MessageAdmissions& table() const { return *state_->table; }
  base::async::Semaphore permits() const { return state_->permits; }

 private:
  struct State {
    State(std::size_t n, std::shared_ptr<adapters::core::admission::MessageAdmissions> t)
        : permits(n), table(std::move(t)) {
      auto [tx, rx] = base::async::watch::make<bool>(false);
      stop_tx.emplace(std::move(tx));
      stop_rx.emplace(std::move(rx));
    }

    Outcome send(const std::string& platform, Event event) {
      std::unique_lock lock(mutex);  // the conversation lock, taken before the admission lock
      ++calls;
      changed.notify_all();
      auto key = adapters::core::admission::MessageKey::scoped(platform, event.conversation, event.message.id);
      auto once = std::exchange(forced_once, std::nullopt);
      auto outcome = table->admit<Event>(key, [&]() -> Outcome {
        auto kind = once ? once : forced;
        if (kind == Outcome::Kind::Full) return Outcome::full(std::move(event));
        if (kind == Outcome::Kind::Closed) return Outcome::closed(std::move(event));
        auto permit = permits.try_acquire();
        if (!permit) return Outcome::full(std::move(event));
        held.push_back(std::move(*permit));
        if (hook) hook(event);
        queued.push_back(std::move(event));
        changed.notify_all();
        return Outcome::queued();
      });
      return outcome;
    }

    mutable std::mutex mutex;
    std::condition_variable changed;
    base::async::Semaphore permits;
    std::shared_ptr<adapters::core::admission::MessageAdmissions> table;
    std::optional<base::async::watch::Sender<bool>> stop_tx;
    std::optional<adapters::core::inbox::StopReceiver> stop_rx;  // copied into each sender
    std::optional<Outcome::Kind> forced;
    std::optional<Outcome::Kind> forced_once;
    std::deque<base::async::Permit> held;
    std::vector<Event> queued;
    std::size_t calls = 0;
    std::function<void(const Event&)> hook;
  };
  std::shared_ptr<State> state_;
};

}  // namespace tests::support
