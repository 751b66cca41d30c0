/*
 * Builds the chat core's time limits from the built-in defaults, overwriting those named in an
 * environment variable; with the variable unset, nothing is parsed.
 */
#include "bridge/chat/durations.hpp"

#include <cstdlib>
#include <utility>

#include "base/text/duration_overrides.hpp"

namespace bridge::chat {

ChatDurations ChatDurations::from_env() {
  const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS");
  return text ? parse(text) : ChatDurations{};
}

ChatDurations ChatDurations::parse(std::string_view text) {
  ChatDurations d;
  const std::pair<std::string_view, ms ChatDurations::*> names[] = {
      {"chat_conversation_idle", &ChatDurations::conversation_idle},
      {"chat_start_wait", &ChatDurations::start_wait},
      {"chat_start_retry", &ChatDurations::start_retry},
  };
  base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
    // A name missing from this table changes nothing, so a new limit needs an entry here to be
    // overridable; limits not named keep their defaults.
    for (const auto& [known, member] : names)
      if (known == name) d.*member = value;
  });
  return d;
}

}  // namespace bridge::chat
