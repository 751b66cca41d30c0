#include "desktop/plugins/own_plugins.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

namespace desktop::plugins {

namespace {

shell::Plugin unavailable(std::string name, std::vector<std::string_view> commands) {
  shell::Plugin p;
  p.name = std::move(name);
  p.invoke = [commands = std::move(commands)](shell::AppHandle&, std::string_view command, shell::Invocation& inv) {
    if (std::find(commands.begin(), commands.end(), command) == commands.end()) return false;
    inv.resolver.reject(fmt::format("{} is not available in this build", command));
    return true;
  };
  return p;
}

}  // namespace

shell::Plugin talk_audio_plugin() {
  return unavailable("talk-audio", {"start", "stop", "status", "play", "stop_playback"});
}

}  // namespace desktop::plugins
