#pragma once
// A minimal check of the Docker daemon (GET /_ping, then /info must report Linux containers) over
// its unix socket, standing in for the Docker executor's connect-and-ping until it exists.

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "runner/control/serve.hpp"

namespace runner::control {

// The socket path: the option (a "unix://" prefix removed), else DOCKER_HOST when it names a unix
// socket, else /var/run/docker.sock. Nothing for a non-unix DOCKER_HOST.
std::optional<std::string> docker_socket_path(const std::optional<std::string>& option);

boost::asio::awaitable<DockerStatus> check_docker(std::optional<std::string> socket, std::chrono::milliseconds limit);

// The same check run to completion on the calling thread (for executor detection).
bool probe_docker_blocking(const std::optional<std::string>& socket, std::chrono::milliseconds limit);

}  // namespace runner::control
