// The publisher's control loop: one task owns the control socket and the tables of publications,
// access requests and exposures; commands, control frames and keep-alive ticks reach it through
// one select, and each stream a claimed exposure opens runs in that exposure's task set.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <deque>
#include <map>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "base/async/select.hpp"
#include "base/async/task_set.hpp"
#include "sdk/host_access/internal.hpp"
#include "sdk/host_access/publisher.hpp"
#include "sdk/types/wording.hpp"

namespace sdk::host_access::relay {

PublishedExposure::PublishedExposure(base::async::watch::Sender<bool> stop, Uuid exposure, CommandSender commands)
    : stop_(std::move(stop)), exposure_(exposure), commands_(std::move(commands)) {}

PublishedExposure::PublishedExposure(PublishedExposure&& other) noexcept
    : stop_(std::exchange(other.stop_, std::nullopt)),
      exposure_(other.exposure_),
      commands_(std::exchange(other.commands_, std::nullopt)) {}

PublishedExposure& PublishedExposure::operator=(PublishedExposure&& other) noexcept {
  if (this != &other) {
    release();
    stop_ = std::move(other.stop_);
    exposure_ = other.exposure_;
    commands_ = std::move(other.commands_);
    other.stop_.reset();
    other.commands_.reset();
  }
  return *this;
}

PublishedExposure::~PublishedExposure() { release(); }

void PublishedExposure::release() {
  if (stop_) stop_->send(true);
  if (commands_) (void)commands_->try_send(PublisherCommand{PublisherCommand::Withdraw{exposure_, std::nullopt}});
  stop_.reset();
  commands_.reset();
}

namespace {

namespace asio = boost::asio;
using base::json::Object;
using base::json::Value;
using Clock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

struct Pending {
  Resource checked;
  base::async::oneshot::Sender<std::expected<PublishedExposure, HostError>> reply;
};

struct RequestEntry {
  Resource requested;
  std::optional<Resource> approved;
};

struct ExposureEntry {
  Resource operation;
  std::optional<WallClock::time_point> claim;
  base::async::watch::Receiver<bool> stop;
  std::unique_ptr<base::async::TaskSet> tasks;
  std::optional<base::async::watch::Sender<bool>> own_writer;
  bool exec_opened = false;
};

struct Withdrawn {
  base::async::oneshot::Sender<std::monostate> confirmed;
};
struct Stopped {
  Uuid handle;
};
struct Tick {};
using PongMarker = std::variant<Withdrawn, Stopped, Tick>;

// A stream task whose result the loop discards.
asio::awaitable<void> stream_task(Identity identity, std::string ticket, Resource operation,
                                  base::async::watch::Receiver<bool> stop, WallClock::time_point expiry,
                                  HostDurations durations) {
  auto serving = relay_stream_loop(std::move(identity), std::move(ticket), std::move(operation), std::move(stop),
                                   expiry, durations);
  (void)co_await std::move(serving);
}

// A handle member holding a UUID, else nothing.
std::optional<Uuid> handle_of(const Value& frame) {
  const Value* h = frame.find("handle");
  if (!h || !h->is_string()) return std::nullopt;
  auto id = Uuid::parse(h->as_string());
  if (!id) return std::nullopt;
  return *id;
}

class Loop {
 public:
  Loop(Connection& control, Identity identity, CommandSender self, EventSink<PublisherEvent> events,
       HostDurations durations, asio::any_io_executor ex)
      : control_(control),
        identity_(std::move(identity)),
        self_(std::move(self)),
        events_(std::move(events)),
        durations_(durations),
        ex_(std::move(ex)) {}

  asio::awaitable<std::expected<void, HostError>> command(PublisherCommand command);
  asio::awaitable<std::expected<void, HostError>> frame(Value frame);
  asio::awaitable<std::expected<void, HostError>> tick();

 private:
  // Takes the frame by value: the coroutine starts after the caller's temporaries are gone.
  asio::awaitable<std::expected<void, HostError>> send_frame(Value value) {
    auto sending = send(control_, value, durations_);
    co_return co_await std::move(sending);
  }
  asio::awaitable<std::expected<void, HostError>> ping(PongMarker marker) {
    pings_.push_back(std::move(marker));
    auto sending = send_frame(Object{{"type", "ping"}});
    co_return co_await std::move(sending);
  }
  asio::awaitable<void> remove_exposure(Uuid id) {
    auto it = exposures_.find(id);
    if (it == exposures_.end()) co_return;
    auto entry = std::move(it->second);
    exposures_.erase(it);
    entry->tasks->abort_all();
    co_await entry->tasks->wait_all();
  }
  std::expected<void, HostError> emit(PublisherEvent event) { return publish_event(events_, std::move(event)); }
  ExposureEntry& add_exposure(const Uuid& id, Resource operation, base::async::watch::Receiver<bool> stop,
                              std::optional<base::async::watch::Sender<bool>> own_writer) {
    auto entry = std::make_unique<ExposureEntry>(ExposureEntry{std::move(operation), std::nullopt, std::move(stop),
                                                               std::make_unique<base::async::TaskSet>(detail::unstranded(ex_)),
                                                               std::move(own_writer), false});
    auto& slot = exposures_[id];
    if (slot) slot->tasks->abort_all();
    slot = std::move(entry);
    return *slot;
  }

  asio::awaitable<std::expected<void, HostError>> publish(PublisherCommand::Publish publish);
  asio::awaitable<std::expected<void, HostError>> withdraw(PublisherCommand::Withdraw withdraw);
  asio::awaitable<std::expected<void, HostError>> decide(PublisherCommand::Decide decide);
  asio::awaitable<std::expected<void, HostError>> decided(OwnerDecision decision, Uuid handle);

  Connection& control_;
  Identity identity_;
  CommandSender self_;
  EventSink<PublisherEvent> events_;
  HostDurations durations_;
  asio::any_io_executor ex_;
  std::map<Uuid, Pending> pending_;
  std::map<Uuid, RequestEntry> requests_;
  std::map<Uuid, std::unique_ptr<ExposureEntry>> exposures_;
  std::deque<PongMarker> pings_;
  Clock::time_point last_seen_ = Clock::now();
};

using Step = std::expected<void, HostError>;

asio::awaitable<Step> Loop::tick() {
  if (Clock::now() - last_seen_ >= durations_.silence) co_return std::unexpected(failed("publisher control timed out"));
  auto pinging = ping(Tick{});
  co_return co_await std::move(pinging);
}

asio::awaitable<Step> Loop::command(PublisherCommand command) {
  if (auto* p = std::get_if<PublisherCommand::Publish>(&command.value)) co_return co_await publish(std::move(*p));
  if (auto* w = std::get_if<PublisherCommand::Withdraw>(&command.value)) co_return co_await withdraw(std::move(*w));
  if (auto* f = std::get_if<PublisherCommand::Flush>(&command.value)) {
    (void)f->done.send(std::monostate{});
    co_return Step();
  }
  co_return co_await decide(std::move(std::get<PublisherCommand::Decide>(command.value)));
}

asio::awaitable<Step> Loop::publish(PublisherCommand::Publish publish) {
  if (publish.reply.is_closed()) co_return Step();
  if (pending_.size() + exposures_.size() >= kPublisherCapacity) {
    (void)publish.reply.send(std::unexpected(failed("host publication capacity reached")));
    co_return Step();
  }
  const Uuid publisher = Uuid::v4();
  auto sending = send_frame(write_publish(publisher, publish.agent, publish.operation));
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent;
  pending_.emplace(publisher, Pending{std::move(publish.checked), std::move(publish.reply)});
  co_return Step();
}

asio::awaitable<Step> Loop::withdraw(PublisherCommand::Withdraw withdraw) {
  co_await remove_exposure(withdraw.exposure);
  auto sending = send_frame(write_withdraw(withdraw.exposure));
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent;
  if (withdraw.confirmed) {
    auto pinging = ping(Withdrawn{std::move(*withdraw.confirmed)});
    co_return co_await std::move(pinging);
  }
  co_return Step();
}

asio::awaitable<Step> Loop::decided(OwnerDecision decision, Uuid handle) {
  switch (decision) {
    case OwnerDecision::Allow: {
      auto it = requests_.find(handle);
      if (it == requests_.end()) co_return std::unexpected(failed("unknown host request"));
      auto checked = validate_exec_publication(it->second.requested);
      if (!checked) co_return std::unexpected(checked.error());
      auto sending = send_frame(write_decision(decision, handle));
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent;
      // The table may have changed while the frame went out.
      if (auto again = requests_.find(handle); again != requests_.end()) again->second.approved = std::move(*checked);
      co_return Step();
    }
    case OwnerDecision::Decline: {
      auto sending = send_frame(write_decision(decision, handle));
      co_return co_await std::move(sending);
    }
    case OwnerDecision::Stop: {
      auto it = exposures_.find(handle);
      if (it != exposures_.end() && it->second->own_writer && !it->second->claim) {
        co_await remove_exposure(handle);
        auto sending = send_frame(write_withdraw(handle));
        auto sent = co_await std::move(sending);
        if (!sent) co_return sent;
        auto pinging = ping(Stopped{handle});
        co_return co_await std::move(pinging);
      }
      auto sending = send_frame(write_decision(decision, handle));
      co_return co_await std::move(sending);
    }
  }
  co_return Step();
}

asio::awaitable<Step> Loop::decide(PublisherCommand::Decide decide) {
  auto deciding = decided(decide.decision, decide.handle);
  auto result = co_await std::move(deciding);
  (void)decide.reply.send(std::move(result));
  co_return Step();  // a decision's failure is only replied
}

asio::awaitable<Step> Loop::frame(Value frame) {
  last_seen_ = Clock::now();
  auto type = field(frame, "type");
  if (!type) co_return std::unexpected(type.error());

  if (*type == "pong") {
    if (pings_.empty()) co_return Step();
    PongMarker marker = std::move(pings_.front());
    pings_.pop_front();
    if (auto* w = std::get_if<Withdrawn>(&marker)) (void)w->confirmed.send(std::monostate{});
    if (auto* s = std::get_if<Stopped>(&marker))
      co_return emit(PublisherEvent{PublisherEvent::Closed{s->handle, RelayRequestState{"stopped"}}});
    co_return Step();
  }
  if (*type == "published") {
    auto reply = wire::read_publication_reply(frame);
    if (!reply) co_return std::unexpected(HostError::invalid_payload(reply.error()));
    const auto* published = std::get_if<wire::Published>(&*reply);
    if (!published) co_return std::unexpected(HostError::invalid_payload("unknown variant"));
    auto node = pending_.extract(published->publisher);
    if (node.empty()) co_return std::unexpected(failed("unexpected publication receipt"));
    auto [writer, reader] = base::async::watch::make<bool>(false);
    add_exposure(published->exposure, std::move(node.mapped().checked), std::move(reader), std::nullopt);
    // A caller that went away drops the exposure again, which withdraws it through the queue.
    (void)node.mapped().reply.send(PublishedExposure(std::move(writer), published->exposure, self_));
    co_return Step();
  }
  if (*type == "unavailable") {
    const Value* publisher = frame.find("publisher");
    if (!publisher || !publisher->is_string()) co_return Step();
    auto id = Uuid::parse(publisher->as_string());
    if (!id) co_return Step();
    auto node = pending_.extract(*id);
    if (!node.empty()) (void)node.mapped().reply.send(std::unexpected(HostError::unavailable()));
    co_return Step();
  }
  if (*type == "request") {
    if (!events_) {
      const Value* h = frame.find("handle");
      auto sending = send_frame(Object{{"type", "decline"}, {"handle", h ? *h : Value()}});
      co_return co_await std::move(sending);
    }
    Value rest = frame;
    rest.as_object().erase("type");
    auto notice = read_host_request_notice(rest);
    if (!notice) co_return std::unexpected(HostError::invalid_payload(notice.error()));
    requests_[notice->handle] = RequestEntry{notice->operation, std::nullopt};
    co_return emit(PublisherEvent{PublisherEvent::Request{std::move(*notice)}});
  }

  auto handle = handle_of(frame);
  if (!handle) co_return Step();

  if (*type == "choice") {
    const Value* c = frame.find("choice");
    auto choice = c ? read_host_owner_choice(*c) : ReadResult<HostOwnerChoice>(std::unexpected(sdk::types::missing_field("choice")));
    if (!choice) co_return std::unexpected(HostError::invalid_payload(choice.error()));
    auto node = requests_.extract(*handle);
    if (*choice == HostOwnerChoice::Approved) {
      if (node.empty() || !node.mapped().approved) co_return std::unexpected(failed("unexpected interactive approval"));
      auto [writer, reader] = base::async::watch::make<bool>(false);
      add_exposure(*handle, std::move(*node.mapped().approved), std::move(reader), std::move(writer));
    }
    co_return emit(PublisherEvent{PublisherEvent::Choice{*handle, *choice}});
  }
  if (*type == "expired") {
    requests_.erase(*handle);
    co_await remove_exposure(*handle);
    co_return emit(PublisherEvent{PublisherEvent::Expired{*handle}});
  }
  if (*type == "closed" || *type == "stop") {
    RelayRequestState state{"stopped"};
    if (*type == "closed") {
      auto s = field(frame, "state");
      if (!s) co_return std::unexpected(s.error());
      state.text = std::move(*s);
    }
    co_await remove_exposure(*handle);
    co_return emit(PublisherEvent{PublisherEvent::Closed{*handle, std::move(state)}});
  }
  if (*type == "ready") {
    const Value* p = frame.find("port");
    const auto* n = p ? p->if_number() : nullptr;
    auto c = n ? sdk::types::classify(*n) : sdk::types::NumberClass{sdk::types::NumberClass::Kind::Float};
    if (!n || c.kind != sdk::types::NumberClass::Kind::Unsigned || c.u > 65535) {
      const std::string found = p ? sdk::types::describe(*p) : "null";
      co_return std::unexpected(HostError::invalid_payload(sdk::types::invalid_value(found, "u16")));
    }
    co_return emit(PublisherEvent{PublisherEvent::Ready{*handle, static_cast<std::uint16_t>(c.u)}});
  }

  auto it = exposures_.find(*handle);
  if (it == exposures_.end()) co_return Step();
  ExposureEntry& entry = *it->second;
  if (*type == "claimed") {
    auto notice = read_claim_notice(frame);
    if (!notice) co_return std::unexpected(HostError::invalid_payload(notice.error()));
    if (notice->exposure != *handle) co_return std::unexpected(failed("wrong exposure"));
    entry.claim = WallClock::time_point(std::chrono::milliseconds(
        std::min<std::uint64_t>(notice->expires_at_ms, static_cast<std::uint64_t>(INT64_MAX / 1'000'000))));
    co_return emit(PublisherEvent{PublisherEvent::Claimed{*handle, notice->exposure, notice->expires_at_ms}});
  }
  if (*type == "open") {
    if (entry.exec_opened || entry.stop.borrow()) co_return Step();
    if (entry.tasks->size() >= kPublisherCapacity) co_return Step();
    if (!entry.claim) co_return std::unexpected(failed("unclaimed exposure"));
    auto ticket = field(frame, "ticket");
    if (!ticket) co_return std::unexpected(ticket.error());
    if (std::holds_alternative<ExecResource>(entry.operation)) entry.exec_opened = true;
    entry.tasks->spawn(stream_task(identity_, std::move(*ticket), entry.operation, entry.stop, *entry.claim, durations_));
  }
  co_return Step();
}

asio::awaitable<HostError> run(Connection control, Identity identity, CommandSender self,
                               base::async::mpsc::Receiver<PublisherCommand> commands, EventSink<PublisherEvent> events,
                               HostDurations durations) {
  auto ex = co_await asio::this_coro::executor;
  auto [frames_tx, frames] = base::async::mpsc::channel<std::expected<Value, HostError>>(1);
  auto [ticks_tx, ticks] = base::async::mpsc::unbounded_channel<std::monostate>();
  auto stop_reader = std::make_shared<detail::StopSwitch>();
  auto stop_ticker = std::make_shared<detail::StopSwitch>();
  detail::spawn_stoppable(ex, detail::read_events(control, std::move(frames_tx), stop_reader), stop_reader);
  detail::spawn_stoppable(ex, detail::tick(durations.heartbeat, std::move(ticks_tx), stop_ticker), stop_ticker);
  struct Closer {
    std::shared_ptr<detail::StopSwitch> reader, ticker;
    ~Closer() {
      reader->stop();
      ticker->stop();
    }
  } closer{stop_reader, stop_ticker};

  Loop loop(control, std::move(identity), std::move(self), std::move(events), durations, ex);
  base::async::Rotation fair;  // the branches take turns
  for (;;) {
    auto got = co_await base::async::select(fair, commands, frames, ticks);
    Step step;
    if (got.index() == 0) {
      auto& command = std::get<0>(got);
      if (!command) continue;  // cannot happen: the loop holds a sender
      auto handling = loop.command(std::move(*command));
      step = co_await std::move(handling);
    } else if (got.index() == 1) {
      auto& frame = std::get<1>(got);
      if (!frame) co_return failed("host transport closed");
      if (!*frame) co_return std::move(frame->error());
      auto handling = loop.frame(std::move(**frame));
      step = co_await std::move(handling);
    } else {
      auto handling = loop.tick();
      step = co_await std::move(handling);
    }
    if (!step) co_return std::move(step.error());
  }
}

}  // namespace

asio::awaitable<HostError> relay_publisher_loop(Connection control, Identity identity, CommandSender self,
                                                base::async::mpsc::Receiver<PublisherCommand> commands,
                                                EventSink<PublisherEvent> events, HostDurations durations) {
  return detail::on_own_strand(
      run(std::move(control), std::move(identity), std::move(self), std::move(commands), std::move(events), durations));
}

}  // namespace sdk::host_access::relay
