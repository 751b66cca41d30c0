// The pool's time limits, shrunk by tests through the environment.

#include <charconv>
#include <cstdlib>

#include "bridge/pool/workers.hpp"

namespace bridge::pool {

Durations Durations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  return text ? parse(text) : Durations{};
}

Durations Durations::parse(std::string_view text) {
  Durations out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const auto name = item.substr(0, eq);
    const auto number = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    if (ec != std::errc() || end != number.data() + number.size() || ms < 0) continue;
    const std::chrono::milliseconds value{ms};
    if (name == "retire_period") out.retire_period = value;
    else if (name == "stdin_close_grace") out.stdin_close_grace = value;
    else if (name == "exit_grace") out.exit_grace = value;
    else if (name == "discovery_timeout") out.discovery_timeout = value;
  }
  return out;
}

}  // namespace bridge::pool
