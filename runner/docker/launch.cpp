#include "runner/docker/launch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "base/text/text.hpp"
#include "sdk/types/wording.hpp"

namespace runner::docker {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

std::string sanitise(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte: its code point already counted
    out += name_char(c) ? c : '-';
  }
  return out;
}

// The names of an absolute path with "." and ".." resolved and repeated separators folded, as the
// container sees it: "/x/../s" is "/s", and ".." at the root stays at the root. Comparing these
// keeps a target spelled with ".." from walking around the shadowing checks.
std::vector<std::string_view> normal_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(start, slash - start);
    if (piece == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!piece.empty() && piece != ".") {
      out.push_back(piece);
    }
    start = slash + 1;
  }
  return out;
}

// Whether `path` is `base` or lies below it, whole component by component.
bool within(const std::vector<std::string_view>& path, const std::vector<std::string_view>& base) {
  return base.size() <= path.size() && std::equal(base.begin(), base.end(), path.begin());
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

base::json::Array string_array(const std::vector<std::string>& items) {
  base::json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

std::string container_name(std::string_view runner_id, std::string_view agent_id, std::uint32_t launch_epoch) {
  return fmt::format("vrell-runner-{}-{}-{}", sanitise(runner_id), sanitise(agent_id), launch_epoch);
}

std::map<std::string, std::string> container_labels(std::string_view runner_id, std::string_view agent_id,
                                                    std::uint32_t launch_epoch) {
  return {{std::string(kRunnerIdLabel), std::string(runner_id)},
          {std::string(kAgentIdLabel), std::string(agent_id)},
          {std::string(kLaunchEpochLabel), std::to_string(launch_epoch)}};
}

base::Result<Mounts> docker_mounts(const runner::protocol::LaunchConfig& config, const std::filesystem::path& state_path) {
  if (!config.workdir) return base::fail("docker executor requires the retained assignment workspace");
  const std::string& workspace = *config.workdir;
  Mounts mounts;
  mounts.binds.push_back(workspace + ":" + workspace);
  if (!base::text::is_valid_utf8(state_path.native())) return base::fail("assignment state path must be UTF-8");
  const std::string& state = state_path.native();
  if (state != workspace) mounts.binds.push_back(state + ":" + state);
  const auto state_parts = normal_components(state);
  const auto workspace_parts = normal_components(workspace);
  if (config.docker) {
    for (const auto& volume : config.docker->volumes) {
      auto mount = runner::protocol::parse_docker_volume(volume);
      if (!mount) return std::unexpected(std::move(mount.error()));
      const auto target = normal_components(mount->target_path);
      if (within(state_parts, target) || within(target, state_parts)) {
        return base::fail("docker volume target shadows assignment configuration");
      }
      if (within(workspace_parts, target)) {
        return base::fail("docker volume target shadows the assignment workspace: " + sdk::types::debug_quote(volume));
      }
      if (!is_directory(mount->source_path)) {
        return base::fail("docker volume source must be an existing directory: " + sdk::types::debug_quote(volume));
      }
      mounts.binds.push_back(mount->source_path + ":" + mount->target_path + (mount->read_only ? ":ro" : ""));
    }
  }
  mounts.working_dir = workspace;
  return mounts;
}

namespace {

std::string registry_name(std::string_view host) {
  std::string out = base::text::to_lower_ascii(host);
  return out == "index.docker.io" ? std::string("docker.io") : out;
}

}  // namespace

std::string image_registry(std::string_view image) {
  const std::size_t slash = image.find('/');
  if (slash == std::string_view::npos) return "docker.io";
  const std::string_view first = image.substr(0, slash);
  const bool names_host = first.find_first_of(".:") != std::string_view::npos || first == "localhost" ||
                          std::any_of(first.begin(), first.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  return names_host ? registry_name(first) : std::string("docker.io");
}

std::string registry_host(std::string_view registry_url) {
  std::string_view rest = base::text::trim(registry_url);
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  return registry_name(rest);
}

base::Result<void> check_registry_auth(const std::string& image, const runner::protocol::LaunchConfig& config) {
  if (!config.registry_auth) return {};
  const std::string named = image_registry(image);
  const std::string own = config.registry_url ? registry_host(*config.registry_url) : std::string();
  if (!own.empty() && named == own) return {};
  return base::fail(fmt::format("registry_auth is for registry {} but image {} names registry {}; credentials not sent",
                                sdk::types::debug_quote(own), sdk::types::debug_quote(image),
                                sdk::types::debug_quote(named)));
}

std::optional<std::string> registry_auth_header(const runner::protocol::LaunchConfig& config) {
  if (!config.registry_auth) return std::nullopt;
  base::json::Object auth;
  auth.set("username", std::string(base::text::trim(config.registry_auth->username)));
  auth.set("password", config.registry_auth->password);
  if (config.registry_url) auth.set("serveraddress", *config.registry_url);
  std::string text = base::json::write_compact(base::json::Value(std::move(auth)));
  std::string header = base::encode::base64url_encode(base::encode::as_bytes(text), true);
  base::encode::secure_wipe(text);
  return header;
}

base::json::Value create_body(const std::string& image, const std::vector<std::string>& cmd,
                              const std::map<std::string, std::string>& env, const Mounts& mounts,
                              const std::map<std::string, std::string>& labels) {
  base::json::Object body;
  body.set("Image", image);
  if (!cmd.empty()) body.set("Cmd", string_array(cmd));
  base::json::Array env_list;
  for (const auto& [name, value] : env) env_list.emplace_back(name + "=" + value);
  body.set("Env", std::move(env_list));
  body.set("WorkingDir", mounts.working_dir);
  base::json::Object label_object;
  for (const auto& [name, value] : labels) label_object.set(name, value);
  body.set("Labels", std::move(label_object));
  base::json::Object host;
  host.set("Binds", string_array(mounts.binds));
  host.set("RestartPolicy", base::json::Object{{"Name", "no"}});
  body.set("HostConfig", std::move(host));
  return body;
}

}  // namespace runner::docker
