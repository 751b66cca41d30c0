#pragma once
// The command line of vrell-acp: three text options, each with an environment fallback.

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.hpp"
#include "base/process/process.hpp"

namespace bridge {

inline constexpr const char* kVersion = "0.14.0";

struct Args {
  std::optional<std::string> ws_url;
  std::string agent_command;
  std::vector<std::string> agent_args;

  // Parses the process arguments (argv[0] is the program) against the declared command, reading
  // VRELL_ACP_WS_URL, VRELL_ACP_AGENT_COMMAND and VRELL_ACP_AGENT_ARGS for options that are absent.
  // A usage error, help or version yields the exit status instead (2, 0, 0) after the parser has
  // written its output to `out` or `err`.
  static std::variant<Args, int> try_parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

  // As try_parse on stdout and stderr; ends the process on anything but success.
  static Args parse(int argc, const char* const* argv);
};

// The agent program with its arguments; "missing ACP child command" when the command is empty
// (a command of blanks is not empty: it fails when it is started).
base::Result<base::process::Command> child_command(const Args& args);

}  // namespace bridge
