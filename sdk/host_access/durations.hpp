#pragma once
// Every wait of the host-access client in one value, so tests can shrink them; nothing else
// differs between a test run and production.

#include <chrono>
#include <string_view>

namespace sdk::host_access {

using Millis = std::chrono::milliseconds;

struct HostDurations {
  Millis open{5'000};        // opening one relay connection (TCP, TLS, upgrade)
  Millis send{5'000};        // one control message out
  Millis reply{5'000};       // a claim reply, an exec's open reply
  Millis pair{11'000};       // the pairing signal of a data stream
  Millis heartbeat{5'000};   // pings on an exec's or a tunnel's control connection
  Millis silence{20'000};    // a tunnel whose relay said nothing this long ends
  Millis run_margin{12'000};  // added to an exec's published timeout

  // The defaults, changed by VRELL_ACP_TEST_DURATIONS ("host_pair=200,host_silence=900",
  // milliseconds), a knob for tests only. Unknown names and bad numbers are ignored.
  static HostDurations from_env();
  static HostDurations parse(std::string_view text);
};

}  // namespace sdk::host_access
