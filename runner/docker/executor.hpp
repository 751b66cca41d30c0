#pragma once
// The Docker executor: the value every Docker operation of the runner goes through. It holds the
// daemon client and the runner id under which it names, labels and recognises its containers, and
// keeps no state about containers: everything it knows it asks the daemon.
//
// Owner dispatch: a Docker assignment is launched with create, then (after the "docker:{id}" start
// identity is persisted) start and status; supervision and adoption use owned_state; stop and
// deletion use stop_owned. Member coroutines read the executor across suspension points, so the
// caller keeps its copy alive until the call finishes (copies are cheap).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "runner/docker/client.hpp"
#include "runner/docker/endpoint.hpp"
#include "runner/persistence/record.hpp"
#include "runner/protocol/commands.hpp"

namespace runner::docker {

inline constexpr std::string_view kAvailabilityProbeId = "availability-probe";
inline constexpr std::string_view kIdentityPrefix = "docker:";

// Limits of the Docker operations; tests shrink them.
struct DockerDurations {
  std::chrono::milliseconds request{std::chrono::seconds(120)};  // every daemon request
  std::chrono::milliseconds probe{std::chrono::seconds(3)};      // the availability probe's ping
  std::chrono::milliseconds observe{std::chrono::seconds(3)};    // the inspection behind adoption
};

class DockerExecutor {
 public:
  // Finds the daemon (no request is sent) and keeps a copy of the runner id.
  static base::Result<DockerExecutor> connect(std::string runner_id, const std::optional<std::string>& socket,
                                              const DiscoveryEnv& env = DiscoveryEnv::from_process(),
                                              DockerDurations durations = {});

  const std::string& runner_id() const { return runner_id_; }
  const Endpoint& endpoint() const { return client_.endpoint(); }
  const DockerDurations& durations() const { return durations_; }

  // GET /_ping, then GET /info, which must report Linux containers.
  boost::asio::awaitable<base::Result<void>> ping() const;

  // Probes the daemon, checks the launch, makes sure the image is there and creates the container
  // (not started); the new container's id.
  boost::asio::awaitable<base::Result<std::string>> create(runner::protocol::AssignmentStart start,
                                                           std::filesystem::path state_path) const;
  // Pulls the image when the daemon lacks it; registry credentials only for their own registry.
  boost::asio::awaitable<base::Result<void>> ensure_image(std::string image,
                                                          runner::protocol::LaunchConfig config) const;
  boost::asio::awaitable<base::Result<void>> start(std::string id) const;

  // Whether the container runs; a container the daemon does not know is not running.
  boost::asio::awaitable<base::Result<bool>> status(std::string id) const;
  // The recorded container's State when it exists and provably belongs to this runner and agent;
  // nothing when it is gone.
  boost::asio::awaitable<base::Result<std::optional<base::json::Value>>> owned_state(
      runner::persistence::AssignmentRecord record) const;
  // Stops the container when it runs, then removes it (a container already gone counts as removed).
  boost::asio::awaitable<base::Result<void>> stop(std::string id) const;
  // stop() for the recorded container, only after its ownership is proven.
  boost::asio::awaitable<base::Result<void>> stop_owned(runner::persistence::AssignmentRecord record) const;

 private:
  DockerExecutor(Client client, std::string runner_id, DockerDurations durations)
      : client_(std::move(client)), runner_id_(std::move(runner_id)), durations_(durations) {}

  Client client_;
  std::string runner_id_;
  DockerDurations durations_;
};

// Blocking: connects under the probe's runner id and pings within durations.probe on a runtime of
// its own. Errors and expiry answer false.
bool docker_available(const std::optional<std::string>& socket, const DiscoveryEnv& env = DiscoveryEnv::from_process(),
                      DockerDurations durations = {});

// docker_available on a thread of its own, joined before returning; a thread that fails is false.
bool probe_docker_on_thread(const std::optional<std::string>& socket,
                            const DiscoveryEnv& env = DiscoveryEnv::from_process(), DockerDurations durations = {});

}  // namespace runner::docker
