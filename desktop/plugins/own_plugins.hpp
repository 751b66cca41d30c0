#pragma once
// The application's own window-shell plugins. Features still to come answer that they are not
// available in this build; talk-audio is served by desktop/talk_audio.

#include "desktop/shell/app.hpp"

namespace desktop::plugins {

shell::Plugin mirel_identity_plugin();
shell::Plugin talk_audio_plugin();

}  // namespace desktop::plugins
