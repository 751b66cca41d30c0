#pragma once
// The desktop's start-up: the application context on a large-stack thread, the window-shell
// builder with plugins in their order, the menu, managed state, the set-up step and the command
// handler, then the event loop.

#include <expected>
#include <functional>
#include <string>

#include "desktop/assets/table_data.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/lib/durations.hpp"
#include "desktop/runner/manager.hpp"
#include "desktop/shell/shell.hpp"

namespace desktop::lib {

// Everything registered with the shell, in order; `run` and the in-process tests share it.
shell::Builder make_builder();
// Builds the context on a thread with an 8 MiB stack; a failure there ends the process with 101.
context::AppContext build_context(const assets::TableData& table);
// Start-up's network step: the configuration directory, the saved proxy settings read (and a
// legacy network.json migrated) before any web view exists, every window given the proxy, and
// NetworkState managed by the builder. Fails with "user config directory unavailable".
std::expected<void, std::string> prepare_network(context::AppContext& context, shell::Builder& builder);
// The runner manager's waits from the desktop's durations.
runner::Waits runner_waits(const Durations& durations);
// The whole program; the process's exit status.
int run(const assets::TableData& table, int argc, char** argv);

}  // namespace desktop::lib
