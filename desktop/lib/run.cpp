#include "desktop/lib/run.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>

#include "desktop/commands/command_table.hpp"
#include "desktop/credentials/credentials.hpp"
#include "desktop/network/settings.hpp"
#include "desktop/lib/deep_link.hpp"
#include "desktop/mac_sharing/manager.hpp"
#include "desktop/lib/durations.hpp"
#include "desktop/runner/commands.hpp"
#include "desktop/runner/manager.hpp"
#include "desktop/menu/menu.hpp"
#include "desktop/plugins/own_plugins.hpp"

namespace desktop::lib {

namespace {

struct ContextJob {
  const assets::TableData* table;
  std::optional<context::AppContext> result;
  bool failed = false;
};

}  // namespace

context::AppContext build_context(const assets::TableData& table) {
  ContextJob job{&table, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      +[](void* data) -> void* {
        auto* j = static_cast<ContextJob*>(data);
        pthread_setname_np(pthread_self(), "app-context");
        try {
          j->result.emplace(context::app_context(assets::EmbeddedAssets(*j->table)));
        } catch (...) {
          j->failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::cerr << "unable to create thread with 8MiB stack: " << std::strerror(rc) << std::endl;
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (job.failed || !job.result) {
    std::cerr << "quellan-desktop: the generated application context panicked during creation" << std::endl;
    std::_Exit(101);
  }
  return std::move(*job.result);
}

runner::Waits runner_waits(const Durations& d) {
  runner::Waits w;
  w.stop_grace = d.runner_stop_wait;
  w.exit_grace = d.runner_exit_wait;
  w.kill_wait = d.runner_kill_wait;
  w.poll = d.runner_poll;
  w.preview_deadline = d.runner_preview_wait;
  w.preview_output = d.runner_preview_output;
  w.shell_probe = d.runner_shell_wait;
  return w;
}

shell::Builder make_builder() {
  shell::Builder b;
  b.plugin(shell::single_instance_plugin(&on_second_instance))
      .plugin(shell::deep_link_plugin())
      .plugin(shell::notification_plugin())
      .plugin(shell::opener_plugin())
      .plugin(shell::process_plugin())
      .plugin(shell::clipboard_manager_plugin())
      .plugin(shell::updater_plugin())
      .plugin(plugins::mirel_identity_plugin());
  b.menu = &menu::build_menu;
  b.on_menu_event = &menu::handle_menu_event;
  b.plugin(plugins::talk_audio_plugin());
  b.setup.push_back([](shell::AppHandle& app) {
    app.states().manage(std::make_shared<mac_sharing::MacSharingManager>());
    app.listen("deep-link://new-url", [&app](const std::string& payload) { handle_deep_link_event(app, payload); });
  });
  b.invoke_handler = &commands::desktop_invoke_handler;
  return b;
}

std::expected<void, std::string> prepare_network(context::AppContext& context, shell::Builder& builder) {
  // One directory serves as configuration and data directory here.
  auto dir = credentials::app_data_dir(context.product.identifier);
  if (!dir) return std::unexpected(std::string("user config directory unavailable"));
  network::StartupNetwork startup = network::load_startup_settings(*dir);
  for (auto& window : context.windows) {
    window.proxy_url = startup.settings.proxy_url;
    if (startup.settings.mode == network::ProxyMode::Custom) window.additional_browser_args.reset();
  }
  auto state = std::make_shared<network::NetworkState>(*dir, std::move(startup));
  builder.setup.insert(builder.setup.begin(), [state](shell::AppHandle& app) { app.states().manage(state); });
  // The local-runner manager, with the saved preference read; nothing starts by itself.
  builder.setup.push_back([settings = runner::runner_settings_dir(*dir)](shell::AppHandle& app) {
    app.states().manage(runner::make_runner_state(settings, runner_waits(Durations::from_env()),
                                                  app.context().product.version));
  });
  return {};
}

int run(const assets::TableData& table, int argc, char** argv) {
  context::AppContext context = build_context(table);
  shell::Builder builder = make_builder();
  if (auto prepared = prepare_network(context, builder); !prepared) {
    std::cerr << prepared.error() << std::endl;
    return 1;
  }
  // The run events' exit clean-up: Mac sharing disconnects and the local runner stops.
  return shell::run(std::move(context), std::move(builder), argc, argv, &runner::exit_cleanup);
}

}  // namespace desktop::lib
