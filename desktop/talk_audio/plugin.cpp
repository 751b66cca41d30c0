/*
 * Translates page commands into calls on the shared TalkAudio state and answers each through its
 * resolver. Arguments are checked right away, and a bad one is rejected before any work starts.
 * Starting and stopping a session go to the blocking pool and answer later, while playback
 * commands finish within the call. Setup puts the state in the application's registry, where the
 * command and exit hooks look it up again.
 */
#include "desktop/talk_audio/plugin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/format.h>

#include "base/async/runtime.hpp"

namespace desktop::talk_audio {

namespace {

// Lets the engine talk to the page without knowing the shell: it sees only FrontendChannel, and a
// false from the channel passes straight through.
class ShellChannel final : public FrontendChannel {
 public:
  explicit ShellChannel(shell::Channel channel) : channel_(std::move(channel)) {}
  bool send_audio(std::string bytes) override { return channel_.send_bytes(std::move(bytes)); }
  bool send_json(const base::json::Value& message) override { return channel_.send_json(message); }

 private:
  shell::Channel channel_;
};

// Takes `work` by value so that the coroutine frame owns it; a reference could dangle once the
// caller has returned.
boost::asio::awaitable<void> blocking(std::function<void()> work) {
  co_await base::async::spawn_blocking(std::move(work));
}

// Returns without waiting for the work. Nobody receives a result from the detached coroutine, so
// the work has to answer its own resolver.
void on_blocking_pool(shell::AppHandle& app, std::function<void()> work) {
  boost::asio::co_spawn(app.runtime().executor(), blocking(std::move(work)), boost::asio::detached);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return shell::argument_error(command, key, fmt::format("command {} missing required key {}", command, key));
}

// A request without a content type counts as raw; only one that mentions application/json does
// not.
bool is_raw_body(const shell::Invocation& inv) {
  auto type = inv.header("content-type");
  return !type || type->find("application/json") == std::string_view::npos;
}

}  // namespace

// True means the command was recognised and will be answered, even if with a rejection; false
// leaves the resolver untouched.
bool handle_command(shell::AppHandle& app, const std::shared_ptr<TalkAudio>& state, std::string_view command, shell::Invocation& inv) {
  if (command == "status") {
    inv.resolver.resolve(true);
  } else if (command == "start") {
    auto args = inv.args();
    const base::json::Value* arg = args ? args->find("channel") : nullptr;
    if (!arg) {
      inv.resolver.reject(missing_key("start", "channel"));
      return true;
    }
    auto channel = shell::channel_argument(app, *arg);
    if (!channel) {
      inv.resolver.reject(shell::argument_error("start", "channel", "invalid type: expected a channel"));
      return true;
    }
    auto frontend = std::make_shared<ShellChannel>(std::move(*channel));
    // The task can outlive this call, so it captures its own resolver and a share of the state,
    // never `inv`. It is mutable because it moves the frontend out.
    on_blocking_pool(app, [state, frontend, resolver = inv.resolver]() mutable {
      auto id = state->start(std::move(frontend));
      if (id) resolver.resolve(*id);
      else resolver.reject(id.error());
    });
  } else if (command == "stop") {
    auto args = inv.args();
    const base::json::Value* arg = args ? args->find("id") : nullptr;
    if (!arg) {
      inv.resolver.reject(missing_key("stop", "id"));
      return true;
    }
    // A value that is not a number, or that does not convert to an unsigned integer, is rejected
    // below.
    auto id = arg->is_number() ? arg->as_number().as_uint() : std::nullopt;
    if (!id) {
      inv.resolver.reject(shell::argument_error("stop", "id", "invalid type: expected u64"));
      return true;
    }
    on_blocking_pool(app, [state, id = *id, resolver = inv.resolver] {
      // The answer follows stop_session, so the page hears back only once that call has returned.
      state->stop_session(id);
      resolver.resolve(nullptr);
    });
  } else if (command == "stop_playback") {
    state->clear_playback();
    inv.resolver.resolve(nullptr);
  } else if (command == "play") {
    auto queued = state->play(inv.body, is_raw_body(inv), inv.header("x-sample-rate"));
    if (queued) inv.resolver.resolve(*queued);
    else inv.resolver.reject(queued.error());
  } else {
    return false;
  }
  return true;
}

shell::Plugin plugin(std::function<std::shared_ptr<TalkAudio>()> make_state) {
  shell::Plugin p;
  p.name = "talk-audio";
  p.setup = [make_state = std::move(make_state)](shell::AppHandle& app) {
    // State that is already managed is kept, so one registered beforehand takes precedence over
    // make_state.
    if (app.states().try_state<TalkAudio>()) return;
    app.states().manage(make_state ? make_state() : std::make_shared<TalkAudio>(EngineParts{portaudio_devices(), {}, {}}));
  };
  p.invoke = [](shell::AppHandle& app, std::string_view command, shell::Invocation& inv) {
    auto state = app.states().try_state<TalkAudio>();
    if (!state) return false;
    return handle_command(app, state, command, inv);
  };
  p.on_event = [](shell::AppHandle& app, shell::RunEvent event) {
    if (event != shell::RunEvent::Exit) return;
    // No id is given, unlike the page's stop command, because the exit applies to whichever
    // session is running.
    if (auto state = app.states().try_state<TalkAudio>()) state->stop_session(std::nullopt);
  };
  return p;
}

}  // namespace desktop::talk_audio
