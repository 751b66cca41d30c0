// The chat core: admission, the run loop, dispatch, hand-off and publishers.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/chat/core.hpp"

#include <deque>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/async/task_set.hpp"
#include "base/log/log.hpp"
#include "bridge/chat/content.hpp"
#include "bridge/chat/turn.hpp"

namespace bridge::chat {

namespace {

namespace asio = boost::asio;
using adapters::core::IncomingEvent;
using adapters::core::admission::MessageKey;

struct Completed {
  Key key;
  Conversation conversation;
  TurnResult result;
};
using CompletedSender = base::async::mpsc::Sender<Completed>;
using OutputSender = base::async::mpsc::Sender<TurnOutput>;
using OutputReceiver = base::async::mpsc::Receiver<TurnOutput>;

base::log::Value code_field(const std::optional<std::int64_t>& code) {
  if (code) return base::log::Value(*code);
  return base::log::Value(base::log::display("None"));
}

bool addressed(const IncomingEvent& event) {
  const auto& m = event.message;
  return !m.author.is_bot && (!event.mention_required || m.mentions_bot || m.replies_to_bot);
}

// The turn of one job, as a task of the core; its conversation and result go back on `done`.
asio::awaitable<void> run_turn(std::string cwd, local::LocalConnector connector, Job job, Conversation conversation,
                               HandoffSender handoff, CompletedSender done) {
  Key key = job.key;
  TurnResult result = co_await turn(cwd, std::move(job), conversation, connector, std::move(handoff));
  (void)done.try_send(Completed{std::move(key), std::move(conversation), std::move(result)});
}

asio::awaitable<void> run_publisher(OutputReceiver outputs) {
  for (;;) {
    auto output = co_await outputs.recv();
    if (!output) co_return;
    auto published = co_await publish(std::move(*output));
    if (!published) {
      Diagnostic d = failure_diagnostic(published.error());
      base::log::warn(kChatTarget, "Chat reply failed; not replaying",
                      {{"error_class", d.error_class}, {"rpc_code", code_field(d.rpc_code)}});
    }
  }
}

}  // namespace

Chat::Chat()
    : Chat(base::async::mpsc::channel<Job>(kJobChannel), base::async::watch::make<bool>(false)) {}

Chat::Chat(JobChannel jobs, StopChannel stop)
    : jobs_tx_(std::move(jobs.first)),
      jobs_rx_(std::move(jobs.second)),
      slots_(std::make_shared<SlotTable>()),
      admissions_(adapters::core::admission::message_admissions()),
      permits_{base::async::Semaphore(kPlatformPermits), base::async::Semaphore(kPlatformPermits),
               base::async::Semaphore(kPlatformPermits), base::async::Semaphore(kPlatformPermits)},
      shutdown_(std::move(stop.first)),
      shutdown_rx_(std::move(stop.second)) {}

ChatIngress Chat::ingress() const { return ChatIngress(*this); }

ChatIngress::ChatIngress(const Chat& chat)
    : jobs_(*chat.jobs_tx_),
      slots_(chat.slots_),
      admissions_(chat.admissions_),
      permits_(chat.permits_),
      shutdown_(chat.shutdown_rx_) {}

template <class PlatformInput>
EventOutcome ChatIngress::admit(std::size_t index, const PlatformInput& prototype, IncomingEvent event) const {
  const std::string_view platform = kPlatforms[index];
  std::lock_guard lock(slots_->mutex);
  if (!addressed(event)) return EventOutcome::dropped();
  Key key{platform, event.conversation};
  const bool known = slots_->slots.contains(key);
  if (!known && slots_->counts[index] >= kPlatformConversations) {
    // Dropped as not admitted: refusing the event as closed would end the platform's caller.
    base::log::warn(kChatTarget, "Chat conversation capacity exhausted; new identity not allocated",
                    {{"provider", platform}});
    return EventOutcome::dropped();
  }
  const MessageKey admission = MessageKey::scoped(platform, event.conversation, event.message.id);
  return admissions_->admit<IncomingEvent>(admission, [&]() -> EventOutcome {
    auto permit = permits_[index].try_acquire();
    if (!permit) return EventOutcome::full(std::move(event));
    Job job{Input(PlatformInput{prototype.adapter, std::move(event)}), std::move(*permit), key};
    auto sent = jobs_.try_send(std::move(job));
    if (!sent) {
      Job back = std::move(sent.error().value);
      IncomingEvent returned = std::move(std::get<PlatformInput>(back.input).event);
      if (sent.error().full()) return EventOutcome::full(std::move(returned));
      return EventOutcome::closed(std::move(returned));
    }
    if (!known) {
      slots_->slots.emplace(key, Slot{});
      ++slots_->counts[index];
    }
    return EventOutcome::queued();
  });
}

EventSender ChatIngress::slack(adapters::slack::SlackAdapter adapter) const {
  auto self = std::make_shared<ChatIngress>(*this);
  auto prototype = std::make_shared<SlackInput>(SlackInput{std::move(adapter), {}});
  return EventSender(permits_[0], shutdown_,
                     [self, prototype](IncomingEvent event) { return self->admit(0, *prototype, std::move(event)); });
}

EventSender ChatIngress::telegram(adapters::telegram::TelegramAdapter adapter) const {
  auto self = std::make_shared<ChatIngress>(*this);
  auto prototype = std::make_shared<TelegramInput>(TelegramInput{std::move(adapter), {}});
  return EventSender(permits_[1], shutdown_,
                     [self, prototype](IncomingEvent event) { return self->admit(1, *prototype, std::move(event)); });
}

asio::awaitable<void> Chat::run(Chat chat, local::LocalConnector connector, std::string cwd) {
  auto executor = co_await asio::this_coro::executor;
  // The job channel closes once every ingress and inbox sender has gone.
  chat.jobs_tx_.reset();
  auto& jobs = chat.jobs_rx_;
  auto [handoff_tx, handoff_rx] = base::async::mpsc::channel<HandoffRequest>(kHandoffChannel);
  auto [done_tx, done_rx] = base::async::mpsc::unbounded_channel<Completed>();
  std::array<std::optional<OutputSender>, kPlatformCount> outputs;
  base::async::TaskSet publishers(executor);
  for (auto& out : outputs) {
    auto [tx, rx] = base::async::mpsc::channel<TurnOutput>(kPublicationChannel);
    out = std::move(tx);
    publishers.spawn(run_publisher(std::move(rx)));
  }
  base::async::TaskSet turns(executor);
  std::deque<Job> backlog;
  std::unordered_set<Key, KeyHash> busy;
  bool open = true;

  auto drain = [&] {
    while (open) {
      auto next = jobs.try_recv();
      if (next) {
        backlog.push_back(std::move(*next));
      } else {
        if (next.error() == base::async::mpsc::TryRecvError::Disconnected) open = false;
        break;
      }
    }
  };

  for (;;) {
    // Dispatch: the oldest waiting job of every conversation without a turn in flight.
    drain();
    for (auto it = backlog.begin(); it != backlog.end();) {
      if (busy.contains(it->key)) {
        ++it;
        continue;
      }
      Job job = std::move(*it);
      backlog.erase(it);
      busy.insert(job.key);
      std::optional<Conversation> conversation;
      {
        std::lock_guard lock(chat.slots_->mutex);
        Slot& slot = chat.slots_->slots[job.key];
        conversation = std::move(slot.conversation);
        slot.conversation.reset();
        if (!conversation) {
          local::LocalConnection connection = connector.connect_with_control(executor);
          auto control = std::make_shared<ConversationControl>();
          control->routing = connection.routing;
          control->responder = connection.owner;
          slot.control = control;
          conversation.emplace(Conversation{std::nullopt, Client(std::move(connection.stream)), control, false, false});
        }
      }
      turns.spawn(run_turn(cwd, connector, std::move(job), std::move(*conversation), handoff_tx, done_tx));
      it = backlog.begin();
    }
    if (!open && backlog.empty() && busy.empty()) break;

    auto got = co_await base::async::select(base::async::when(open, jobs), handoff_rx, done_rx);
    if (got.index() == 0) {
      auto job = std::get<0>(std::move(got));
      if (job) {
        backlog.push_back(std::move(*job));
      } else {
        open = false;
      }
    } else if (got.index() == 1) {
      auto request = std::get<1>(std::move(got));
      if (!request) continue;
      drain();
      std::vector<Job> handed;
      for (auto it = backlog.begin(); it != backlog.end();) {
        if (it->key == request->key) {
          handed.push_back(std::move(*it));
          it = backlog.erase(it);
        } else {
          ++it;
        }
      }
      // A turn that no longer waits drops them: their permits come free, nothing answers them.
      (void)request->reply.send(std::move(handed));
    } else {
      auto completed = std::get<2>(std::move(got));
      if (!completed) continue;
      {
        std::lock_guard lock(chat.slots_->mutex);
        chat.slots_->slots[completed->key].conversation = std::move(completed->conversation);
      }
      busy.erase(completed->key);
      const std::string_view provider = completed->key.platform;
      if (!completed->result) {
        Diagnostic d = failure_diagnostic(completed->result.error());
        base::log::warn(kChatTarget, "Chat turn failed or outcome uncertain; not replaying",
                        {{"provider", provider}, {"error_class", d.error_class}, {"rpc_code", code_field(d.rpc_code)}});
      } else if (*completed->result) {
        auto& out = outputs[platform_index(provider)];
        if (!out || !out->try_send(std::move(**completed->result))) {
          base::log::warn(kChatTarget, "Chat text outbox full or closed; reply dropped", {{"provider", provider}});
        }
      }
    }
  }

  // Shutdown: the publishers finish what was queued, then everything goes.
  for (auto& out : outputs) out.reset();
  co_await publishers.wait_all();
}

}  // namespace bridge::chat
