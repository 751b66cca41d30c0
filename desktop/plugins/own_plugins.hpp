#pragma once
// The application's own window-shell plugins. "mirel-identity" lives in mirel_identity_plugin.cpp;
// a plugin whose feature has not arrived answers that it is not available in this build.

#include "desktop/shell/app.hpp"

namespace desktop::plugins {

shell::Plugin mirel_identity_plugin();
shell::Plugin talk_audio_plugin();

}  // namespace desktop::plugins
