#include "sdk/host_access/durations.hpp"

#include <charconv>
#include <cstdlib>

#include "base/text/duration_overrides.hpp"

namespace sdk::host_access {

HostDurations HostDurations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  return text ? parse(text) : HostDurations{};
}

HostDurations HostDurations::parse(std::string_view text) {
  HostDurations d;
  base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
    if (name == "host_open") d.open = value;
    else if (name == "host_send") d.send = value;
    else if (name == "host_reply") d.reply = value;
    else if (name == "host_pair") d.pair = value;
    else if (name == "host_heartbeat") d.heartbeat = value;
    else if (name == "host_silence") d.silence = value;
    else if (name == "host_run_margin") d.run_margin = value;
  });
  return d;
}

}  // namespace sdk::host_access
