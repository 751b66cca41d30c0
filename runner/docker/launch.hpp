#pragma once
// The pure half of a container launch: its name, its ownership labels, its binds and working
// directory, the registry credentials header and the create request's body.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "runner/protocol/launch.hpp"

namespace runner::docker {

inline constexpr std::string_view kRunnerIdLabel = "vrell.runner.id";
inline constexpr std::string_view kAgentIdLabel = "vrell.runner.agent_id";
inline constexpr std::string_view kLaunchEpochLabel = "vrell.runner.launch_epoch";

// "vrell-runner-{runner}-{agent}-{epoch}"; each code point outside [A-Za-z0-9._-] becomes one '-'.
std::string container_name(std::string_view runner_id, std::string_view agent_id, std::uint32_t launch_epoch);

std::map<std::string, std::string> container_labels(std::string_view runner_id, std::string_view agent_id,
                                                    std::uint32_t launch_epoch);

struct Mounts {
  std::vector<std::string> binds;
  std::string working_dir;
  friend bool operator==(const Mounts&, const Mounts&) = default;
};

// The workspace at its own path, the agent's state directory at its own path when it differs, then
// the requested volumes, none of which may cover the state directory or the workspace.
base::Result<Mounts> docker_mounts(const runner::protocol::LaunchConfig& config, const std::filesystem::path& state_path);

// The registry an image reference names, as the engine reads it: a first path component with '.'
// or ':', "localhost", or an upper-case letter names it; any other reference is Docker Hub's
// ("docker.io"). Lower case, with Hub's legacy name "index.docker.io" folded into "docker.io".
std::string image_registry(std::string_view image);

// The host (with its port) of registry_url, scheme and path dropped, in the form of image_registry;
// empty when it names none.
std::string registry_host(std::string_view registry_url);

// Credentials go only to the registry they belong to: with registry_auth, the image must name
// registry_url's host, else the engine would offer them to whatever registry the image names.
base::Result<void> check_registry_auth(const std::string& image, const runner::protocol::LaunchConfig& config);

// The X-Registry-Auth value (base64url of the credentials object), or none without credentials.
std::optional<std::string> registry_auth_header(const runner::protocol::LaunchConfig& config);

// The body of POST /containers/create.
base::json::Value create_body(const std::string& image, const std::vector<std::string>& cmd,
                              const std::map<std::string, std::string>& env, const Mounts& mounts,
                              const std::map<std::string, std::string>& labels);

}  // namespace runner::docker
