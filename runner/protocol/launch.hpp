#pragma once
// How one agent runtime is launched, as the start command carries it, with the protocol-level
// checks and the Docker volume parser.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "runner/protocol/fields.hpp"
#include "runner/protocol/values.hpp"

namespace runner::protocol {

inline constexpr std::size_t kMaxDockerVolumes = 64;
inline constexpr std::size_t kMaxRegistryUsernameBytes = 4096;
inline constexpr std::size_t kMaxRegistryPasswordBytes = 65536;

struct RegistryAuth {
  std::string username;
  std::string password;
  friend bool operator==(const RegistryAuth&, const RegistryAuth&) = default;
};

struct DockerOptions {
  std::vector<std::string> volumes;
  friend bool operator==(const DockerOptions&, const DockerOptions&) = default;
};

struct VolumeMount {
  std::string source_path;
  std::string target_path;
  bool read_only = false;
  friend bool operator==(const VolumeMount&, const VolumeMount&) = default;
};

struct LaunchConfig {
  Executor executor = Executor::Process;
  std::vector<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> workdir;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secrets;
  std::optional<DockerOptions> docker;
  std::optional<std::string> registry_url;
  std::optional<RegistryAuth> registry_auth;

  // Reads the object held by a start command's `launch_config`; unlisted members are ignored.
  static fields::Read<LaunchConfig> read(const Node& node);

  // Members in declared order; absent optional members are left out, env and secrets sorted.
  base::json::Value to_value() const;

  // The protocol-level checks, first failure wins; the error's message is the bare rule text.
  base::Result<void> validate() const;

  friend bool operator==(const LaunchConfig&, const LaunchConfig&) = default;
};

// "source:target" or "source:target:ro", both absolute; the paths are kept as given.
base::Result<VolumeMount> parse_docker_volume(std::string_view volume);

}  // namespace runner::protocol
