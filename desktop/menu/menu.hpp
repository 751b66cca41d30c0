#pragma once
// The application menu and its handler: reload, zoom in fixed steps within fixed bounds, and
// "Settings…", which brings the window forward and tells the page to open its settings.

#include <mutex>
#include <string>

#include "desktop/shell/app.hpp"

namespace desktop::menu {

struct ZoomLevel {
  std::mutex mutex;
  int percent = 100;
};

inline constexpr int kZoomMin = 50;
inline constexpr int kZoomMax = 200;
inline constexpr int kZoomStep = 10;

shell::Menu build_menu(shell::AppHandle& app);
void handle_menu_event(shell::AppHandle& app, const std::string& id);

}  // namespace desktop::menu
