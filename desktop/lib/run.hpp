#pragma once
// The desktop's start-up: the application context on a large-stack thread, the window-shell
// builder with plugins in their order, the menu, managed state, the set-up step and the command
// handler, then the event loop.

#include <functional>

#include "desktop/assets/table_data.hpp"
#include "desktop/context/app_context.hpp"
#include "desktop/shell/shell.hpp"

namespace desktop::lib {

// Everything registered with the shell, in order; `run` and the in-process tests share it.
shell::Builder make_builder();
// Builds the context on a thread with an 8 MiB stack; a failure there ends the process with 101.
context::AppContext build_context(const assets::TableData& table);
// The whole program; the process's exit status.
int run(const assets::TableData& table, int argc, char** argv);

}  // namespace desktop::lib
