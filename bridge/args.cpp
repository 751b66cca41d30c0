/*
 * Turns the process arguments and their environment fallbacks into an Args, or into an exit status
 * with the message already written. try_parse first refuses detached values that begin with a
 * hyphen, then rewrites the words for CLI11, and only after a successful parse checks UTF-8 and
 * splits the agent arguments. parse wraps it for the real process and does not return on a status.
 * child_command takes the finished Args and builds what the child is started from.
 */
#include "bridge/args.hpp"

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "base/text/text.hpp"

namespace bridge {

namespace {

constexpr const char* kUsage = "Usage: vrell-acp [OPTIONS] --agent-command <AGENT_COMMAND>";

// Cuts at every single space and keeps empty pieces: "a  b" gives "a", "" and "b", and an empty
// value gives one empty piece. There is no quoting, so an argument cannot itself contain a space.
std::vector<std::string> split_spaces(const std::string& value) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    auto space = value.find(' ', start);
    pieces.push_back(value.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) return pieces;
    start = space + 1;
  }
}

}  // namespace

std::variant<Args, int> Args::try_parse(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app("Raw canonical ACP JSON-RPC transport", "vrell-acp");
  app.set_version_flag("-V,--version", std::string("vrell-acp ") + kVersion);
  app.allow_extras(false);
  app.positionals_at_end(false);

  std::string ws_url;
  std::string agent_command;
  std::vector<std::string> raw_agent_args;
  auto* ws_option = app.add_option("--ws-url", ws_url, "Optional outbound raw ACP WebSocket URL. The path must be /ws")
      ->type_name("WS_URL")
      ->envname("VRELL_ACP_WS_URL")
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  app.add_option("--agent-command", agent_command, "ACP-speaking child command to launch over stdio")
      ->type_name("AGENT_COMMAND")
      ->envname("VRELL_ACP_AGENT_COMMAND")
      ->required()
      ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  // Each occurrence takes exactly one word and TakeAll gathers them in order; a vector option
  // would otherwise go on to take the words that follow.
  app.add_option("--agent-arg", raw_agent_args, "Arguments passed to the ACP-speaking child command")
      ->type_name("AGENT_ARGS")
      ->envname("VRELL_ACP_AGENT_ARGS")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);

  // A value that begins with a hyphen is given attached ("--option=-x") or through the environment;
  // as the next word it would be read as an option, so it leaves the option without a value.
  for (int i = 1; i + 1 < argc; ++i) {
    std::string_view word(argv[i]);
    // Only the bare option name matches, so "--agent-arg=-v" passes while "--agent-arg -v" returns
    // 2.
    if ((word == "--ws-url" || word == "--agent-command" || word == "--agent-arg") && argv[i + 1][0] == '-') {
      err << "error: a value is required for '" << word << "' but none was supplied\n"
          << "  tip: a value beginning with '-' is given as '" << word << "=" << argv[i + 1] << "'\n\n"
          << kUsage << "\n\nFor more information, try '--help'.\n";
      return 2;
    }
  }

  // The parser reads "--option=" as a missing value; it is an empty one.
  std::vector<std::string> words;
  // CLI11 takes its vector from the back, so the words go in last to first.
  for (int i = argc - 1; i >= 1; --i) {
    std::string_view word(argv[i]);
    if (word == "--ws-url=" || word == "--agent-command=" || word == "--agent-arg=") {
      // The empty value is pushed before its name because of that reversed order; the parser then
      // meets the name first.
      words.emplace_back();
      words.emplace_back(word.substr(0, word.size() - 1));
    } else {
      words.emplace_back(word);
    }
  }

  try {
    app.parse(std::move(words));
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    // CLI11's help and version exceptions derive from ParseError, so this handler has to stay last
    // or both would exit with 2.
    err << "error: " << e.what() << "\n\n" << kUsage << "\n\nFor more information, try '--help'.\n";
    return 2;
  }

  for (const auto* value : {&ws_url, &agent_command}) {
    if (!base::text::is_valid_utf8(*value)) {
      err << "error: invalid UTF-8 was detected in one or more arguments\n\n" << kUsage << "\n";
      return 2;
    }
  }
  Args args;
  for (const auto& value : raw_agent_args) {
    if (!base::text::is_valid_utf8(value)) {
      err << "error: invalid UTF-8 was detected in one or more arguments\n\n" << kUsage << "\n";
      return 2;
    }
    for (auto& piece : split_spaces(value)) args.agent_args.push_back(std::move(piece));
  }
  // Tests whether the option was given, not its text: "--ws-url=" yields an empty string, an
  // absent option yields nullopt.
  if (!ws_option->empty()) args.ws_url = std::move(ws_url);
  args.agent_command = std::move(agent_command);
  return args;
}

Args Args::parse(int argc, const char* const* argv) {
  auto parsed = try_parse(argc, argv, std::cout, std::cerr);
  if (auto* code = std::get_if<int>(&parsed)) {
    // The runtime's threads are up: leave without running static destructors under them.
    std::cout.flush();
    std::cerr.flush();
    // _Exit does not flush stream buffers either, so without the flushes help or version text
    // could be lost.
    std::_Exit(*code);
  }
  return std::move(std::get<Args>(parsed));
}

base::Result<base::process::Command> child_command(const Args& args) {
  // "--agent-command=" satisfies the required option in try_parse, so an empty command gets as far
  // as this check.
  if (args.agent_command.empty()) return base::fail("missing ACP child command");
  base::process::Command command(args.agent_command);
  command.args = args.agent_args;
  command.inherit_env = true;
  return command;
}

}  // namespace bridge
