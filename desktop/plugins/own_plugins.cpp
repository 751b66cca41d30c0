#include "desktop/plugins/own_plugins.hpp"

#include "desktop/talk_audio/plugin.hpp"

namespace desktop::plugins {

shell::Plugin talk_audio_plugin() { return talk_audio::plugin(); }

}  // namespace desktop::plugins
