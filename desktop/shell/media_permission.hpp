#pragma once
// Which capture requests the window grants: the microphone, and only to the window's own page.
// Kept free of GTK so the rule is testable on its own.

#include <string_view>

namespace desktop::shell {

struct CaptureRequest {
  bool audio = false;
  bool video = false;
  bool display = false;  // screen or window capture
};

// Whether a page at `page_uri` gets `request`, where `own_origin` is the origin the shell serves
// the frontend from ("app://localhost"). Audio alone, from a page of that origin; nothing else.
bool grants_capture(std::string_view page_uri, std::string_view own_origin, const CaptureRequest& request);

}  // namespace desktop::shell
