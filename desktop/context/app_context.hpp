#pragma once
// The application context: everything the window shell needs to know before it opens a window,
// built once at start-up from constants. Bulk data (the asset table) is borrowed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "desktop/assets/asset_table.hpp"
#include "desktop/context/permissions.hpp"

namespace desktop::context {

struct Product {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::vector<std::string> authors;
  std::string description;
  std::string crate_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // page of the embedded frontend
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true, focus = true;
  bool visible = true, decorations = true, maximized = false, fullscreen = false, center = false;
  bool zoom_hotkeys = false;
  bool drag_drop = false;  // native file drop off: drops reach the page
  std::optional<std::string> proxy_url;
  std::optional<std::string> additional_browser_args;
};

// The window's default icon: raw 8-bit RGBA rows borrowed from the program's read-only data.
struct WindowIcon {
  const std::uint8_t* rgba = nullptr;
  int width = 0;
  int height = 0;
};

struct AppContext {
  explicit AppContext(assets::EmbeddedAssets a) : assets(a) {}
  Product product;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> icons;
  WindowIcon window_icon;
  std::vector<std::string> external_binaries;
  base::json::Object plugins;  // per-plugin settings
  std::map<std::string, Manifest> manifests;
  PermissionTable permissions;
  assets::EmbeddedAssets assets;
  // The most one IPC call may carry; a page can send any size, and the body is held whole.
  std::size_t ipc_body_limit = std::size_t{256} << 20;
};

// The single creation routine. Runs on a thread with a large stack (start-up does that).
AppContext app_context(assets::EmbeddedAssets assets);

// Host names behind the roles of the policy and the plugin settings.
inline constexpr const char* kRelayHosts[] = {"relay.mirel.quellan.com", "relay.dev.mirel.quellan.com",
                                              "relay.internal.mirel.quellan.com"};

}  // namespace desktop::context
