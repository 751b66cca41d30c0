#pragma once
// The control loop: one connection attempt at a time under its time limit, the connected phase
// (frames, heartbeats, inventory, dispatch), the classification of every ended attempt or
// connection and the back-off between attempts.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/net/error.hpp"
#include "base/net/websocket.hpp"
#include "runner/control/assignments.hpp"
#include "runner/control/connection.hpp"
#include "runner/control/durations.hpp"
#include "runner/lifecycle/log.hpp"
#include "runner/proxy/proxy.hpp"

namespace runner::control {

inline constexpr std::string_view kCapabilities[] = {"captured_log_tail_v1", "file_chunks_v1"};

// How an attempt or a connection ended.
struct Outcome {
  enum class Kind { Clean, WebSocket, Timeout, Plain };
  Kind kind = Kind::Clean;
  std::optional<std::uint16_t> close_code;  // Clean: the close frame's code, if one came
  base::net::NetError net;                  // WebSocket
  base::Error error;                        // Plain

  static Outcome clean(std::optional<std::uint16_t> code = std::nullopt) { return {Kind::Clean, code, {}, {}}; }
  static Outcome websocket(base::net::NetError e) { return {Kind::WebSocket, std::nullopt, std::move(e), {}}; }
  static Outcome plain(base::Error e) { return {Kind::Plain, std::nullopt, {}, std::move(e)}; }
  static Outcome timeout() { return {Kind::Timeout, std::nullopt, {}, {}}; }
};

// An upgraded, registered control stream and its heartbeat period.
struct Established {
  std::shared_ptr<base::net::WsClient> stream;
  std::chrono::seconds heartbeat_period{1};
};

// The back-off between attempts: 250 ms doubling to 10 s, back to 250 ms after a long attempt.
class Backoff {
 public:
  explicit Backoff(const Durations& d) : d_(d), delay_(d.backoff_initial) {}
  // The wait before the next attempt, given how long ago the ended attempt began.
  Millis next(std::chrono::steady_clock::duration since_attempt_start);

 private:
  Durations d_;
  Millis delay_;
};

class RunnerSession {
 public:
  RunnerSession(SessionConfig config, runner::lifecycle::LifecycleLog log, std::shared_ptr<ConnectionWatch> connections,
                std::shared_ptr<Assignments> assignments, Durations durations)
      : config_(std::move(config)),
        log_(std::move(log)),
        connections_(std::move(connections)),
        assignments_(std::move(assignments)),
        durations_(durations) {}

  // Runs until an outcome forbids reconnecting and returns that error; never ends otherwise.
  // Must run on a strand: every task of a connection is started on the same one.
  boost::asio::awaitable<base::Error> serve();

  // Dial and registration exchange (no time limit of its own).
  boost::asio::awaitable<std::expected<Established, Outcome>> connect_once(std::uint32_t attempt);

 private:
  boost::asio::awaitable<Outcome> connected(Established established, std::uint32_t attempt);

  SessionConfig config_;
  runner::lifecycle::LifecycleLog log_;
  std::shared_ptr<ConnectionWatch> connections_;
  std::shared_ptr<Assignments> assignments_;
  Durations durations_;
};

// Waits (at most `wait` in all) for the owners' acknowledgements, then sends runner_inventory with
// every entry present.
boost::asio::awaitable<void> collect_inventory(std::vector<OwnerSnapshot> snapshots, Connection connection,
                                               std::string runner_id, Millis wait);

}  // namespace runner::control
