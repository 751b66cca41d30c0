// The window's capture rule: microphone only, own origin only.
#include "desktop/shell/media_permission.hpp"

namespace desktop::shell {

bool grants_capture(std::string_view page_uri, std::string_view own_origin, const CaptureRequest& request) {
  if (!request.audio || request.video || request.display) return false;
  // The origin ends where the path starts: "app://localhost.evil/" or "app://localhost:1/" differ.
  if (own_origin.empty() || !page_uri.starts_with(own_origin)) return false;
  return page_uri.size() > own_origin.size() && page_uri[own_origin.size()] == '/';
}

}  // namespace desktop::shell
