#include "runner/protocol/launch.hpp"

#include <array>

#include <fmt/format.h>

#include "base/text/text.hpp"
#include "sdk/types/wording.hpp"

namespace runner::protocol {

namespace {

using base::json::Kind;
namespace words = sdk::types;
template <class T>
using Read = fields::Read<T>;

constexpr std::array<std::string_view, 9> kLaunchMembers = {
    "executor", "command", "args", "workdir", "env", "secrets", "docker", "registry_url", "registry_auth"};
constexpr std::array<std::string_view, 2> kAuthMembers = {"username", "password"};
constexpr std::array<std::string_view, 1> kDockerMembers = {"volumes"};
constexpr std::array<std::string_view, 2> kExecutorNames = {"process", "docker"};

template <class T>
Read<T> not_a_struct(const Node& n, std::string_view record) {
  return std::unexpected(words::invalid_type(n.describe(), fmt::format("struct {}", record)));
}

Read<RegistryAuth> read_auth(const Node& n) {
  if (n.kind != Kind::Object) return not_a_struct<RegistryAuth>(n, "RegistryAuth");
  RegistryAuth auth;
  fields::Walk walk(kAuthMembers, true);
  auto r = walk.members(n.members, [&](std::size_t i, const Node& v) -> Read<void> {
    auto s = fields::string(v);
    if (!s) return std::unexpected(s.error());
    (i == 0 ? auth.username : auth.password) = std::move(*s);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (auto req = walk.require({0, 1}); !req) return std::unexpected(req.error());
  return auth;
}

Read<DockerOptions> read_docker(const Node& n) {
  if (n.kind != Kind::Object) return not_a_struct<DockerOptions>(n, "DockerOptions");
  DockerOptions docker;
  fields::Walk walk(kDockerMembers, true);
  auto r = walk.members(n.members, [&](std::size_t, const Node& v) -> Read<void> {
    auto list = fields::string_list(v);
    if (!list) return std::unexpected(list.error());
    docker.volumes = std::move(*list);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return docker;
}

template <class T, class F>
Read<void> assign(T& target, Read<F> value) {
  if (!value) return std::unexpected(value.error());
  target = std::move(*value);
  return {};
}

base::json::Value string_array(const std::vector<std::string>& list) {
  base::json::Array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

base::json::Value string_object(const std::map<std::string, std::string>& map) {
  base::json::Object o;
  for (const auto& [k, v] : map) o.set(k, v);
  return o;
}

}  // namespace

Read<LaunchConfig> LaunchConfig::read(const Node& node) {
  if (node.kind != Kind::Object) return not_a_struct<LaunchConfig>(node, "LaunchConfig");
  LaunchConfig c;
  fields::Walk walk(kLaunchMembers, false);
  auto r = walk.members(node.members, [&](std::size_t i, const Node& v) -> Read<void> {
    switch (i) {
      case 0: {
        auto e = fields::variant(v, kExecutorNames);
        if (!e) return std::unexpected(e.error());
        c.executor = static_cast<Executor>(*e);
        return {};
      }
      case 1: return assign(c.command, fields::string_list(v));
      case 2: return assign(c.args, fields::string_list(v));
      case 3:
        if (v.kind == Kind::Null) return {};
        return assign(c.workdir, fields::string(v));
      case 4: return assign(c.env, fields::string_map(v));
      case 5: return assign(c.secrets, fields::string_map(v));
      case 6:
        if (v.kind == Kind::Null) return {};
        return assign(c.docker, read_docker(v));
      case 7:
        if (v.kind == Kind::Null) return {};
        return assign(c.registry_url, fields::string(v));
      default:
        if (v.kind == Kind::Null) return {};
        return assign(c.registry_auth, read_auth(v));
    }
  });
  if (!r) return std::unexpected(r.error());
  if (auto req = walk.require({0, 1, 2, 4, 5}); !req) return std::unexpected(req.error());
  return c;
}

base::json::Value LaunchConfig::to_value() const {
  base::json::Object o;
  o.set("executor", protocol::to_value(executor));
  o.set("command", string_array(command));
  o.set("args", string_array(args));
  if (workdir) o.set("workdir", *workdir);
  o.set("env", string_object(env));
  o.set("secrets", string_object(secrets));
  if (docker) {
    base::json::Object d;
    d.set("volumes", string_array(docker->volumes));
    o.set("docker", std::move(d));
  }
  if (registry_url) o.set("registry_url", *registry_url);
  if (registry_auth) {
    base::json::Object a;
    a.set("username", registry_auth->username);
    a.set("password", registry_auth->password);
    o.set("registry_auth", std::move(a));
  }
  return o;
}

base::Result<void> LaunchConfig::validate() const {
  if (registry_auth) {
    if (executor != Executor::Docker || !registry_url || registry_url->empty()) {
      return base::fail("registry_auth requires docker executor and registry_url");
    }
    const auto& [username, password] = *registry_auth;
    if (base::text::trim(username).empty() || password.empty() || username.size() > kMaxRegistryUsernameBytes ||
        password.size() > kMaxRegistryPasswordBytes) {
      return base::fail("registry_auth requires non-empty bounded username and password");
    }
  }
  std::string overlap;
  for (const auto& [key, value] : env) {
    if (!secrets.contains(key)) continue;
    if (!overlap.empty()) overlap += ", ";
    overlap += key;
  }
  if (!overlap.empty()) return base::fail("env and secrets keys overlap: " + overlap);
  if (executor == Executor::Process && docker) return base::fail("docker launch options require the docker executor");
  if (docker) {
    if (docker->volumes.size() > kMaxDockerVolumes) {
      return base::fail(fmt::format("docker volumes accept at most {} entries", kMaxDockerVolumes));
    }
    for (const auto& volume : docker->volumes) {
      auto mount = parse_docker_volume(volume);
      if (!mount) return std::unexpected(mount.error());
    }
  }
  return {};
}

base::Result<VolumeMount> parse_docker_volume(std::string_view volume) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = volume.find(':', start);
    pieces.push_back(volume.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  const std::string quoted = words::debug_quote(volume);
  if (pieces.size() != 2 && pieces.size() != 3) {
    return base::fail("docker volume must be source:target[:ro]: " + quoted);
  }
  if (pieces.size() == 3 && pieces[2] != "ro") return base::fail("docker volume mode must be ro or omitted: " + quoted);
  if (pieces[0].empty() || pieces[1].empty() || volume.find('\0') != std::string_view::npos) {
    return base::fail("docker volume paths must be non-empty and NUL-free: " + quoted);
  }
  if (!pieces[0].starts_with('/')) return base::fail("docker volume source must be absolute: " + quoted);
  if (!pieces[1].starts_with('/')) return base::fail("docker volume target must be absolute: " + quoted);
  return VolumeMount{std::string(pieces[0]), std::string(pieces[1]), pieces.size() == 3};
}

}  // namespace runner::protocol
