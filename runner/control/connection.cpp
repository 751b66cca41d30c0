/*
 * Carries events to the live control connection, closes it when it cannot keep up, and decides
 * from the close code whether the runner may reconnect. A send that the queue refuses goes through
 * mark_closed, and cause_event can later turn the stored cause into a lifecycle event.
 */
#include "runner/control/connection.hpp"

#include <fmt/format.h>

#include "runner/state/store.hpp"

namespace runner::control {

std::optional<runner::lifecycle::Event> cause_event(CloseCause cause) {
  using runner::lifecycle::Event;
  switch (cause) {
    case CloseCause::None: return std::nullopt;
    case CloseCause::InventoryBusy: return Event::InventoryBusy;
    case CloseCause::CommandRefused: return Event::CommandRefused;
    case CloseCause::OutgoingFull: return Event::OutgoingQueueFull;
    case CloseCause::WriteFailed: return Event::FrameWriteFailed;
    case CloseCause::OwnerFailed: return Event::OwnerFailed;
  }
  return std::nullopt;
}

void Connection::send(runner::protocol::RunnerEvent event) const {
  if (is_closed()) return;
  if (!events_.try_send(std::move(event))) mark_closed(CloseCause::OutgoingFull);
}

void Connection::mark_closed(CloseCause cause) const {
  CloseCause none = CloseCause::None;
  // The exchange succeeds only while the stored cause is None, so the first real cause wins:
  // OutgoingFull followed by WriteFailed stays OutgoingFull. It runs before the flag is set, so
  // that a task that sees the connection closed by this call can already read the cause.
  if (cause != CloseCause::None) cause_->compare_exchange_strong(none, cause);
  closed_->send_if_modified([](bool& closed) {
    if (closed) return false;
    closed = true;
    return true;
  });
}

bool Connection::is_closed() const { return closed_->borrow(); }

std::expected<std::uint16_t, base::Error> close_outcome(std::optional<std::uint16_t> close_code,
                                                        const runner::lifecycle::LifecycleLog& log,
                                                        std::uint32_t attempt) {
  // 1005 is WebSocket's code for a close without a status, so a missing code falls under the
  // ordinary case that allows a reconnect.
  const std::uint16_t code = close_code.value_or(1005);
  if (code == 4401 || code == 4403) {
    log.emit(runner::lifecycle::Event::Disconnected, attempt, 0, code);
    return std::unexpected(
        base::Error(fmt::format("runner control authentication rejected (close {}); not reconnecting", code)));
  }
  if (code == 4410) {
    log.emit(runner::lifecycle::Event::Disconnected, attempt, 0, code);
    return std::unexpected(
        base::Error(fmt::format("runner gone-close (code {}): runner row deleted; not reconnecting", code)));
  }
  return code;
}

runner::protocol::RunnerEvent heartbeat(const SessionConfig& config) {
  return runner::protocol::RunnerEvent{
      runner::protocol::RunnerHeartbeat{.runner_id = config.runner_id(), .at = runner::state::iso8601_now()}};
}

}  // namespace runner::control
