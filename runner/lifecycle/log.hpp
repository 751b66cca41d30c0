#pragma once
// The runner's lifecycle log: one compact JSON object per line, appended to a private rotated file
// and mirrored line by line on standard error. Records are serialised on the caller's thread and
// handed to a writer thread through a 32-slot queue without waiting; what does not fit is dropped
// and counted, so logging never slows the runner.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "runner/protocol/commands.hpp"
#include "runner/protocol/events.hpp"
#include "runner/protocol/values.hpp"

namespace runner::lifecycle {

inline constexpr std::size_t kQueueSlots = 32;
inline constexpr std::string_view kLogFileName = "lifecycle.log";

enum class Event {
  ConnectAttempt,
  Registered,
  ConnectFailedTransport,
  ConnectFailedTimeout,
  ConnectFailedProtocol,
  Disconnected,
  ReconnectWait,
  OperatorStop,
  StdinEof,
  TeardownComplete,
  TeardownFailed,
  TeardownTimeout,
  DockerUnavailable,
  DockerSetupFailed,
  // Why the runner closed a connection itself; each comes right before its "disconnected".
  InventoryBusy,
  CommandRefused,
  OutgoingQueueFull,
  FrameWriteFailed,
  OwnerFailed,
};

std::string_view wire_name(Event event);

namespace detail {
struct Shared;
}

struct LogOptions {
  std::filesystem::path path;  // the file; an empty path opens nothing
  bool debug = false;
  int mirror_fd = 2;  // where the mirror writes (standard error)
  // Test hook: the writer thread waits for this before it takes its first message.
  std::optional<std::shared_future<void>> writer_gate;
  std::chrono::milliseconds flush_limit{250};
};

class LifecycleLog {
 public:
  // The file is VRELL_RUNNER_LIFECYCLE_LOG when set (taken as it is), else state_dir/lifecycle.log;
  // debug is on when VRELL_RUNNER_DEBUG is exactly "1"; `flush_limit` bounds the final flush (the
  // runner's Durations).
  static LifecycleLog create(std::string_view runner_id, const std::filesystem::path& state_dir,
                             std::chrono::milliseconds flush_limit);
  static LifecycleLog with_options(std::string_view runner_id, LogOptions options);
  // A log with no writer: every record is counted as dropped.
  static LifecycleLog disabled(std::string_view runner_id);

  // A lifecycle event; written only when the log has a runner id.
  void emit(Event event, std::uint32_t attempt, std::uint64_t backoff_ms,
            std::optional<std::uint16_t> close_code) const;
  // An "assignment_state" record; written only when the log has a runner id.
  void projection(const runner::protocol::AssignmentProjection& p) const;
  // A "control_frame" summary; written only in debug mode.
  void control_frame(std::string_view direction, std::string_view kind, std::optional<std::string_view> command_id,
                     std::uint64_t connection, std::uint64_t bytes) const;
  void spawn(const runner::protocol::AssignmentStart& start, std::uint32_t pid,
             std::optional<std::string> executable_sha256) const;
  void capture(std::string_view agent_id, std::string_view assignment_id, std::optional<std::uint32_t> launch_epoch,
               const runner::protocol::LogCaptureHealth& out, const runner::protocol::LogCaptureHealth& err) const;

  // Waits until what was queued before it is written, or the flush limit has passed.
  boost::asio::awaitable<void> flush() const;

  std::uint64_t dropped() const;
  // Lines missing from standard error because its queue was full; the mirror reports the count
  // in a "stderr_lines_dropped" line right before the next line it writes.
  std::uint64_t mirror_dropped() const;
  const std::optional<std::string>& runner_id() const { return runner_id_; }
  bool debug() const { return debug_; }
  std::chrono::milliseconds flush_limit() const { return flush_limit_; }

 private:
  LifecycleLog(std::shared_ptr<detail::Shared> shared, std::optional<std::string> runner_id, bool debug,
               std::chrono::milliseconds flush_limit)
      : shared_(std::move(shared)), runner_id_(std::move(runner_id)), debug_(debug), flush_limit_(flush_limit) {}
  void offer(std::string line) const;

  std::shared_ptr<detail::Shared> shared_;
  std::optional<std::string> runner_id_;
  bool debug_ = false;
  std::chrono::milliseconds flush_limit_{250};
};

// The canonical lower-case hyphenated form of a UUID text, or nothing.
std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace runner::lifecycle
