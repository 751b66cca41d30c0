#pragma once
// The chat core: admits chat messages as jobs of their conversations, keeps one agent conversation
// per chat conversation over its own connection to the local hub, runs at most one turn at a time
// per conversation and hands each turn's reply to its platform's publisher.

#include <array>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "adapters/core/admission.hpp"
#include "adapters/core/inbox.hpp"
#include "adapters/core/records.hpp"
#include "adapters/slack/adapter.hpp"
#include "adapters/telegram/adapter.hpp"
#include "base/async/channel.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/watch.hpp"
#include "bridge/chat/durations.hpp"
#include "bridge/chat/types.hpp"
#include "bridge/local/hub.hpp"

namespace bridge::chat {

inline constexpr std::string_view kChatTarget = "vrell_acp::chat";

using EventSender = adapters::core::inbox::InputSender<adapters::core::IncomingEvent>;
using EventOutcome = adapters::core::inbox::SendOutcome<adapters::core::IncomingEvent>;
using RelayOutcome = adapters::core::inbox::SendOutcome<adapters::mirel::relay::Input>;
using RelayPublications = base::async::mpsc::Sender<adapters::mirel::relay::Publication>;

// Conversations whose retired state is kept, oldest given up first.
inline constexpr std::size_t kRetiredConversations = 4096;

// The slot table: one entry per conversation admitted. When a platform's table is full, a new
// conversation takes the place of the one idle longest (see make_room); the conversation it pushed
// out keeps its agent session, to be resumed when it speaks again.
struct SlotTable {
  std::mutex mutex;
  std::unordered_map<Key, Slot, KeyHash> slots;
  std::array<std::size_t, kPlatformCount> counts{};
  std::list<Key> retired_order;  // oldest first
  std::unordered_map<Key, std::pair<RetiredConversation, std::list<Key>::iterator>, KeyHash> retired;
  std::chrono::milliseconds idle_limit{300'000};

  // Under the lock, for a new conversation of `platform` when the table is full: retires the
  // conversation idle longest and frees its place. Only an idle conversation goes (nothing of it
  // queued, waiting or running); a stranger's message takes the place only of a stranger's
  // conversation idle past the limit; an owner's message that of any stranger's idle
  // conversation, else of an owner's conversation idle past the limit. False when none can go.
  bool make_room(std::size_t index, bool owner);
  // Under the lock: the retired state of `key`, taken out of the table.
  std::optional<RetiredConversation> take_retired(const Key& key);
  // Under the lock: drops the slot of a conversation that never started.
  void release(const Key& key);
};

class ChatIngress;

class Chat {
 public:
  Chat();
  ChatIngress ingress() const;

  // Runs until the job channel has closed and every admitted job is done, then finishes the queued
  // publications.
  static boost::asio::awaitable<void> run(Chat chat, local::LocalConnector connector, std::string cwd);

  // The jobs as admitted; for tests that look at admission without running the core.
  base::async::mpsc::Receiver<Job>& jobs() { return jobs_rx_; }

 private:
  friend class ChatIngress;
  using JobChannel = std::pair<base::async::mpsc::Sender<Job>, base::async::mpsc::Receiver<Job>>;
  using StopChannel = std::pair<base::async::watch::Sender<bool>, base::async::watch::Receiver<bool>>;
  Chat(JobChannel jobs, StopChannel stop);

  std::optional<base::async::mpsc::Sender<Job>> jobs_tx_;
  base::async::mpsc::Receiver<Job> jobs_rx_;
  std::shared_ptr<SlotTable> slots_;
  ChatDurations durations_;
  std::shared_ptr<adapters::core::admission::MessageAdmissions> admissions_;
  std::array<base::async::Semaphore, kPlatformCount> permits_;
  std::array<base::async::Semaphore, kPlatformCount> bound_permits_;
  base::async::watch::Sender<bool> shutdown_;
  base::async::watch::Receiver<bool> shutdown_rx_;
};

class ChatIngress {
 public:
  EventSender slack(adapters::slack::SlackAdapter adapter) const;
  EventSender telegram(adapters::telegram::TelegramAdapter adapter) const;
  // The relay inbox: each admitted input carries the configuration, a copy of the connector and
  // the publication sender its reply goes to.
  adapters::mirel::relay::Inbox mirel(std::shared_ptr<const adapters::mirel::Config> config,
                                      adapters::mirel::MirelAdapter adapter, RelayPublications publications) const;

 private:
  friend class Chat;
  ChatIngress(const Chat& chat);
  // The admission closure's work for one event of a Slack or Telegram caller.
  template <class PlatformInput>
  EventOutcome admit(std::size_t index, const PlatformInput& prototype, adapters::core::IncomingEvent event) const;
  // The same for one relay input (relay_ingress.cpp).
  RelayOutcome admit_relay(const MirelInput& prototype, adapters::mirel::relay::Input input) const;

  mutable base::async::mpsc::Sender<Job> jobs_;
  std::shared_ptr<SlotTable> slots_;
  std::shared_ptr<adapters::core::admission::MessageAdmissions> admissions_;
  mutable std::array<base::async::Semaphore, kPlatformCount> permits_;
  // Kept for conversations that already have an agent session: a flood of new conversations,
  // waiting for workers and allocations, must not hold every place a warm conversation needs.
  mutable std::array<base::async::Semaphore, kPlatformCount> bound_permits_;
  base::async::watch::Receiver<bool> shutdown_;
};

}  // namespace bridge::chat
