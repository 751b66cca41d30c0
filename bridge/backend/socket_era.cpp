#include "bridge/backend/socket_era.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/time.hpp"
#include "base/async/waiter.hpp"
#include "base/async/watch.hpp"
#include "base/json/json.hpp"
#include "base/json/scanner.hpp"
#include "base/log/log.hpp"
#include "bridge/permission/broker.hpp"
#include "bridge/backend/connection.hpp"
#include "bridge/backend/era_link.hpp"
#include "bridge/rooms/rooms.hpp"

namespace bridge::backend {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using pool::ChildOutput;
using Retirements = base::async::mpsc::Receiver<std::string>;

// What the writer puts on the socket next.
struct Outgoing {
  WsMessage message;
  bool child = false;  // a worker's frame: the observer sees it once it is sent
};

asio::awaitable<std::expected<void, base::net::NetError>> send(base::net::WsClient& socket, const WsMessage& message) {
  switch (message.kind) {
    case WsMessage::Kind::Text:
      co_return co_await socket.send_text(message.data);
    case WsMessage::Kind::Ping:
      co_return co_await socket.ping(message.data);
    case WsMessage::Kind::Pong:
      co_return co_await socket.pong(message.data);
    case WsMessage::Kind::Close:
      co_return co_await socket.close(message.close_code, message.data);
  }
  co_return std::expected<void, base::net::NetError>{};
}

// Takes the next ready message by source priority: the outgoing queue, then retirement notices,
// then worker output; none when all are empty.
std::optional<std::expected<Outgoing, EraError>> poll_outgoing(EraReceiver& outgoing,
                                                              std::optional<Retirements>& retirements,
                                                              LentOutput& output) {
  if (auto message = outgoing.poll_recv()) {
    if (!*message) return std::unexpected(EraError::closed());
    return Outgoing{std::move(**message), false};
  }
  if (retirements) {
    if (auto retired = retirements->poll_recv()) {
      if (!*retired) return std::unexpected(EraError::closed());
      return Outgoing{WsMessage::text(cancel_request_notice(**retired)), false};
    }
  }
  while (output.open) {
    auto item = output.receiver.poll_recv();
    if (!item) break;
    if (!*item) {
      output.open = false;
      break;
    }
    if (auto text = era_frame(std::move(**item))) return Outgoing{WsMessage::text(std::move(*text)), true};
  }
  return std::nullopt;
}

// The next message; waits when all sources are empty. An item is only taken after the wait is
// over, so a cancelled writer leaves everything in its queue.
asio::awaitable<std::expected<Outgoing, EraError>> next_outgoing(EraReceiver& outgoing,
                                                                 std::optional<Retirements>& retirements,
                                                                 LentOutput& output) {
  for (;;) {
    co_await base::async::detail::throw_if_cancelled();
    if (auto ready = poll_outgoing(outgoing, retirements, output)) co_return std::move(*ready);
    auto waiter = std::make_shared<base::async::detail::Waiter>();
    bool ready = !outgoing.subscribe(waiter);
    if (!ready && retirements) ready = !retirements->subscribe(waiter);
    if (!ready && output.open) ready = !output.receiver.subscribe(waiter);
    if (!ready) co_await waiter->wait();
    waiter->fire();  // leaves the wait lists it still sits in
  }
}

// Text messages ready together leave in one write, up to this many bytes.
constexpr std::size_t kBatchBytes = 64 * 1024;

asio::awaitable<EraResult> writer(std::shared_ptr<base::net::WsClient> socket, EraReceiver& outgoing,
                                  std::optional<Retirements>& retirements, LentOutput& output,
                                  std::optional<agent::AcpFrameObserver> observer) {
  std::vector<Outgoing> batch;
  std::vector<std::string> texts;
  for (;;) {
    auto next = co_await next_outgoing(outgoing, retirements, output);
    if (!next) co_return std::unexpected(std::move(next.error()));
    batch.clear();
    batch.push_back(std::move(*next));
    // What is already waiting joins the write, in the order it would have gone one by one; a
    // control message ends the batch and follows it.
    std::optional<EraError> ended;
    std::size_t bytes = batch.back().message.data.size();
    while (batch.back().message.kind == WsMessage::Kind::Text && bytes < kBatchBytes) {
      auto more = poll_outgoing(outgoing, retirements, output);
      if (!more) break;
      if (!*more) {
        ended = std::move(more->error());
        break;
      }
      bytes += (*more)->message.data.size();
      batch.push_back(std::move(**more));
    }
    texts.clear();
    for (Outgoing& item : batch) {
      if (item.message.kind == WsMessage::Kind::Text) texts.push_back(std::move(item.message.data));
    }
    if (!texts.empty()) {
      auto sent = co_await socket->send_texts(texts);
      if (!sent) co_return std::unexpected(EraError::closed());
    }
    if (const WsMessage& last = batch.back().message; last.kind != WsMessage::Kind::Text) {
      auto sent = co_await send(*socket, last);
      if (!sent) co_return std::unexpected(EraError::closed());
    }
    if (observer) {
      std::size_t text = 0;
      for (const Outgoing& item : batch) {
        if (item.message.kind != WsMessage::Kind::Text) continue;
        const std::string& data = texts[text++];
        if (!item.child) continue;
        auto observed = co_await observer->observe(data, agent::AcpFrameDirection::ToCaller);
        if (!observed) co_return std::unexpected(EraError::failure(std::move(observed.error())));
      }
    }
    if (ended) co_return std::unexpected(std::move(*ended));
  }
}

asio::awaitable<void> pinger(EraSender outgoing, Millis interval) {
  for (;;) {
    auto queued = co_await outgoing.send(WsMessage::ping());
    if (!queued) co_return;
    co_await base::async::sleep(interval);
  }
}

asio::awaitable<void> watchdog(base::async::watch::Receiver<Clock::time_point> last_pong, Millis period,
                               Millis limit) {
  for (;;) {
    if (Clock::now() - last_pong.borrow() >= limit) co_return;
    co_await base::async::sleep(period);
  }
}

// The era-end steps, run however the era's branches ended (cancellation included).
struct EraEnd {
  std::shared_ptr<pool::Workers> pool;
  Liveness live;
  std::optional<permission::Owner> owner;

  ~EraEnd() {
    pool->attachments()->connected(nullptr);
    auto link = EraLink::of(*pool);
    if (link) link->note_era_socket(std::nullopt);
    live->store(false);
    owner.reset();
    if (link) link->retire_era_pending();
  }
};

}  // namespace

std::string cancel_request_notice(const std::string& request_id) {
  base::json::Object params{{"requestId", base::json::Value(request_id)}};
  base::json::Object notice{{"jsonrpc", base::json::Value("2.0")},
                            {"method", base::json::Value("$/cancel_request")},
                            {"params", base::json::Value(std::move(params))}};
  return base::json::write_compact(base::json::Value(std::move(notice)));
}

std::optional<std::string> era_frame(ChildOutput item) {
  auto broker = item.broker;
  const bool may_ask = item.may_ask;
  auto text = std::move(item).deliver();
  if (!text) return std::nullopt;
  if (!broker || !may_ask) return text;
  // Only a relayed permission request can be held back; a frame that holds none goes on without
  // being read into a document.
  thread_local base::json::Scanner scanner;
  if (scanner.accepts(*text)) {
    auto asks = [](const base::json::ScannedValue& entry) {
      const base::json::MemberSpan* method = entry.find("method");
      return method && method->kind == base::json::Kind::String &&
             base::json::string_equals(method->value, "session/request_permission");
    };
    const auto& top = scanner.top();
    if (top.kind == base::json::Kind::Object && !asks(top)) return text;
    if (top.kind == base::json::Kind::Array && !scanner.entries().empty() &&
        std::none_of(scanner.entries().begin(), scanner.entries().end(), asks))
      return text;
  }
  auto parsed = base::json::parse(*text);
  if (!parsed) return text;  // deliver() hands out validated frames only
  if (auto* batch = parsed->if_array()) {
    base::json::Array kept;
    for (auto& entry : *batch)
      if (broker->queued(entry)) kept.push_back(std::move(entry));
    if (kept.empty()) return std::nullopt;
    if (kept.size() == batch->size()) return text;
    return base::json::write_compact(base::json::Value(std::move(kept)));
  }
  if (!broker->queued(*parsed)) return std::nullopt;
  return text;
}

asio::awaitable<base::Result<void>> run_socket_era(const EraContext& context,
                                                   std::optional<base::net::WsClient>& initial, LentOutput& output) {
  std::optional<base::net::WsClient> connected = std::exchange(initial, std::nullopt);
  if (!connected) {
    auto dialled = co_await connect_socket(context.url, context.launch_cwd, context.durations.dial_timeout);
    if (!dialled) {
      base::log::warn(kEraTarget, "ACP WebSocket re-dial failed; backing off",
                      {{"url", base::log::display(redacted_ws_url(context.url))},
                       {"error", base::log::display(dial_failure(dialled.error()))}});
      co_return base::Result<void>{};
    }
    connected.emplace(std::move(*dialled));
  }

  // Era start.
  std::optional<permission::Owner> owner;
  std::optional<Retirements> retirements;
  if (context.local) {
    owner.emplace(context.local->permissions()->owner(true));
    retirements.emplace(owner->take_retirements());
  }
  auto socket = std::make_shared<base::net::WsClient>(std::move(*connected));
  connected.reset();
  Liveness live = std::make_shared<std::atomic<bool>>(true);
  // Posted wakes, as for the child output: what a task queues together leaves in one write.
  auto era_queue = base::async::mpsc::channel<WsMessage>(kEraQueueCapacity, base::async::mpsc::Wake::Posted);
  EraSender era_sender = std::move(era_queue.first);
  EraReceiver outgoing = std::move(era_queue.second);
  if (auto link = EraLink::of(*context.pool)) link->note_era_socket(era_sender);
  context.pool->attachments()->connected(era_texts(era_sender));
  // Not awaited: the catch-up may outlive the era.
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, rooms::room_catch_up_task(context.pool), asio::detached);
  auto pong = base::async::watch::make(Clock::now());

  std::optional<std::uint64_t> owner_id;
  if (owner) owner_id = owner->number();
  EraEnd end{context.pool, live, std::move(owner)};

  PumpInputs inputs{socket, context.pool, era_sender, live, std::move(pong.first), context.observer, owner_id};
  using namespace asio::experimental::awaitable_operators;
  auto branches = context.reader(std::move(inputs)) ||
                  writer(socket, outgoing, retirements, output, context.observer) ||
                  pinger(era_sender, context.durations.ping_interval) ||
                  watchdog(std::move(pong.second), context.durations.watchdog_period, context.durations.pong_limit);
  auto ended = co_await std::move(branches);

  std::optional<base::Error> fatal;
  if (ended.index() == 0 || ended.index() == 1) {
    const EraResult& result = ended.index() == 0 ? std::get<0>(ended) : std::get<1>(ended);
    if (!result && result.error().is_fatal()) fatal = *result.error().fatal;
  }
  co_return fatal ? base::Result<void>(std::unexpected(std::move(*fatal))) : base::Result<void>{};
}

}  // namespace bridge::backend
