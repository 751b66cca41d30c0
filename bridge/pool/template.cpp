#include <unistd.h>

#include "base/text/text.hpp"
#include "bridge/pool/workers.hpp"

extern char** environ;

namespace bridge::pool::process {

base::Result<Template> Template::from_command(const base::process::Command& command) {
  auto utf8 = [](const std::string& s) { return base::text::is_valid_utf8(s); };
  bool ok = utf8(command.program);
  for (const auto& a : command.args) ok = ok && utf8(a);
  for (const auto& [k, v] : command.env) ok = ok && utf8(k) && utf8(v);
  if (command.cwd) ok = ok && utf8(*command.cwd);
  if (!ok) return base::fail("agent command and its arguments must be UTF-8");
  Template t;
  t.program = command.program;
  t.args = command.args;
  for (const auto& name : command.env_remove) ok = ok && utf8(name);
  if (!ok) return base::fail("agent command and its arguments must be UTF-8");
  // Removals first, then the values set, as the child's environment is built.
  for (const auto& name : command.env_remove) t.env.emplace_back(name, std::nullopt);
  for (const auto& [k, v] : command.env) t.env.emplace_back(k, v);
  t.cwd = command.cwd;
  return t;
}

base::process::Command Template::command(const std::optional<std::string>& session) const {
  // The child sees the bridge's environment with the template's changes applied in order, so a
  // removal is a real removal rather than an empty value.
  std::vector<std::pair<std::string, std::string>> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  auto apply = [&env](const std::string& name, const std::optional<std::string>& value) {
    std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
    if (value) env.emplace_back(name, *value);
  };
  for (const auto& [name, value] : this->env) apply(name, value);
  apply("VRELL_SESSION_ID", session);
  base::process::Command cmd(program);
  cmd.args = args;
  cmd.inherit_env = false;
  cmd.env = std::move(env);
  cmd.cwd = cwd;
  cmd.stdin_mode = base::process::Stdio::Pipe;
  cmd.stdout_mode = base::process::Stdio::Pipe;
  cmd.stderr_mode = base::process::Stdio::Inherit;
  // No worker outlives the bridge, however the bridge ends.
  cmd.end_with_parent = true;
  return cmd;
}

}  // namespace bridge::pool::process
