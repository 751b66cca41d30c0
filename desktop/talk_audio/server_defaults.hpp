#pragma once
// The sound server's current default devices. PortAudio lists devices only when initialised, so
// while a stream runs it cannot tell that the user picked another default; the server can. On this
// platform that is a PulseAudio-protocol server (PulseAudio, or PipeWire's pulse service), read
// through libpulse.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace desktop::talk_audio {

struct DefaultNames {
  std::optional<std::string> input;   // the default source
  std::optional<std::string> output;  // the default sink
  friend bool operator==(const DefaultNames&, const DefaultNames&) = default;
};

class ServerDefaults {
 public:
  virtual ~ServerDefaults() = default;
  // The current defaults, or nothing when no server answers. Waits at most `wait` for a connection
  // that is being made (never for one that failed: that is tried again a few seconds later).
  virtual std::optional<DefaultNames> current(std::chrono::milliseconds wait) = 0;
};

// A client of the PulseAudio-protocol server of this session (never starting one). It follows the
// server's changes as they are announced, so `current` answers from memory.
std::shared_ptr<ServerDefaults> pulse_defaults();

}  // namespace desktop::talk_audio
