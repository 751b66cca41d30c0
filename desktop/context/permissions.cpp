/*
 * Decides which windows may call which plugin commands. `plugin_manifests` describes what can be
 * granted, `capabilities` lists what the main window receives, and `resolve` expands those
 * references into a table of grants keyed by command. `PermissionTable::allows` then checks a call
 * against that table, denials first, and refuses whatever no grant covers. The steps are linked by
 * strings alone, so a name has to be spelled alike in the manifest and in each reference to it.
 */
#include "desktop/context/permissions.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace desktop::context {

namespace {

// Permission names use hyphens where commands use underscores: "allow-" and "open_url" give
// "allow-open-url".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string out(prefix);
  for (char c : command) out += c == '_' ? '-' : c;
  return out;
}

// A manifest whose commands each get allow-/deny- permissions, plus a default set.
Manifest commands_manifest(const std::vector<std::string_view>& commands, std::vector<std::string> defaults) {
  // The permission's name is hyphenated, but the command stored inside keeps its underscores,
  // because `resolve` builds the lookup key from it. An empty default set means that the plugin
  // offers no "default" permission unless one is added to `sets`.
  Manifest m;
  for (auto c : commands) {
    m.permissions[permission_name("allow-", c)].allow.emplace_back(c);
    m.permissions[permission_name("deny-", c)].deny.emplace_back(c);
  }
  m.default_set = std::move(defaults);
  return m;
}

// Builds the names that `commands_manifest` creates for the same commands, so the result can serve
// as a default set.
std::vector<std::string> allow_all(const std::vector<std::string_view>& commands) {
  std::vector<std::string> out;
  for (auto c : commands) out.push_back(permission_name("allow-", c));
  return out;
}

}  // namespace

// Both sides of a lookup must use this form: "window" and "close" give "plugin:window|close".
std::string command_key(std::string_view plugin, std::string_view command) {
  std::string key = "plugin:";
  key += plugin;
  key += '|';
  key += command;
  return key;
}

// Walks both strings once and remembers only the latest star. For "a*c" against "abcc" the star
// first covers nothing, then "b", then "bc", after which the last "c" matches and the pattern is
// used up.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star starts out covering no characters; `mark` records where the text it covers ends.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes right behind
      // it. Earlier stars need no retry, since widening them could not leave more text for the
      // rest.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the match holds only if nothing but stars was left: "ab*" accepts
  // "ab", while "abc" does not.
  return p == pattern.size();
}

// Nothing is granted here; a permission takes effect only when a capability refers to it, directly
// or through a set. The map keys keep the "core:" prefix, because references are looked up with
// it.
std::map<std::string, Manifest> plugin_manifests() {
  std::map<std::string, Manifest> m;
  // The shell's built-in plugins: only the default sets matter to the grants below.
  m["core:app"] = commands_manifest({"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                     "supports_multiple_windows", "shell_version", "version", "app_show", "app_hide",
                                     "set_app_theme", "fetch_data_store_identifiers", "remove_data_store",
                                     "default_window_icon", "set_dock_visibility"},
                                    allow_all({"bundle_type", "identifier", "name", "register_listener",
                                               "remove_listener", "supports_multiple_windows", "shell_version",
                                               "version"}));
  m["core:event"] = commands_manifest({"emit", "emit_to", "listen", "unlisten"},
                                      allow_all({"emit", "emit_to", "listen", "unlisten"}));
  m["core:image"] = commands_manifest({"from_bytes", "from_path", "new", "rgba", "size"},
                                      allow_all({"from_bytes", "from_path", "new", "rgba", "size"}));
  const std::vector<std::string_view> kMenu = {
      "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked",
      "set_enabled", "set_icon", "set_text", "text"};
  m["core:menu"] = commands_manifest(kMenu, allow_all(kMenu));
  const std::vector<std::string_view> kPath = {
      "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"};
  m["core:path"] = commands_manifest(kPath, allow_all(kPath));
  m["core:resources"] = commands_manifest({"close"}, allow_all({"close"}));
  const std::vector<std::string_view> kTray = {
      "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"};
  m["core:tray"] = commands_manifest(kTray, allow_all(kTray));
  // The default covers four of these commands. The others, such as "create_webview", have
  // permissions too but need a reference of their own.
  m["core:webview"] = commands_manifest(
      {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size", "create_webview",
       "create_webview_window", "webview_close", "set_webview_size", "set_webview_position", "set_webview_focus",
       "set_webview_zoom", "print", "reparent", "clear_all_browsing_data", "set_webview_background_color"},
      allow_all({"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}));
  // These names are repeated at the head of the full list below. A name added only here would put
  // a permission into the default set that the manifest does not define, and `resolve` would throw
  // when expanding it.
  const std::vector<std::string_view> kWindowDefault = {
      "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
      "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
      "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
      "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"};
  m["core:window"] = commands_manifest(
      {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
       "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
       "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
       "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point", "outer_position",
       "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "start_dragging",
       "set_title", "close", "destroy", "minimize", "maximize", "unmaximize", "show", "hide", "set_focus",
       "set_size", "set_position", "set_fullscreen", "set_decorations", "set_always_on_top", "center"},
      allow_all(kWindowDefault));
  // "core" has no commands of its own. Its default is a named set whose members contain colons, so
  // expanding it leads into the other manifests.
  m["core"].sets["default"] = {"core:app:default",  "core:event:default", "core:image:default",
                               "core:menu:default", "core:path:default",  "core:resources:default",
                               "core:tray:default", "core:webview:default", "core:window:default"};

  // With an empty default set, "clipboard-manager:default" would be an unknown permission; each
  // command has to be granted singly.
  m["clipboard-manager"] = commands_manifest(
      {"read_text", "write_text", "read_image", "write_image", "write_html", "clear"}, {});
  m["deep-link"] = commands_manifest({"get_current", "register", "unregister", "is_registered"},
                                     allow_all({"get_current"}));
  const std::vector<std::string_view> kNotification = {
      "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"};
  m["notification"] = commands_manifest(kNotification, allow_all(kNotification));
  m["opener"] = commands_manifest({"open_url", "open_path", "reveal_item_in_dir"}, {});
  // Set by hand because it leaves out "allow-open-path" and includes "allow-default-urls", which
  // belongs to no command.
  m["opener"].default_set = {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"};
  // Holds scope entries and no commands, and that is what makes `resolve` file it as a global
  // scope. If a command were added to it, its scope entries would no longer be collected.
  auto& urls = m["opener"].permissions["allow-default-urls"];
  urls.scope_allow = {R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
                      R"({"url":"https://*"})"};
  m["process"] = commands_manifest({"exit", "restart"}, {});
  m["updater"] = commands_manifest({"check", "download", "download_and_install", "install"},
                                   allow_all({"check", "download", "download_and_install", "install"}));
  m["mirel-identity"] = commands_manifest({"dispatch"}, {});
  m["talk-audio"] = commands_manifest({"play", "start", "status", "stop", "stop_playback"}, {});
  return m;
}

std::vector<Capability> capabilities() {
  Capability main;
  main.identifier = "default";
  // Must equal the label given to the window in `app_context`, since grants are matched against
  // the window's name.
  main.windows = {"main"};
  // Defaults come first, then single commands that they leave out, such as "start_dragging". An
  // overlap does no harm: "internal_toggle_maximize" is also part of the window default and simply
  // gets a second, identical grant.
  main.permissions = {"core:default",
                      "core:window:allow-start-dragging",
                      "core:window:allow-internal-toggle-maximize",
                      "clipboard-manager:allow-read-text",
                      "clipboard-manager:allow-write-text",
                      "deep-link:default",
                      "notification:default",
                      "opener:default",
                      "process:allow-restart",
                      "updater:default",
                      "mirel-identity:allow-dispatch",
                      "talk-audio:allow-start",
                      "talk-audio:allow-stop",
                      "talk-audio:allow-status",
                      "talk-audio:allow-play",
                      "talk-audio:allow-stop-playback"};
  return {main};
}

// For example, "core:window:allow-start-dragging" is found in the manifest "core:window" and
// yields a grant under "plugin:window|start_dragging".
PermissionTable resolve(const std::map<std::string, Manifest>& manifests, const std::vector<Capability>& caps) {
  PermissionTable table;
  // "core:window:allow-x" → plugin "core:window", identifier "allow-x"; "core:default" → "core", "default".
  auto split = [](std::string_view ref) {
    // Splits at the last colon, because plugin names may contain one themselves.
    auto colon = ref.rfind(':');
    if (colon == std::string_view::npos) throw std::logic_error("permission reference without plugin");
    return std::pair{std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
  };
  for (const auto& cap : caps) {
    // A `std::function` because the expansion calls itself for the members of a set. Sets may
    // nest, but must not lead back to themselves, or the recursion would not end.
    std::function<void(const std::string&)> expand = [&](const std::string& ref) {
      auto [plugin, id] = split(ref);
      auto found = manifests.find(plugin);
      if (found == manifests.end()) throw std::logic_error("no manifest for plugin " + plugin);
      const Manifest& m = found->second;
      // A filled `default_set` takes precedence; an empty one falls through to the named sets,
      // which is how "core:default" is found.
      if (id == "default" && !m.default_set.empty()) {
        // A member without a colon belongs to the same plugin, so "allow-exit" is read as
        // "process:allow-exit" within "process". One with a colon is already a full reference.
        for (const auto& member : m.default_set) expand(member.find(':') == std::string::npos ? plugin + ":" + member : member);
        return;
      }
      if (auto set = m.sets.find(id); set != m.sets.end()) {
        for (const auto& member : set->second) expand(member.find(':') == std::string::npos ? plugin + ":" + member : member);
        return;
      }
      auto perm = m.permissions.find(id);
      if (perm == m.permissions.end()) throw std::logic_error("unknown permission " + ref);
      // Command keys and scopes use the short name, so the five characters of "core:" are cut off,
      // but only after the manifest lookup, which needs them.
      std::string name = plugin.starts_with("core:") ? plugin.substr(5) : plugin;
      Grant grant{cap.windows, cap.webviews, cap.local, cap.remote_url, std::nullopt};
      for (const auto& c : perm->second.allow) table.allowed[command_key(name, c)].push_back(grant);
      for (const auto& c : perm->second.deny) table.denied[command_key(name, c)].push_back(grant);
      // Only a permission without commands contributes a plugin-wide scope.
      if (perm->second.allow.empty() && perm->second.deny.empty()) {
        auto& scope = table.global_scopes[name];
        for (const auto& s : perm->second.scope_allow) scope.allow.push_back(s);
        for (const auto& s : perm->second.scope_deny) scope.deny.push_back(s);
      }
    };
    for (const auto& ref : cap.permissions) expand(ref);
  }
  return table;
}

// A matching denial wins over any number of grants, whatever order the capabilities were listed
// in.
bool PermissionTable::allows(std::string_view key, std::string_view window, std::string_view webview, bool local,
                             std::string_view origin) const {
  auto matches = [&](const Grant& g) {
    bool target = false;
    // One matching window or webview pattern is enough. A grant with neither kind of pattern
    // matches nothing.
    for (const auto& w : g.windows) target = target || glob_match(w, window);
    for (const auto& w : g.webviews) target = target || glob_match(w, webview);
    if (!target) return false;
    // A local grant never covers remote content, and a remote one never covers local pages. A
    // remote grant without a URL pattern matches nothing.
    if (g.local) return local;
    return !local && g.remote_url && glob_match(*g.remote_url, origin);
  };
  if (auto d = denied.find(std::string(key)); d != denied.end()) {
    for (const auto& g : d->second) {
      if (matches(g)) return false;
    }
  }
  auto a = allowed.find(std::string(key));
  // A command without an entry is refused, so a new command stays closed until a capability grants
  // it.
  if (a == allowed.end()) return false;
  for (const auto& g : a->second) {
    if (matches(g)) return true;
  }
  return false;
}

// Renders the table as text, one line per grant or scope entry, with lists in the form "[main]"
// and an empty list as "[]".
std::string PermissionTable::describe() const {
  auto list = [](const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    return out + "]";
  };
  auto grant_text = [&](const Grant& g) {
    return "windows=" + list(g.windows) + " webviews=" + list(g.webviews) + " context=" +
           (g.local ? std::string("local") : "remote:" + g.remote_url.value_or("")) +
           " scope=" + g.scope.value_or("none");
  };
  std::string out;
  for (const auto& [key, grants] : allowed) {
    // Identical grants from two permissions behave as one.
    std::vector<std::string> seen;
    // Compares the rendered text, so two grants count as equal when all the printed fields agree.
    // The list starts afresh for each key.
    for (const auto& g : grants) {
      auto text = grant_text(g);
      if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
      seen.push_back(text);
      out += "allow " + key + " " + text + "\n";
    }
  }
  for (const auto& [key, grants] : denied) {
    // Denials are printed as stored, without merging equal ones.
    for (const auto& g : grants) out += "deny " + key + " " + grant_text(g) + "\n";
  }
  for (const auto& [plugin, scope] : global_scopes) {
    for (const auto& s : scope.allow) out += "scope " + plugin + " allow " + s + "\n";
    for (const auto& s : scope.deny) out += "scope " + plugin + " deny " + s + "\n";
  }
  return out;
}

}  // namespace desktop::context
