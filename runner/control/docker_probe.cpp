/*
 * Checks in steps whether a Docker daemon that runs Linux containers answers on a local unix
 * socket. docker_socket_path picks the path, check_docker tests the file and then asks the daemon,
 * and probe_docker_blocking wraps that coroutine for callers outside an event loop. SetupFailed
 * means that no usable socket was found and nothing was sent; Unavailable means that a request or
 * its answer fell short.
 */
#include "runner/control/docker_probe.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/stat.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/json/json.hpp"
#include "base/net/http_client.hpp"

namespace runner::control {

std::optional<std::string> docker_socket_path(const std::optional<std::string>& option) {
  constexpr std::string_view kUnix = "unix://";
  if (option) {
    std::string_view path = *option;
    if (path.starts_with(kUnix)) path.remove_prefix(kUnix.size());
    return std::string(path);
  }
  if (const char* host = std::getenv("DOCKER_HOST"); host && *host) {
    std::string_view value = host;
    // Falling back to the default socket here would check a different daemon from the one the
    // environment names.
    if (!value.starts_with(kUnix)) return std::nullopt;
    return std::string(value.substr(kUnix.size()));
  }
  return std::string("/var/run/docker.sock");
}

boost::asio::awaitable<DockerStatus> check_docker(std::optional<std::string> socket, std::chrono::milliseconds limit) {
  auto path = docker_socket_path(socket);
  struct stat st {};
  if (!path || ::stat(path->c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) co_return DockerStatus::SetupFailed;
  base::net::HttpOptions options;
  // The options go to both requests, so the limit applies to each one and not to the pair.
  options.timeout = limit;
  options.unix_path = *path;
  options.proxy_from_environment = false;
  options.body_limit = 1 << 20;
  auto ping = base::net::fetch(base::net::HttpRequest{.method = "GET", .url = "http://localhost/_ping", .headers = {}, .body = {}},
                               options);
  auto pinged = co_await std::move(ping);
  if (!pinged || pinged->status != 200) co_return DockerStatus::Unavailable;
  auto info = base::net::fetch(base::net::HttpRequest{.method = "GET", .url = "http://localhost/info", .headers = {}, .body = {}},
                               options);
  auto got = co_await std::move(info);
  if (!got || got->status != 200) co_return DockerStatus::Unavailable;
  auto value = base::json::parse(got->body);
  if (!value) co_return DockerStatus::Unavailable;
  const auto* os = value->find("OSType");
  if (!os || !os->is_string() || os->as_string() != "linux") co_return DockerStatus::Unavailable;
  co_return DockerStatus::Ready;
}

bool probe_docker_blocking(const std::optional<std::string>& socket, std::chrono::milliseconds limit) {
  boost::asio::io_context context;
  std::promise<DockerStatus> done;
  auto result = done.get_future();
  boost::asio::co_spawn(context, check_docker(socket, limit), [&done](std::exception_ptr e, DockerStatus status) {
    // An escaped exception counts as Unavailable. The promise is set on both paths, and run
    // returns after the coroutine has ended, so get does not block.
    if (e) done.set_value(DockerStatus::Unavailable);
    else done.set_value(status);
  });
  context.run();
  return result.get() == DockerStatus::Ready;
}

}  // namespace runner::control
