#pragma once
// How the pool launches its children (the template made once from the agent command) and every
// time-out and interval of the pool.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.hpp"
#include "base/process/process.hpp"

namespace bridge::pool {

// Every time-out and interval of the pool, so tests can shrink them.
struct Durations {
  std::chrono::milliseconds retire_period{1000};
  std::chrono::milliseconds stdin_close_grace{5000};
  std::chrono::milliseconds exit_grace{5000};
  // How long a discovery child may take to answer one request before it is ended.
  std::chrono::milliseconds discovery_timeout{60'000};

  // The defaults, changed by VRELL_ACP_TEST_DURATIONS ("discovery_timeout=300,exit_grace=100",
  // milliseconds), a knob for tests only. Unknown names and bad numbers are ignored.
  static Durations from_env();
  static Durations parse(std::string_view text);
};

namespace process {

// How a worker is launched, made once per pool from the agent command.
struct Template {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<std::string> cwd;

  static base::Result<Template> from_command(const base::process::Command& command);
  // The command with VRELL_SESSION_ID set to `session`, or removed when there is none.
  base::process::Command command(const std::optional<std::string>& session) const;
};

}  // namespace process

}  // namespace bridge::pool
