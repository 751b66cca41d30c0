#pragma once
// Permission manifests of the plugins, the capability grants of the main window and the resolved
// command-permission table the shell checks for every plugin command a page invokes.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::context {

struct Permission {
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
  std::vector<std::string> scope_allow;  // scope entries as JSON texts
  std::vector<std::string> scope_deny;
};

struct Manifest {
  std::vector<std::string> default_set;  // permission identifiers granted by `default`
  std::map<std::string, Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::optional<std::string> remote_url;
  std::vector<std::string> permissions;  // "plugin:identifier"
};

struct Grant {
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = true;
  std::optional<std::string> remote_url;
  std::optional<std::string> scope;
};

struct GlobalScope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>> allowed;  // command key → grants
  std::map<std::string, std::vector<Grant>> denied;
  std::map<std::string, GlobalScope> global_scopes;  // plugin name → scope entries

  // Whether a page of the given window/webview and origin may invoke the key.
  bool allows(std::string_view key, std::string_view window, std::string_view webview, bool local,
              std::string_view origin) const;
  // A readable dump: one line per key and grant, then the global scopes.
  std::string describe() const;
};

// Glob over labels and URLs: `*` any run of characters, `?` one character.
bool glob_match(std::string_view pattern, std::string_view text);

// Manifests of every plugin in use, keyed by the name capabilities use ("core:window",
// "clipboard-manager", "mirel-identity", …).
std::map<std::string, Manifest> plugin_manifests();
std::vector<Capability> capabilities();
PermissionTable resolve(const std::map<std::string, Manifest>& manifests, const std::vector<Capability>& caps);

// The command key of a plugin command: "plugin:window|start_dragging".
std::string command_key(std::string_view plugin, std::string_view command);

}  // namespace desktop::context
