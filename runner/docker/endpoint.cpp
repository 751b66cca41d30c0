#include "runner/docker/endpoint.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"

namespace runner::docker {
namespace {

constexpr std::string_view kUnixScheme = "unix://";
constexpr std::string_view kDaemonContext = "connect docker daemon (DOCKER_HOST/default socket)";
// Client configuration files are small; anything larger is not one.
constexpr std::size_t kConfigFileLimit = 1 << 20;

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return std::nullopt;
  std::string value(raw);
  if (!base::text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// Follows symbolic links: a dangling link is not a file.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

std::optional<base::json::Value> read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  text.resize(kConfigFileLimit + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  const auto got = static_cast<std::size_t>(in.gcount());
  if (got > kConfigFileLimit) return std::nullopt;
  text.resize(got);
  auto value = base::json::parse(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string lossy(const std::filesystem::path& path) { return base::text::from_utf8_lossy(path.native()); }

}  // namespace

DiscoveryEnv DiscoveryEnv::from_process() {
  DiscoveryEnv env;
  env.docker_host = env_text("DOCKER_HOST");
  env.docker_context = env_text("DOCKER_CONTEXT");
  env.docker_config = env_text("DOCKER_CONFIG");
  env.home = home_dir();
  return env;
}

std::optional<std::filesystem::path> docker_config_dir(const DiscoveryEnv& env) {
  if (env.docker_config && !env.docker_config->empty()) return std::filesystem::path(*env.docker_config);
  if (env.home) return *env.home / ".docker";
  return std::nullopt;
}

std::optional<std::string> current_context(const DiscoveryEnv& env) {
  if (env.docker_context && !env.docker_context->empty()) return env.docker_context;
  auto dir = docker_config_dir(env);
  if (!dir) return std::nullopt;
  auto config = read_json(*dir / "config.json");
  if (!config) return std::nullopt;
  const auto* name = config->find("currentContext");
  if (name == nullptr || !name->is_string() || name->as_string().empty()) return std::nullopt;
  return name->as_string();
}

std::optional<std::filesystem::path> context_socket(const DiscoveryEnv& env, const std::string& context) {
  if (context == "default") return std::nullopt;
  auto dir = docker_config_dir(env);
  if (!dir) return std::nullopt;
  const std::string digest = base::encode::hex_encode(base::encode::sha256(context));
  auto meta = read_json(*dir / "contexts" / "meta" / digest / "meta.json");
  if (!meta) return std::nullopt;
  const base::json::Value* host = meta->find("Endpoints");
  if (host != nullptr) host = host->find("docker");
  if (host != nullptr) host = host->find("Host");
  if (host == nullptr || !host->is_string()) return std::nullopt;
  std::string_view text = host->as_string();
  if (!text.starts_with(kUnixScheme)) return std::nullopt;
  text.remove_prefix(kUnixScheme.size());
  if (text.empty()) return std::nullopt;
  std::filesystem::path socket{std::string(text)};
  if (!file_exists(socket)) return std::nullopt;
  return socket;
}

base::Result<Endpoint> unix_endpoint(const std::string& path) {
  if (path.empty()) return base::fail("empty socket path");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return base::fail(fmt::format("socket file {} does not exist", path),
                      base::Error::from_code(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
  }
  return Endpoint{Endpoint::Kind::Unix, path, {}, 0};
}

base::Result<Endpoint> parse_docker_host(const std::string& value) {
  std::string_view text = value;
  if (text.starts_with(kUnixScheme)) return unix_endpoint(std::string(text.substr(kUnixScheme.size())));
  std::string_view rest;
  if (text.starts_with("tcp://")) {
    rest = text.substr(6);
  } else if (text.starts_with("http://")) {
    rest = text.substr(7);
  } else {
    return base::fail(fmt::format("unsupported DOCKER_HOST endpoint {}", value));
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  std::string_view host = rest;
  std::string_view port_text;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return base::fail(fmt::format("invalid DOCKER_HOST address {}", value));
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return base::fail(fmt::format("invalid DOCKER_HOST address {}", value));
      port_text = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port_text = rest.substr(colon + 1);
  }
  if (host.empty()) return base::fail(fmt::format("invalid DOCKER_HOST address {}", value));
  std::uint16_t port = 2375;  // the daemon's plain-HTTP port
  if (!port_text.empty()) {
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0) {
      return base::fail(fmt::format("invalid DOCKER_HOST port in {}", value));
    }
  }
  return Endpoint{Endpoint::Kind::Http, {}, std::string(host), port};
}

base::Result<Endpoint> discover_endpoint(const std::optional<std::string>& explicit_socket, const DiscoveryEnv& env) {
  if (explicit_socket) {
    std::string_view path = *explicit_socket;
    if (path.starts_with(kUnixScheme)) path.remove_prefix(kUnixScheme.size());
    auto endpoint = unix_endpoint(std::string(path));
    if (!endpoint) return base::fail(fmt::format("connect docker socket {}", path), std::move(endpoint.error()));
    return endpoint;
  }
  if (env.docker_host && !env.docker_host->empty()) {
    auto endpoint = parse_docker_host(*env.docker_host);
    if (!endpoint) return base::fail(std::string(kDaemonContext), std::move(endpoint.error()));
    return endpoint;
  }
  std::optional<std::filesystem::path> socket;
  if (auto context = current_context(env)) socket = context_socket(env, *context);
  if (!socket) {
    std::vector<std::filesystem::path> candidates{env.system_socket};
    if (env.home) {
      candidates.push_back(*env.home / ".docker" / "run" / "docker.sock");
      candidates.push_back(*env.home / ".colima" / "default" / "docker.sock");
    }
    for (const auto& candidate : candidates) {
      if (file_exists(candidate)) {
        socket = candidate;
        break;
      }
    }
  }
  if (!socket) {
    // The client's default endpoint; order 4 already found nothing there, so this fails.
    auto endpoint = unix_endpoint(env.system_socket.native());
    if (!endpoint) return base::fail(std::string(kDaemonContext), std::move(endpoint.error()));
    return endpoint;
  }
  const std::string text = lossy(*socket);
  auto endpoint = unix_endpoint(text);
  if (!endpoint) return base::fail(fmt::format("connect docker socket {}", text), std::move(endpoint.error()));
  return endpoint;
}

}  // namespace runner::docker
