#pragma once
// What one getUpdates update means to the chat bridge: the IncomingEvent of its message, or nothing
// when the update carries nothing this bot serves, and whether that message addresses the bot.

#include <optional>

#include "adapters/core/records.hpp"
#include "adapters/telegram/adapter.hpp"
#include "base/json/value.hpp"

namespace adapters::telegram {

// The event of one update whose `update_id` has been validated already; nothing when the update has
// no message, carries nothing to deliver, or has a member of the wrong type.
std::optional<core::IncomingEvent> incoming_event(const TelegramAdapter& adapter, const base::json::Value& update);

// Whether the message (an update's `message` or `channel_post`) mentions the bot: a text_mention of
// the bot's id, an @username mention or a bot_command addressed to it. Entity offsets and lengths
// count UTF-16 code units of the text (or of the caption when the message has no text).
bool mentions_bot(const TelegramAdapter& adapter, const base::json::Value& message);

}  // namespace adapters::telegram
