#pragma once
// The caller branch of WebSocket mode: checks the backend URL, builds the worker pool in the launch
// directory and then supervises four branches for the life of the process: the era loop that keeps
// a socket to the backend (with reconnect backoff), the local host server, the shared permission
// settlements and the loopback MCP listener. It returns only with the error that ends the process.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "bridge/local/hub.hpp"
#include "bridge/local/routing.hpp"
#include "bridge/backend/supervisor_durations.hpp"
#include "bridge/agent/child.hpp"
#include "bridge/pool/workers.hpp"

namespace bridge::backend {

inline constexpr std::string_view kLinkTarget = "vrell_acp::transport::outbound_ws";

// The launch directory of the agent children: the canonical path and its header value.
struct LaunchDirectory {
  std::string path;
  std::string header_value;
};

// The waits between era passes: doubling up to a cap, back to the start after a long pass.
class ReconnectBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  ReconnectBackoff(const LinkDurations& durations, Clock::time_point start)
      : durations_(durations), backoff_(durations.backoff_initial), reference_(start) {}

  // A pass (its wait included) ended at `now` without error: the wait before the next pass.
  Millis after_pass(Clock::time_point now);

 private:
  LinkDurations durations_;
  Millis backoff_;
  Clock::time_point reference_;
};

// `cwd` when given, else the process's current directory; canonical, a directory, UTF-8.
base::Result<LaunchDirectory> resolve_launch_directory(const std::optional<std::string>& cwd);

// Runs the link until a fatal end; the result is that error.
boost::asio::awaitable<base::Error> run_with_local(std::string url, agent::AgentCommand command,
                                                   std::optional<agent::AcpFrameObserver> observer,
                                                   std::optional<local::LocalHost> host, bool trusted);

// run_with_local with the link's durations given.
boost::asio::awaitable<base::Error> run_host(std::string url, agent::AgentCommand command,
                                             std::optional<agent::AcpFrameObserver> observer,
                                             std::optional<local::LocalHost> host, bool trusted,
                                             LinkDurations durations);

// Writes the shared broker's permission settlements to the workers that asked. Never ends without
// local routing; otherwise ends only with an error ("shared permission settlements closed", or the
// parse error of a settlement that is not JSON).
boost::asio::awaitable<base::Error> shared_settlements(std::shared_ptr<pool::Workers> pool,
                                                       std::shared_ptr<local::LocalRouting> local);

}  // namespace bridge::backend
