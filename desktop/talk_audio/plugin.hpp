#pragma once
// The "talk-audio" window-shell plugin: the frontend's commands over TalkAudio, its managed state,
// and the exit hook that ends a running session.

#include <functional>
#include <memory>

#include "desktop/shell/app.hpp"
#include "desktop/talk_audio/talk_audio.hpp"

namespace desktop::talk_audio {

// `make_state` builds the managed TalkAudio at setup (PortAudio devices when empty).
shell::Plugin plugin(std::function<std::shared_ptr<TalkAudio>()> make_state = {});

// The commands on a given state; false for a command the plugin does not serve.
bool handle_command(shell::AppHandle& app, const std::shared_ptr<TalkAudio>& state, std::string_view command, shell::Invocation& inv);

}  // namespace desktop::talk_audio
