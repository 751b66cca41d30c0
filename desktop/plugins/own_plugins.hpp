#pragma once
// The application's own window-shell plugins: "mirel-identity" lives in mirel_identity_plugin.cpp,
// talk-audio in desktop/talk_audio.

#include "desktop/shell/app.hpp"

namespace desktop::plugins {

shell::Plugin mirel_identity_plugin();
shell::Plugin talk_audio_plugin();

}  // namespace desktop::plugins
