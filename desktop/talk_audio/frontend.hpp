#pragma once
// Where the engine's messages go: the page's IPC channel given to `start`.

#include <string>

#include "base/json/value.hpp"

namespace desktop::talk_audio {

class FrontendChannel {
 public:
  virtual ~FrontendChannel() = default;
  // false: the frontend no longer accepts messages.
  virtual bool send_audio(std::string bytes) = 0;
  virtual bool send_json(const base::json::Value& message) = 0;
};

}  // namespace desktop::talk_audio
