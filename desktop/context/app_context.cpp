/*
 * Assembles the start-up configuration from constants and the given asset table: product data, the
 * main window, the security policy, icons, plugin settings and permissions. Later fields are
 * derived from earlier ones, so the order of the assignments matters.
 */
#include "desktop/context/app_context.hpp"

// 512x512 RGBA, rendered from desktop/icons/quellan-desktop.svg at build time (window_icon.S).
extern "C" const std::uint8_t quellan_window_icon_rgba[];

namespace desktop::context {

namespace {

// Contains no script-src, so default-src governs scripts until `assets::complete_policy` adds that
// directive along with a page's hashes.
std::string policy() {
  // The shell's two IPC origins, then the network sources.
  std::string connect = "ipc: http://ipc.localhost";
  for (const char* source :
       {"https://api.quellan.com", "https://api.dev.quellan.com", "wss://api.quellan.com", "wss://api.dev.quellan.com",
        "wss://agents.quellan.com", "wss://agents.dev.quellan.com", "https://api.feature.quellan.com",
        "wss://api.feature.quellan.com", "wss://agents.feature.quellan.com", "https://*.quellan.site",
        "wss://*.quellan.site", "https://voice.quellan-cdn.com", "https://releases.quellan.com"}) {
    connect += ' ';
    connect += source;
  }
  // The relay list holds bare host names, so the scheme is added here; the sources above already
  // include theirs.
  for (const char* relay : kRelayHosts) {
    connect += " https://";
    connect += relay;
  }
  return "default-src 'self'; connect-src " + connect +
         "; img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; font-src 'self' data:; "
         "frame-src https://*.quellan.site blob:";
}

}  // namespace

AppContext app_context(assets::EmbeddedAssets assets) {
  AppContext c(assets);
  c.product = {"Quellan Dev", "quellan-desktop", "0.14.0", "com.quellan.desktop.dev"};
  // Copies name and version from `product`, which must therefore be filled first.
  c.package = {c.product.product_name, c.product.version, {}, "Quellan desktop agent client", "quellan-desktop"};
  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Quellan";
  main.width = 1280;
  main.height = 800;
  main.min_width = 940;
  main.min_height = 600;
  c.windows.push_back(main);
  c.csp = policy();
  c.dev_url = "http://localhost:1420/";
  c.frontend_dist = "../dist";
  // The icon carries no byte count, so the dimensions must match the data: 512 * 512 * 4 = 1048576
  // bytes.
  c.window_icon = {quellan_window_icon_rgba, 512, 512};
  c.icons = {"icons/icon.png",      "icons/32x32.png",   "icons/48x48.png",       "icons/64x64.png",
             "icons/128x128.png",   "icons/128x128@2x.png", "icons/icon.icns", "icons/Assets.car",
             "icons/icon.ico"};
  c.external_binaries = {"binaries/vrell-runner"};
  c.plugins.set("deep-link",
                base::json::Object{{"desktop", base::json::Object{{"schemes", base::json::Array{"quellan"}}}},
                                   {"mobile", base::json::Array{base::json::Object{
                                                  {"appLink", false}, {"scheme", base::json::Array{"quellan"}}}}}});
  // The update feed is not used on this platform (updates come from the system's packages), but
  // the settings are kept as configured.
  c.plugins.set("updater", base::json::Object{{"endpoints", base::json::Array{"https://releases.quellan.com/latest/updater.json"}},
                                              {"pubkey", ""}});
  c.manifests = plugin_manifests();
  // Needs the manifests from the line above. A capability that names an unknown plugin or
  // permission throws `std::logic_error`, so a typing error stops the context from being built
  // instead of losing a grant unnoticed.
  c.permissions = resolve(c.manifests, capabilities());
  return c;
}

}  // namespace desktop::context
