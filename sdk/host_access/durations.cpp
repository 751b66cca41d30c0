#include "sdk/host_access/durations.hpp"

#include <charconv>
#include <cstdlib>

namespace sdk::host_access {

HostDurations HostDurations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  return text ? parse(text) : HostDurations{};
}

HostDurations HostDurations::parse(std::string_view text) {
  HostDurations d;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    auto name = item.substr(0, eq);
    auto number = item.substr(eq + 1);
    long long ms = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), ms);
    if (ec != std::errc() || end != number.data() + number.size() || ms < 0) continue;
    Millis value{ms};
    if (name == "host_open") d.open = value;
    else if (name == "host_send") d.send = value;
    else if (name == "host_reply") d.reply = value;
    else if (name == "host_pair") d.pair = value;
    else if (name == "host_heartbeat") d.heartbeat = value;
    else if (name == "host_silence") d.silence = value;
    else if (name == "host_run_margin") d.run_margin = value;
  }
  return d;
}

}  // namespace sdk::host_access
