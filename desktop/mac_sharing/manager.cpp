#include "desktop/mac_sharing/manager.hpp"

namespace desktop::mac_sharing {

void disconnect(shell::AppHandle& app) {
  auto manager = app.states().try_state<MacSharingManager>();
  if (!manager) return;
  {
    std::lock_guard lock(manager->mutex);
    manager->session = false;
  }
  app.emit("mac-sharing-request-changed", base::json::Array{});
}

}  // namespace desktop::mac_sharing
