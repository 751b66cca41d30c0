#pragma once
// The application's own window-shell plugins. Their features arrive with their own modules;
// until then every command answers that it is not available in this build.

#include "desktop/shell/app.hpp"

namespace desktop::plugins {

shell::Plugin mirel_identity_plugin();
shell::Plugin talk_audio_plugin();

}  // namespace desktop::plugins
