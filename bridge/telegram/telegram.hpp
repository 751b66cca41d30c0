#pragma once
// The Telegram caller of the chat bridge: its gate, and the long-poll loop that hands each message
// of getUpdates to the chat core's Telegram inbox, waiting while the inbox is full.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/telegram/adapter.hpp"
#include "base/async/watch.hpp"
#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "bridge/chat/core.hpp"

namespace bridge::telegram {

// Cancels the loop when its value changes or its sender goes away.
using Cancellation = base::async::watch::Receiver<bool>;

// The loop's unit of waiting (one second), shrinkable for tests through VRELL_ACP_TEST_DURATIONS
// ("telegram_poll_second=20", milliseconds): rate-limit and back-off waits count in it.
struct Durations {
  std::chrono::milliseconds second{1000};

  static Durations from_env();
  static Durations parse(std::string_view text);
};

// False without a usable TELEGRAM_BOT_TOKEN; true when TELEGRAM_MODE is exactly "polling"; otherwise
// "Telegram requires polling mode; configured mode is unsupported or missing".
base::Result<bool> configured();

// Checks a batch before any of its updates is processed: every update_id a signed 64-bit integer
// from 0 to 9223372036854775806, none below the one before it.
base::Result<void> validate_batch(const std::vector<base::json::Value>& batch);

// Polls until cancelled or the inbox closes (success), or until the Bot API refuses polling, answers
// what is not a poll answer, sends a bad batch or the inbox refuses an event (the error).
boost::asio::awaitable<base::Result<void>> receive(adapters::telegram::TelegramAdapter adapter,
                                                   chat::EventSender inbox, Cancellation cancel,
                                                   Durations durations);

// Whether the caller ended because the Bot API refused the bot token (401 or 403, to getMe or to a
// poll): trying again cannot help.
bool token_refused(const base::Error& error);

// The host's Telegram caller: the gate again, getMe, the chat core's Telegram inbox, the loop.
boost::asio::awaitable<base::Result<void>> run_from_env(chat::ChatIngress ingress, Cancellation cancel);

}  // namespace bridge::telegram
