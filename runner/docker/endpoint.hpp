#pragma once
// Where the Docker daemon listens: an explicit socket, DOCKER_HOST, the Docker client's current
// context, or one of the well-known sockets. Reads small files and tests for files; sends nothing.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error/error.hpp"

namespace runner::docker {

inline constexpr std::string_view kSystemSocket = "/var/run/docker.sock";

struct Endpoint {
  enum class Kind { Unix, Http };
  Kind kind = Kind::Unix;
  std::string unix_path;  // Unix
  std::string host;       // Http: host name or IP literal (IPv6 without brackets)
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// What discovery reads from the process; tests give their own. A variable counts only when it is
// set, valid UTF-8 and not empty (from_process already drops the others).
struct DiscoveryEnv {
  std::optional<std::string> docker_host;
  std::optional<std::string> docker_context;
  std::optional<std::string> docker_config;
  std::optional<std::filesystem::path> home;
  std::filesystem::path system_socket{kSystemSocket};

  static DiscoveryEnv from_process();
};

// The configuration directory of the Docker client: DOCKER_CONFIG, else .docker in the home
// directory, else none.
std::optional<std::filesystem::path> docker_config_dir(const DiscoveryEnv& env);

// The context named by DOCKER_CONTEXT or config.json's currentContext; unreadable files are none.
std::optional<std::string> current_context(const DiscoveryEnv& env);

// The unix socket of a named context other than "default", when its meta.json names one that exists.
std::optional<std::filesystem::path> context_socket(const DiscoveryEnv& env, const std::string& context);

// A unix-socket endpoint for this path ("unix://" already removed); fails when no file is there.
base::Result<Endpoint> unix_endpoint(const std::string& path);

// A DOCKER_HOST value: unix://path, tcp://host:port or http://host:port; anything else is refused.
base::Result<Endpoint> parse_docker_host(const std::string& value);

// The whole search with the error texts the runner reports.
base::Result<Endpoint> discover_endpoint(const std::optional<std::string>& explicit_socket, const DiscoveryEnv& env);

}  // namespace runner::docker
