#pragma once
// The chat core's units of work and conversation state: the message with what answers it
// (`Input`), an admitted message (`Job`), one agent conversation (`Conversation`) with the control
// it shares with its slot, and what a successful turn hands to its platform's publisher.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "adapters/core/records.hpp"
#include "adapters/mirel/config.hpp"
#include "adapters/mirel/publish.hpp"
#include "adapters/mirel/relay.hpp"
#include "adapters/slack/adapter.hpp"
#include "adapters/telegram/adapter.hpp"
#include "base/async/channel.hpp"
#include "base/async/semaphore.hpp"
#include "base/json/value.hpp"
#include "bridge/chat/acp.hpp"
#include "bridge/local/routing.hpp"

namespace bridge::chat {

inline constexpr std::size_t kPlatformPermits = 17;
// Room for every admitted job: each platform's permits and its places kept for bound conversations.
inline constexpr std::size_t kJobChannel = 2 * 4 * kPlatformPermits;
inline constexpr std::size_t kPlatformConversations = 256;
inline constexpr std::size_t kHandoffChannel = 68;
inline constexpr std::size_t kPublicationChannel = 17;

// Platform tags by index: the index picks the admission semaphore and the publication channel.
inline constexpr std::string_view kPlatforms[] = {"slack", "telegram", "teams", "mirel"};
inline constexpr std::size_t kPlatformCount = 4;
// Any tag beyond the first three publishes on the last channel.
std::size_t platform_index(std::string_view tag);

struct SlackInput {
  adapters::slack::SlackAdapter adapter;
  adapters::core::IncomingEvent event;
};
struct TelegramInput {
  adapters::telegram::TelegramAdapter adapter;
  adapters::core::IncomingEvent event;
};

// A relay message with its connector, the connector's configuration and the relay publication
// channel its reply goes to.
struct MirelInput {
  adapters::mirel::relay::Input input;
  adapters::mirel::MirelAdapter adapter;
  std::shared_ptr<const adapters::mirel::Config> config;
  base::async::mpsc::Sender<adapters::mirel::relay::Publication> publications;
};

// One message with what is needed to answer it.
using Input = std::variant<SlackInput, TelegramInput, MirelInput>;
std::string_view platform_of(const Input& input);
// The event of a Slack or Telegram input (a relay input has none).
const adapters::core::IncomingEvent& event_of(const Input& input);

// (platform tag, conversation reference)
struct Key {
  std::string_view platform;
  std::string conversation;
  bool operator==(const Key&) const = default;
};
struct KeyHash {
  std::size_t operator()(const Key& key) const;
};

// Held by every job of a slot's conversation and by the slot: the slot is in use while a job of it
// is queued, waiting for a worker or running.
struct SlotUse {};

struct Job {
  Input input;
  base::async::Permit permit;  // the platform's admission permit, released with the job
  Key key;
  std::shared_ptr<SlotUse> use;
  // When the job first found no worker to start its conversation (unset until then).
  std::optional<std::chrono::steady_clock::time_point> waiting_since;
};

// Shared by a conversation and its slot.
struct ConversationControl {
  std::shared_ptr<local::LocalRouting> routing;
  std::uint64_t responder = 0;
  mutable std::mutex mutex;
  std::optional<std::string> native;

  std::optional<std::string> native_id() const {
    std::lock_guard lock(mutex);
    return native;
  }
  void set_native(std::string id) {
    std::lock_guard lock(mutex);
    native = std::move(id);
  }
};

struct Conversation {
  std::optional<base::json::Value> init;
  Client client;
  std::shared_ptr<ConversationControl> control;
  bool bound = false;
  bool setup_started = false;
  // Taken up again, initialised, on a new connection after giving up its slot: the hub wants
  // initialize first.
  bool reconnected = false;
};

struct Slot {
  std::optional<Conversation> conversation;
  std::shared_ptr<ConversationControl> control;
  std::shared_ptr<SlotUse> use = std::make_shared<SlotUse>();
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  bool owner = false;  // a message of the relay identity's owner came here

  // The conversation has an agent session (it resumes rather than sets up when it starts again).
  bool has_session() const { return control && control->native_id().has_value(); }
};

// What a conversation keeps when it gives up its slot: enough to take up its agent session again
// (resuming it) when it speaks next, on a new connection.
struct RetiredConversation {
  std::optional<base::json::Value> init;
  std::optional<std::string> native;
  bool bound = false;
  bool setup_started = false;
  bool owner = false;
};

struct TurnOutput {
  Input input;
  std::vector<base::json::Value> content;
  // The admission permit of a message answered without a turn, held until the answer is published:
  // a burst of such answers then never outnumbers the platform's outbox.
  std::optional<base::async::Permit> permit = std::nullopt;
};

}  // namespace bridge::chat
