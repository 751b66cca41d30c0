/*
 * Builds the window's menus and carries out their custom items. Ids such as "menu:zoom-in" join
 * the two halves: build_menu writes them into the items and handle_menu_event compares against the
 * same texts, so an id must change in both places at once. The zoom level lives in the app's
 * states, where building the menu puts it; a zoom event that finds none there does nothing.
 */
#include "desktop/menu/menu.hpp"

#include <algorithm>

#include "desktop/lib/deep_link.hpp"

namespace desktop::menu {

using shell::MenuItem;
using K = MenuItem::Kind;

shell::Menu build_menu(shell::AppHandle& app) {
  app.states().manage(std::make_shared<ZoomLevel>());  // an existing one stays
  auto custom = [](const char* id, const char* text, const char* accel) { return MenuItem{K::Custom, id, text, accel}; };
  auto predefined = [](K kind, const char* text, const char* accel = "") { return MenuItem{kind, "", text, accel}; };
  MenuItem sep{K::Separator, "", "", ""};
  // The platform has no Services, Hide, Hide Others or Show All items; they are left out.
  return {
      {"Quellan",
       {predefined(K::About, "About"), sep, custom("menu:open-settings", "Settings\u2026", "CmdOrCtrl+,"), sep,
        predefined(K::Quit, "Quit", "CmdOrCtrl+Q")}},
      {"Edit",
       {predefined(K::Undo, "Undo", "CmdOrCtrl+Z"), predefined(K::Redo, "Redo", "CmdOrCtrl+Shift+Z"), sep,
        predefined(K::Cut, "Cut", "CmdOrCtrl+X"), predefined(K::Copy, "Copy", "CmdOrCtrl+C"),
        predefined(K::Paste, "Paste", "CmdOrCtrl+V"), predefined(K::SelectAll, "Select All", "CmdOrCtrl+A")}},
      {"View",
       {custom("menu:reload", "Reload", "CmdOrCtrl+R"), sep, custom("menu:zoom-in", "Zoom In", "CmdOrCtrl+="),
        custom("menu:zoom-out", "Zoom Out", "CmdOrCtrl+-"), sep,
        custom("menu:zoom-reset", "Actual Size", "CmdOrCtrl+0")}},
      {"Window",
       {predefined(K::Minimize, "Minimize", "CmdOrCtrl+M"), predefined(K::Maximize, "Zoom"),
        predefined(K::Fullscreen, "Toggle Full Screen", "F11"), sep,
        predefined(K::CloseWindow, "Close Window", "CmdOrCtrl+W")},
       true},
  };
}

void handle_menu_event(shell::AppHandle& app, const std::string& id) {
  if (id == "menu:reload") {
    if (shell::Window* w = lib::main_window(app)) w->reload();
    return;
  }
  if (id == "menu:zoom-in" || id == "menu:zoom-out" || id == "menu:zoom-reset") {
    shell::Window* w = lib::main_window(app);
    if (!w) return;
    auto zoom = app.states().try_state<ZoomLevel>();
    if (!zoom) return;
    // Held from reading percent to storing it, so two zoom events cannot start from the same level
    // and lose a step.
    std::lock_guard lock(zoom->mutex);
    // At 200 a zoom in gives min(210, 200) = 200; at 50 a zoom out gives max(40, 50) = 50.
    int level = id == "menu:zoom-in"    ? std::min(zoom->percent + kZoomStep, kZoomMax)
                : id == "menu:zoom-out" ? std::max(zoom->percent - kZoomStep, kZoomMin)
                                        : 100;
    // The window takes a factor, 1.1 for 110 percent. The level is stored only on success, so a
    // refused change does not shift the next step.
    if (w->set_zoom(static_cast<double>(level) / 100.0)) zoom->percent = level;
    return;
  }
  if (id == "menu:open-settings") {
    if (shell::Window* w = lib::main_window(app)) {
      w->unminimize();
      w->show();
      w->set_focus();
    }
    app.emit_to("main", "menu:open-settings", nullptr);
  }
}

}  // namespace desktop::menu
