#include "runner/control/session.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <limits>
#include <type_traits>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/channel.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "base/text/text.hpp"
#include "runner/control/task.hpp"
#include "runner/protocol/commands.hpp"
#include "runner/state/store.hpp"

namespace runner::control {

namespace {

namespace asio = boost::asio;
using base::net::WsEvent;
using runner::lifecycle::Event;
using runner::protocol::BackendEvent;
using runner::protocol::RunnerEvent;

// A heartbeat period no timer can overflow on.
constexpr std::uint64_t kMaxHeartbeatSeconds = 365ull * 24 * 3600;

base::net::NetError net_error(base::net::NetErrorKind kind, std::string message) {
  base::net::NetError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// The command id a sent event is summarised with.
std::optional<std::string_view> command_id_of(const RunnerEvent& event) {
  using namespace runner::protocol;
  if (auto* e = std::get_if<AssignmentFileTransferResult>(&event.kind)) return e->result.command_id;
  if (auto* e = std::get_if<AssignmentLogResult>(&event.kind)) return e->command_id;
  if (auto* e = std::get_if<AssignmentResult>(&event.kind)) return e->command_id;
  if (auto* e = std::get_if<AssignmentFileResult>(&event.kind)) return e->command_id;
  return std::nullopt;
}

// A Dropped event that only reports the peer going away is the end of the stream, not a failure.
bool is_end_of_stream(const WsEvent& event) {
  return event.data == "End of file" || event.data == "stream truncated";
}

asio::awaitable<void> writer_task(runner::lifecycle::LifecycleLog log, std::shared_ptr<base::net::WsClient> ws,
                                  base::async::mpsc::Receiver<RunnerEvent> events, Connection connection,
                                  Millis limit) {
  for (;;) {
    auto next = events.recv();
    std::optional<RunnerEvent> event = co_await std::move(next);
    if (!event) break;
    auto text = event->to_json();
    if (!text) {
      connection.mark_closed(CloseCause::WriteFailed);
      co_return;
    }
    auto send = base::async::timeout(limit, ws->send_text(*text));
    auto sent = co_await std::move(send);
    if (!sent || !*sent) {
      connection.mark_closed(CloseCause::WriteFailed);
      co_return;
    }
    log.control_frame("written", event->name(), command_id_of(*event), connection.id(), text->size());
  }
  connection.mark_closed();
}

asio::awaitable<void> pump_task(std::shared_ptr<base::net::WsClient> ws, base::async::mpsc::Sender<WsEvent> frames) {
  for (;;) {
    auto next = ws->next();
    WsEvent event = co_await std::move(next);
    const bool last = event.kind == WsEvent::Kind::Close || event.kind == WsEvent::Kind::Dropped;
    auto send = frames.send(std::move(event));
    auto sent = co_await std::move(send);
    if (!sent || last) co_return;
  }
}

asio::awaitable<void> heartbeat_task(Connection connection, SessionConfig config,
                                     std::shared_ptr<Assignments> assignments, std::chrono::seconds period) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto next = std::chrono::steady_clock::now() + period;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    assignments->sweep_transfers();
    connection.send(heartbeat(config));
    next += period;
  }
}

// What a command the owners could not take is answered with, when its reply can carry a refusal:
// a failed assignment_result with the refusal's text, or a file result with the code
// "unavailable". Others (a log tail, a command that is not an assignment command) get nothing.
std::optional<RunnerEvent> refusal_answer(const BackendEvent& command) {
  using namespace runner::protocol;
  const auto result = [](const auto& c, std::optional<std::uint32_t> epoch = std::nullopt) {
    return RunnerEvent{AssignmentResult{c.command_id, c.assignment_id, c.agent_id, epoch, false, std::nullopt}};
  };
  const auto file = [](const auto& c) {
    AssignmentFileResult r;
    r.command_id = c.command_id;
    r.assignment_id = c.assignment_id;
    r.agent_id = c.agent_id;
    r.error = "unavailable";
    return r;
  };
  return std::visit(
      [&](const auto& c) -> std::optional<RunnerEvent> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AssignmentCreate> || std::is_same_v<T, AssignmentStop> ||
                      std::is_same_v<T, AssignmentDelete>) {
          return result(c);
        } else if constexpr (std::is_same_v<T, AssignmentStart>) {
          return result(c, c.launch_epoch);
        } else if constexpr (std::is_same_v<T, AssignmentFileRead> || std::is_same_v<T, AssignmentFileWrite> ||
                             std::is_same_v<T, AssignmentFileList> || std::is_same_v<T, AssignmentFileDelete>) {
          return RunnerEvent{file(c)};
        } else if constexpr (std::is_same_v<T, AssignmentFileTransfer>) {
          return RunnerEvent{AssignmentFileTransferResult{file(c), c.transfer_id, c.offset, c.total}};
        } else {
          return std::nullopt;
        }
      },
      command.kind);
}

std::string full_text(const base::Error& error) {
  std::string out;
  for (const auto& message : error.chain()) {
    if (!out.empty()) out += ": ";
    out += message;
  }
  return out;
}

}  // namespace

Millis Backoff::next(std::chrono::steady_clock::duration since_attempt_start) {
  if (since_attempt_start >= d_.backoff_reset) delay_ = d_.backoff_initial;
  Millis wait = delay_;
  delay_ = std::min(delay_ * 2, d_.backoff_max);
  return wait;
}

asio::awaitable<void> collect_inventory(std::vector<OwnerSnapshot> snapshots, Connection connection,
                                        std::string runner_id, Millis wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (auto& snapshot : snapshots) {
    if (!snapshot.ack) continue;
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    auto ack = base::async::timeout(left, snapshot.ack->recv());
    auto got = co_await std::move(ack);
    if (!got) break;
  }
  std::vector<runner::protocol::InventoryEntry> entries;
  for (auto& snapshot : snapshots) {
    if (auto entry = snapshot.entry.borrow()) entries.push_back(std::move(*entry));
  }
  connection.send(RunnerEvent{runner::protocol::RunnerInventory{std::move(runner_id), std::move(entries)}});
}

asio::awaitable<std::expected<Established, Outcome>> RunnerSession::connect_once(std::uint32_t attempt) {
  runner::proxy::DialOptions options;
  options.connect_timeout = durations_.attempt_timeout + Millis(5000);
  auto dial = runner::proxy::connect(config_.control_url, std::move(options));
  auto dialed = co_await std::move(dial);
  if (!dialed) {
    if (dialed.error().plain) co_return std::unexpected(Outcome::plain(base::Error(dialed.error().message)));
    co_return std::unexpected(Outcome::websocket(std::move(dialed.error().net)));
  }
  auto ws = std::make_shared<base::net::WsClient>(std::move(*dialed));

  auto text = RunnerEvent{config_.register_record}.to_json();
  if (!text) co_return std::unexpected(Outcome::plain(std::move(text.error())));
  auto send = ws->send_text(*text);
  auto sent = co_await std::move(send);
  if (!sent) co_return std::unexpected(Outcome::websocket(std::move(sent.error())));

  std::optional<BackendEvent> answer;
  while (!answer) {
    auto next = ws->next();
    WsEvent event = co_await std::move(next);
    switch (event.kind) {
      case WsEvent::Kind::Ping:
      case WsEvent::Kind::Pong:
        // Keep-alive control frames are not commands.
        continue;
      case WsEvent::Kind::Close: {
        auto code = close_outcome(event.close_code, log_, attempt);
        if (!code) co_return std::unexpected(Outcome::plain(std::move(code.error())));
        log_.emit(Event::Disconnected, attempt, 0, *code);
        co_return std::unexpected(Outcome::websocket(
            net_error(base::net::NetErrorKind::Closed, "WebSocket connection closed before registration")));
      }
      case WsEvent::Kind::Dropped:
        co_return std::unexpected(Outcome::websocket(net_error(base::net::NetErrorKind::Io, event.data)));
      case WsEvent::Kind::Text:
      case WsEvent::Kind::Binary:
        break;
    }
    if (!base::text::is_valid_utf8(event.data))
      co_return std::unexpected(
          Outcome::websocket(net_error(base::net::NetErrorKind::Protocol, "registration answer is not valid UTF-8")));
    auto parsed = BackendEvent::parse(event.data);
    if (!parsed) co_return std::unexpected(Outcome::plain(std::move(parsed.error())));
    answer = std::move(*parsed);
  }

  auto* registered = std::get_if<runner::protocol::RunnerRegistered>(&answer->kind);
  if (!registered) co_return std::unexpected(Outcome::plain(base::Error("expected runner_registered")));
  if (registered->runner_id != config_.runner_id())
    co_return std::unexpected(Outcome::plain(base::Error("registered runner identity mismatch")));
  if (registered->request_capabilities) {
    std::vector<std::string> names(std::begin(kCapabilities), std::end(kCapabilities));
    auto caps = RunnerEvent{runner::protocol::RunnerCapabilities{config_.runner_id(), std::move(names)}}.to_json();
    if (!caps) co_return std::unexpected(Outcome::plain(std::move(caps.error())));
    auto send_caps = ws->send_text(*caps);
    auto caps_sent = co_await std::move(send_caps);
    if (!caps_sent) co_return std::unexpected(Outcome::websocket(std::move(caps_sent.error())));
  }
  const std::uint64_t seconds =
      std::clamp<std::uint64_t>(registered->runner_heartbeat_interval_s, 1, kMaxHeartbeatSeconds);
  co_return Established{std::move(ws), std::chrono::seconds(seconds)};
}

asio::awaitable<Outcome> RunnerSession::connected(Established established, std::uint32_t attempt) {
  const std::uint64_t id = attempt;
  auto ex = co_await asio::this_coro::executor;

  // The transfer table belongs to this connection from now until it ends.
  assignments_->connection_opened(id);
  // Made in place: a copied guard would release the table as its temporary dies.
  struct TransfersGuard {
    TransfersGuard(std::shared_ptr<Assignments> a, std::uint64_t i) : assignments(std::move(a)), id(i) {}
    TransfersGuard(const TransfersGuard&) = delete;
    TransfersGuard& operator=(const TransfersGuard&) = delete;
    ~TransfersGuard() {
      if (assignments) assignments->connection_closed(id);
    }
    std::shared_ptr<Assignments> assignments;
    std::uint64_t id;
  };
  auto transfers = std::make_unique<TransfersGuard>(assignments_, id);

  auto events = base::async::mpsc::channel<RunnerEvent>(kOutgoingSlots);
  auto closed = base::async::watch::make<bool>(false);
  auto closed_rx = std::move(closed.second);
  Connection connection(std::move(events.first), std::make_shared<base::async::watch::Sender<bool>>(std::move(closed.first)),
                        id);
  auto disconnect = std::make_unique<Disconnect>(connection);

  connections_->send(connection);
  Task writer = Task::spawn(ex, writer_task(log_, established.stream, std::move(events.second), connection,
                                            durations_.write_timeout));
  Task beat = Task::spawn(ex, heartbeat_task(connection, config_, assignments_, established.heartbeat_period));
  auto frames = base::async::mpsc::channel<WsEvent>(8);
  auto frames_rx = std::move(frames.second);
  Task pump = Task::spawn(ex, pump_task(established.stream, std::move(frames.first)));
  Task inventory;

  Outcome outcome = Outcome::clean();
  bool ended = false;
  base::async::Rotation fair;  // the branches take turns
  while (!ended) {
    auto wait = base::async::select(fair, closed_rx, frames_rx);
    auto got = co_await std::move(wait);
    if (got.index() == 0) {
      if (connection.is_closed() || !std::get<0>(got)) {
        if (auto event = cause_event(connection.close_cause())) log_.emit(*event, attempt, 0, std::nullopt);
        ended = true;
      }
      continue;
    }
    std::optional<WsEvent> event = std::move(std::get<1>(got));
    if (!event) break;  // the stream ended
    switch (event->kind) {
      case WsEvent::Kind::Binary:
      case WsEvent::Kind::Ping:
      case WsEvent::Kind::Pong:
        break;
      case WsEvent::Kind::Close: {
        auto code = close_outcome(event->close_code, log_, attempt);
        outcome = code ? Outcome::clean(*code) : Outcome::plain(std::move(code.error()));
        ended = true;
        break;
      }
      case WsEvent::Kind::Dropped:
        outcome = is_end_of_stream(*event)
                      ? Outcome::clean()
                      : Outcome::websocket(net_error(base::net::NetErrorKind::Io, event->data));
        ended = true;
        break;
      case WsEvent::Kind::Text: {
        auto command = BackendEvent::parse(event->data);
        if (!command) {
          outcome = Outcome::plain(std::move(command.error()));
          ended = true;
          break;
        }
        auto [kind, command_id] = command->diagnostic();
        log_.control_frame("received", kind, command_id, id, event->data.size());
        if (std::holds_alternative<runner::protocol::HeartbeatAck>(command->kind)) break;
        if (auto* request = std::get_if<runner::protocol::InventoryRequest>(&command->kind)) {
          if (request->runner_id != config_.runner_id()) {
            outcome = Outcome::plain(base::Error("inventory owner mismatch"));
            ended = true;
            break;
          }
          if (!inventory.finished()) {
            connection.mark_closed(CloseCause::InventoryBusy);
            break;
          }
          inventory = Task::spawn(ex, collect_inventory(assignments_->snapshots(id), connection, config_.runner_id(),
                                                        durations_.inventory_wait));
          break;
        }
        if (std::holds_alternative<runner::protocol::Ping>(command->kind)) {
          connection.send(heartbeat(config_));
          break;
        }
        // A refusal the command's reply can carry is answered and costs nothing more; any other
        // refusal ends the connection, naming its cause.
        auto answer = refusal_answer(*command);
        if (auto taken = assignments_->dispatch(id, std::move(*command)); !taken) {
          if (!answer) {
            connection.mark_closed(CloseCause::CommandRefused);
            break;
          }
          if (auto* r = std::get_if<runner::protocol::AssignmentResult>(&answer->kind)) r->error = full_text(taken.error());
          connection.send(std::move(*answer));
        }
        break;
      }
    }
  }

  inventory.abort();
  beat.abort();
  writer.abort();
  pump.abort();
  transfers.reset();
  disconnect.reset();
  established.stream.reset();
  connections_->send(std::nullopt);
  co_return outcome;
}

asio::awaitable<base::Error> RunnerSession::serve() {
  std::uint32_t attempt = 0;
  Backoff backoff(durations_);
  for (;;) {
    if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
    log_.emit(Event::ConnectAttempt, attempt, 0, std::nullopt);
    const auto started = std::chrono::steady_clock::now();
    auto op = base::async::timeout(durations_.attempt_timeout, connect_once(attempt));
    auto result = co_await std::move(op);
    Outcome outcome;
    if (!result) {
      outcome = Outcome::timeout();
    } else if (!*result) {
      outcome = std::move(result->error());
    } else {
      log_.emit(Event::Registered, attempt, 0, std::nullopt);
      auto run = connected(std::move(**result), attempt);
      outcome = co_await std::move(run);
    }

    switch (outcome.kind) {
      case Outcome::Kind::Clean:
        log_.emit(Event::Disconnected, attempt, 0, outcome.close_code);
        break;
      case Outcome::Kind::WebSocket:
        if (outcome.net.kind == base::net::NetErrorKind::HttpStatus &&
            (outcome.net.status == 401 || outcome.net.status == 403)) {
          log_.emit(Event::ConnectFailedProtocol, attempt, 0, std::nullopt);
          co_return base::Error(fmt::format("runner control authentication rejected (HTTP {}); not reconnecting",
                                            outcome.net.status));
        }
        log_.emit(Event::ConnectFailedTransport, attempt, 0, std::nullopt);
        break;
      case Outcome::Kind::Timeout:
        log_.emit(Event::ConnectFailedTimeout, attempt, 0, std::nullopt);
        break;
      case Outcome::Kind::Plain:
        log_.emit(Event::ConnectFailedProtocol, attempt, 0, std::nullopt);
        co_return std::move(outcome.error);
    }

    const Millis delay = backoff.next(std::chrono::steady_clock::now() - started);
    log_.emit(Event::ReconnectWait, attempt, static_cast<std::uint64_t>(delay.count()), std::nullopt);
    co_await base::async::sleep(delay);
  }
}

}  // namespace runner::control
