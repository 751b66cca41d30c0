// The chat core: admission, the run loop, dispatch, hand-off and publishers.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/chat/core.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include <boost/asio/this_coro.hpp>

#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/async/task_set.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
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
  std::optional<Job> unstarted;  // the job of a turn that found no worker to start
};

// The answer to a message that waited for a worker longer than allowed.
using adapters::core::inbox::kNotTaken;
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
                               HandoffSender handoff, CompletedSender done, std::shared_ptr<StartGate> gate) {
  Key key = job.key;
  std::optional<Job> held(std::move(job));
  TurnResult result = co_await turn(cwd, held, conversation, connector, std::move(handoff), *gate);
  std::optional<Job> unstarted;
  if (!result && result.error().is(AcpError::Kind::Startup) && held) unstarted = std::move(held);
  held.reset();
  (void)done.try_send(Completed{std::move(key), std::move(conversation), std::move(result), std::move(unstarted)});
}

// Sends a tick now and then, so that messages waiting for a worker try again.
asio::awaitable<void> run_ticks(base::async::mpsc::Sender<bool> ticks, std::chrono::milliseconds every) {
  for (;;) {
    co_await base::async::sleep(every);
    if (ticks.is_closed()) co_return;
    (void)ticks.try_send(true);
  }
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

bool SlotTable::make_room(std::size_t index, bool owner) {
  const auto now = std::chrono::steady_clock::now();
  const std::string_view platform = kPlatforms[index];
  auto stranger = slots.end();
  auto own = slots.end();
  for (auto it = slots.begin(); it != slots.end(); ++it) {
    const Slot& slot = it->second;
    if (it->first.platform != platform || !slot.conversation || slot.use.use_count() != 1) continue;
    const bool past = now - slot.last_used >= idle_limit;
    auto& best = slot.owner ? own : stranger;
    if (!(slot.owner ? owner && past : owner || past)) continue;
    if (best == slots.end() || slot.last_used < best->second.last_used) best = it;
  }
  auto victim = stranger != slots.end() ? stranger : own;
  if (victim == slots.end()) return false;
  Slot& slot = victim->second;
  RetiredConversation kept{std::move(slot.conversation->init),
                           slot.control ? slot.control->native_id() : std::nullopt, slot.conversation->bound,
                           slot.conversation->setup_started, slot.owner};
  Key key = victim->first;
  // Its connection to the hub closes here; the agent session stays with the pool.
  slots.erase(victim);
  --counts[index];
  if (auto old = retired.find(key); old != retired.end()) {
    retired_order.erase(old->second.second);
    retired.erase(old);
  }
  if (retired.size() >= kRetiredConversations) {
    retired.erase(retired_order.front());
    retired_order.pop_front();
  }
  retired_order.push_back(key);
  retired.emplace(std::move(key), std::pair{std::move(kept), std::prev(retired_order.end())});
  return true;
}

std::optional<RetiredConversation> SlotTable::take_retired(const Key& key) {
  auto it = retired.find(key);
  if (it == retired.end()) return std::nullopt;
  RetiredConversation kept = std::move(it->second.first);
  retired_order.erase(it->second.second);
  retired.erase(it);
  return kept;
}

void SlotTable::release(const Key& key) {
  auto it = slots.find(key);
  if (it == slots.end()) return;
  slots.erase(it);
  --counts[platform_index(key.platform)];
}

Chat::Chat()
    : Chat(base::async::mpsc::channel<Job>(kJobChannel), base::async::watch::make<bool>(false)) {}

Chat::Chat(JobChannel jobs, StopChannel stop)
    : jobs_tx_(std::move(jobs.first)),
      jobs_rx_(std::move(jobs.second)),
      slots_(std::make_shared<SlotTable>()),
      durations_(ChatDurations::from_env()),
      admissions_(adapters::core::admission::message_admissions()),
      permits_{base::async::Semaphore(kPlatformPermits), base::async::Semaphore(kPlatformPermits),
               base::async::Semaphore(kPlatformPermits), base::async::Semaphore(kPlatformPermits)},
      bound_permits_{base::async::Semaphore(kPlatformPermits), base::async::Semaphore(kPlatformPermits),
                     base::async::Semaphore(kPlatformPermits), base::async::Semaphore(kPlatformPermits)},
      shutdown_(std::move(stop.first)),
      shutdown_rx_(std::move(stop.second)) {
  slots_->idle_limit = durations_.conversation_idle;
}

ChatIngress Chat::ingress() const { return ChatIngress(*this); }

ChatIngress::ChatIngress(const Chat& chat)
    : jobs_(*chat.jobs_tx_),
      slots_(chat.slots_),
      admissions_(chat.admissions_),
      permits_(chat.permits_),
      bound_permits_(chat.bound_permits_),
      shutdown_(chat.shutdown_rx_) {}

template <class PlatformInput>
EventOutcome ChatIngress::admit(std::size_t index, const PlatformInput& prototype, IncomingEvent event) const {
  const std::string_view platform = kPlatforms[index];
  std::lock_guard lock(slots_->mutex);
  if (!addressed(event)) return EventOutcome::dropped();
  Key key{platform, event.conversation};
  const bool known = slots_->slots.contains(key);
  if (!known && slots_->counts[index] >= kPlatformConversations && !slots_->make_room(index, false)) {
    // Dropped as not admitted: refusing the event as closed would end the platform's caller.
    base::log::warn(kChatTarget, "Chat conversation capacity exhausted; new identity not allocated",
                    {{"provider", platform}});
    return EventOutcome::dropped();
  }
  // A conversation with an agent session takes a place kept for such conversations first.
  const bool bound = known && slots_->slots.at(key).has_session();
  const MessageKey admission = MessageKey::scoped(platform, event.conversation, event.message.id);
  return admissions_->admit<IncomingEvent>(admission, [&]() -> EventOutcome {
    auto permit = bound ? bound_permits_[index].try_acquire() : permits_[index].try_acquire();
    if (!permit && bound) permit = permits_[index].try_acquire();
    if (!permit) return EventOutcome::full(std::move(event));
    auto use = known ? slots_->slots.at(key).use : std::make_shared<SlotUse>();
    Job job{Input(PlatformInput{prototype.adapter, std::move(event)}), std::move(*permit), key, use, std::nullopt};
    auto sent = jobs_.try_send(std::move(job));
    if (!sent) {
      Job back = std::move(sent.error().value);
      IncomingEvent returned = std::move(std::get<PlatformInput>(back.input).event);
      if (sent.error().full()) return EventOutcome::full(std::move(returned));
      return EventOutcome::closed(std::move(returned));
    }
    if (!known) {
      Slot slot;
      slot.use = std::move(use);
      slots_->slots.emplace(key, std::move(slot));
      ++slots_->counts[index];
    }
    slots_->slots.at(key).last_used = std::chrono::steady_clock::now();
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
  // Jobs that found no worker to start their conversation, oldest first; their keys stay busy.
  // One of them tries again whenever a turn ends (a worker may be free) and at every tick: first
  // those of conversations that have an agent session (their idle worker went to another
  // conversation), so that a warm conversation's turn does not wait behind new conversations'
  // set-ups.
  std::deque<Job> resuming;
  std::deque<Job> waiting;
  auto any_waiting = [&] { return !resuming.empty() || !waiting.empty(); };
  bool retry = false;
  const ChatDurations durations = chat.durations_;
  auto gate = std::make_shared<StartGate>();
  auto [ticks_tx, ticks] = base::async::mpsc::channel<bool>(1);
  base::async::TaskSet ticker(executor);
  ticker.spawn(run_ticks(std::move(ticks_tx), durations.start_retry));

  // Under the slot lock: a conversation without an agent session yet (nor a failed attempt at one).
  auto unstarted = [&](const Key& key) {
    auto it = chat.slots_->slots.find(key);
    if (it == chat.slots_->slots.end()) return false;
    const Slot& slot = it->second;
    if (slot.control && slot.control->native_id()) return false;
    return !slot.conversation || (!slot.conversation->bound && !slot.conversation->setup_started);
  };
  auto start = [&](Job job) {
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
        // A conversation that gave up its place takes up its agent session again.
        if (auto kept = chat.slots_->take_retired(job.key)) {
          // An initialised conversation that will talk to the hub again introduces itself first.
          conversation->reconnected = kept->init && (kept->bound || !kept->setup_started);
          conversation->init = std::move(kept->init);
          conversation->bound = kept->bound;
          conversation->setup_started = kept->setup_started;
          if (kept->native) control->set_native(std::move(*kept->native));
          slot.owner = slot.owner || kept->owner;
        }
      }
    }
    turns.spawn(run_turn(cwd, connector, std::move(job), std::move(*conversation), handoff_tx, done_tx, gate));
  };
  // A job that waited too long for a worker: answered so, and a conversation that never started
  // gives its place back.
  auto give_up = [&](Job job) {
    base::log::warn(kChatTarget, "Chat message found no free worker in time; answered as not taken",
                    {{"provider", job.key.platform}});
    Key key = job.key;
    base::json::Value text(base::json::Object{{"type", "text"}, {"text", kNotTaken}});
    TurnOutput output{std::move(job.input), {std::move(text)}, std::move(job.permit)};
    auto& out = outputs[platform_index(key.platform)];
    if (!out || !out->try_send(std::move(output)))
      base::log::warn(kChatTarget, "Chat text outbox full or closed; reply dropped", {{"provider", key.platform}});
    job.use.reset();
    busy.erase(key);
    const bool others = std::any_of(backlog.begin(), backlog.end(), [&](const Job& j) { return j.key == key; });
    std::lock_guard lock(chat.slots_->mutex);
    if (!others && unstarted(key)) chat.slots_->release(key);
  };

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
    drain();
    // Jobs that waited too long for a worker, then the oldest waiting one when a worker may be free.
    const auto now = std::chrono::steady_clock::now();
    // Once the job channel has closed nothing new comes, and waiting jobs are answered at once, so
    // that the core ends.
    for (auto* queue : {&resuming, &waiting}) {
      while (!queue->empty() && (!open || now - *queue->front().waiting_since >= durations.start_wait)) {
        Job job = std::move(queue->front());
        queue->pop_front();
        give_up(std::move(job));
      }
    }
    if (retry && any_waiting()) {
      auto& queue = resuming.empty() ? waiting : resuming;
      Job job = std::move(queue.front());
      queue.pop_front();
      start(std::move(job));
    }
    retry = false;
    // Dispatch: the oldest waiting job of every conversation without a turn in flight. While jobs
    // wait for a worker, a new conversation's job waits behind them.
    for (auto it = backlog.begin(); it != backlog.end();) {
      if (busy.contains(it->key)) {
        ++it;
        continue;
      }
      Job job = std::move(*it);
      backlog.erase(it);
      busy.insert(job.key);
      bool queue = false;
      if (any_waiting()) {
        std::lock_guard lock(chat.slots_->mutex);
        queue = unstarted(job.key);
      }
      if (queue) {
        job.waiting_since = std::chrono::steady_clock::now();
        waiting.push_back(std::move(job));
      } else {
        start(std::move(job));
      }
      it = backlog.begin();
    }
    if (!open && backlog.empty() && busy.empty()) break;

    auto got = co_await base::async::select(base::async::when(open, jobs), handoff_rx, done_rx,
                                            base::async::when(any_waiting(), ticks));
    if (got.index() == 3) {
      retry = true;
    } else if (got.index() == 0) {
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
      bool session = false;
      {
        std::lock_guard lock(chat.slots_->mutex);
        Slot& slot = chat.slots_->slots[completed->key];
        slot.conversation = std::move(completed->conversation);
        slot.last_used = std::chrono::steady_clock::now();
        session = slot.has_session();
      }
      const std::string_view provider = completed->key.platform;
      if (completed->unstarted) {
        // No worker could start the conversation: the job waits for one, its key still busy.
        Job job = std::move(*completed->unstarted);
        if (!job.waiting_since) job.waiting_since = std::chrono::steady_clock::now();
        auto& queue = session ? resuming : waiting;
        auto at = std::find_if(queue.begin(), queue.end(),
                               [&](const Job& j) { return *j.waiting_since > *job.waiting_since; });
        queue.insert(at, std::move(job));
        continue;
      }
      // A turn ended: its worker may be free for a job that waits.
      retry = true;
      busy.erase(completed->key);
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
  ticker.abort_all();
  for (auto& out : outputs) out.reset();
  co_await publishers.wait_all();
}

}  // namespace bridge::chat
