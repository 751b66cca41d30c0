#pragma once
// The application's own IPC commands: their names in routing order, their kind ("now" answered
// by the handler itself, "task" run on the shared runtime) and their arguments. Adding a command
// is one row in kCommands plus its body in command_table.cpp.

#include <array>
#include <string_view>

#include "desktop/shell/app.hpp"

namespace desktop::commands {

enum class Kind { Now, Task };
enum class ArgType { String, OptionalString, Object };

struct Arg {
  std::string_view key;
  ArgType type;
};

struct Command {
  std::string_view name;
  Kind kind;
  std::array<Arg, 3> args{};  // unused slots have an empty key
  // The arguments are read strictly: a member given twice anywhere in them is refused.
  bool strict = false;
};

extern const std::array<Command, 26> kCommands;

// Routes one invocation by exact name; false when no row matches (the shell answers that the
// command does not exist).
bool desktop_invoke_handler(shell::AppHandle& app, shell::Invocation& invocation);

}  // namespace desktop::commands
