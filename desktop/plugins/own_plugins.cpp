#include "desktop/plugins/own_plugins.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "desktop/talk_audio/plugin.hpp"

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

shell::Plugin mirel_identity_plugin() { return unavailable("mirel-identity", {"dispatch"}); }

shell::Plugin talk_audio_plugin() { return talk_audio::plugin(); }

}  // namespace desktop::plugins
