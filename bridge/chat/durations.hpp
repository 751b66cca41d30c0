#pragma once
// Time limits of the chat core: how long an idle conversation keeps its place when the table is
// full, and how long and how often a message waits for a free worker to start its conversation.
// Tests shrink them through VRELL_ACP_TEST_DURATIONS (milliseconds) with the names
// chat_conversation_idle, chat_start_wait and chat_start_retry.

#include <chrono>
#include <string_view>

namespace bridge::chat {

struct ChatDurations {
  using ms = std::chrono::milliseconds;
  // Idle this long (no message waiting or running), a conversation gives its place to a new one
  // when the platform's table is full.
  ms conversation_idle{300'000};
  // The longest a message waits for a worker to start its conversation before it is answered that
  // it was not taken.
  ms start_wait{600'000};
  // How often a waiting message tries again when no turn has ended meanwhile.
  ms start_retry{1'000};

  static ChatDurations from_env();
  static ChatDurations parse(std::string_view text);
};

}  // namespace bridge::chat
