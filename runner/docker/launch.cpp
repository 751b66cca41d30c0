#include "runner/docker/launch.hpp"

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

// Path components for a whole-component prefix test: a leading root, then the names; repeated
// separators and "." pieces say nothing.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view piece = path.substr(start, slash - start);
    if (!piece.empty() && piece != ".") out.push_back(piece);
    start = slash + 1;
  }
  return out;
}

bool within(std::string_view path, std::string_view base) {
  auto p = components(path);
  auto b = components(base);
  if (b.size() > p.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return false;
  }
  return true;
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
  if (config.docker) {
    for (const auto& volume : config.docker->volumes) {
      auto mount = runner::protocol::parse_docker_volume(volume);
      if (!mount) return std::unexpected(std::move(mount.error()));
      std::string_view bare = mount->target_path;
      while (bare.ends_with('/')) bare.remove_suffix(1);
      if (within(state, bare) || within(bare, state)) {
        return base::fail("docker volume target shadows assignment configuration");
      }
      if (bare == workspace || (std::string_view(workspace).starts_with(bare) && workspace.size() > bare.size() &&
                                workspace[bare.size()] == '/')) {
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
