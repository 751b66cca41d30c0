#pragma once
// One control connection: the session configuration every attempt reads, the handle through
// which the runner sends on the live connection, and the close-code rule.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/async/channel.hpp"
#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "runner/lifecycle/log.hpp"
#include "runner/protocol/events.hpp"

namespace runner::control {

inline constexpr std::size_t kOutgoingSlots = 128;

struct SessionConfig {
  std::string control_url;  // carries the credential as its `token` query parameter
  runner::protocol::RunnerRegister register_record;
  std::filesystem::path state_dir;
  bool docker_available = false;  // the Docker executor passed its start-up check
  bool process_enabled = true;
  bool docker_enabled = true;
  bool exit_on_stdin_eof = false;
  bool stop_assignments_on_shutdown = false;

  const std::string& runner_id() const { return register_record.runner_id; }
};

// Why the runner closed a live connection itself; the control loop records it before the
// "disconnected" record, so no reconnect goes unexplained.
enum class CloseCause : std::uint8_t {
  None,           // the loop ended the connection (operator stop, end of session)
  InventoryBusy,  // an inventory request arrived while the last one was still being collected
  CommandRefused, // a command that could neither be dispatched nor answered
  OutgoingFull,   // the outgoing queue could not take an event
  WriteFailed,    // the writer could not put a frame on the socket
  OwnerFailed,    // an agent owner's work failed, or it retired with commands still queued
};

// The lifecycle event that names a cause; nothing for None.
std::optional<runner::lifecycle::Event> cause_event(CloseCause cause);

// The live connection as the rest of the runner sees it. Copies share one outgoing queue, one
// closed flag and the first close cause; send never waits.
class Connection {
 public:
  Connection(base::async::mpsc::Sender<runner::protocol::RunnerEvent> events,
             std::shared_ptr<base::async::watch::Sender<bool>> closed, std::uint64_t id)
      : events_(std::move(events)),
        closed_(std::move(closed)),
        cause_(std::make_shared<std::atomic<CloseCause>>(CloseCause::None)),
        id_(id) {}

  // Drops the event when the connection is closed; a full queue (or a gone writer) drops it and
  // closes the connection, so the runner reconnects rather than waits.
  void send(runner::protocol::RunnerEvent event) const;
  // The first cause given sticks.
  void mark_closed(CloseCause cause = CloseCause::None) const;
  bool is_closed() const;
  CloseCause close_cause() const { return cause_->load(); }
  std::uint64_t id() const { return id_; }

 private:
  // try_send changes the shared queue, not the handle.
  mutable base::async::mpsc::Sender<runner::protocol::RunnerEvent> events_;
  std::shared_ptr<base::async::watch::Sender<bool>> closed_;
  std::shared_ptr<std::atomic<CloseCause>> cause_;
  std::uint64_t id_ = 0;
};

// Marks the connection closed when it goes.
class Disconnect {
 public:
  explicit Disconnect(Connection connection) : connection_(std::move(connection)) {}
  Disconnect(const Disconnect&) = delete;
  Disconnect& operator=(const Disconnect&) = delete;
  ~Disconnect() { connection_.mark_closed(); }

 private:
  Connection connection_;
};

// The current connection, or nothing between connections; read by the owner tasks.
using ConnectionWatch = base::async::watch::Sender<std::optional<Connection>>;

// 4401 and 4403 refuse with "runner control authentication rejected (close {}); not reconnecting",
// 4410 with "runner gone-close (code {}): runner row deleted; not reconnecting" (each after a
// "disconnected" record); any other code, 1005 included, is returned and allows a reconnect.
std::expected<std::uint16_t, base::Error> close_outcome(std::optional<std::uint16_t> close_code,
                                                        const runner::lifecycle::LifecycleLog& log,
                                                        std::uint32_t attempt);

// runner_heartbeat with the configured runner id and the current UTC time.
runner::protocol::RunnerEvent heartbeat(const SessionConfig& config);

}  // namespace runner::control
