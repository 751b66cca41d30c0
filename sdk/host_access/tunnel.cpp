// Port tunnels: a loopback listener whose connections each travel as one paired data stream to
// the host's approved port, steered by one control task on the claim's control connection.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <map>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include "base/async/channel.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/select.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/time.hpp"
#include "base/async/task_set.hpp"
#include "sdk/host_access/internal.hpp"
#include "sdk/host_access/relay.hpp"
#include "sdk/host_access/runtime.hpp"

namespace sdk::host_access {

namespace {

using detail::Running;
using detail::StopSwitch;
using detail::read_events;
using detail::spawn_stoppable;
using detail::tick;
using base::json::Object;
using base::json::Value;
using relay::Connection;
using tcp = asio::ip::tcp;

constexpr std::size_t kInFlight = 16;
constexpr std::size_t kReadChunk = 32'768;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A local connection, with its place among the tunnel's connections in flight.
struct Local {
  tcp::socket socket;
  base::async::Permit slot;
};
using Accepted = std::expected<Local, std::string>;

// Ends a stream task's two directions together.
struct StreamEnded : std::runtime_error {
  using std::runtime_error::runtime_error;
};

asio::awaitable<void> relay_to_local(Connection& stream, tcp::socket& local) {
  using Kind = base::net::WsEvent::Kind;
  for (;;) {
    auto ev = co_await stream.next();
    switch (ev.kind) {
      case Kind::Ping:
      case Kind::Pong: continue;
      case Kind::Binary: {
        if (ev.data.empty()) {
          boost::system::error_code ec;
          local.shutdown(tcp::socket::shutdown_send, ec);
          if (ec) throw StreamEnded(detail::system_text(ec));
          co_return;
        }
        auto writing = asio::async_write(local, asio::buffer(ev.data), kTuple);
        auto [ec, n] = co_await std::move(writing);
        if (ec || n == 0) throw StreamEnded(detail::system_text(ec));
        stream.recycle(std::move(ev.data));
        continue;
      }
      case Kind::Dropped: throw StreamEnded(ev.data);
      case Kind::Text:
      case Kind::Close: throw StreamEnded("stream reset");
    }
  }
}

asio::awaitable<void> local_to_relay(Connection& stream, tcp::socket& local) {
  std::string buffer(kReadChunk, '\0');
  for (;;) {
    auto reading = local.async_read_some(asio::buffer(buffer), kTuple);
    auto [ec, n] = co_await std::move(reading);
    if (ec == asio::error::eof) {
      auto sending = stream.send_binary(std::string_view());
      auto sent = co_await std::move(sending);
      if (!sent) throw StreamEnded(sent.error().message);
      co_return;
    }
    if (ec) throw StreamEnded(detail::system_text(ec));
    const std::string_view bytes(buffer.data(), n);
    auto sending = stream.send_binary(bytes);
    auto sent = co_await std::move(sending);
    if (!sent) throw StreamEnded(sent.error().message);
  }
}

// One tunnelled connection: pair its data stream, then copy both ways until both sides have
// finished writing or one fails. Its outcome goes nowhere; the slot frees when it ends.
asio::awaitable<void> stream_task(Local local, std::string ticket, Identity identity, HostDurations durations) {
  using namespace asio::experimental::awaitable_operators;
  auto pairing = relay::pair(Object{{"ticket", std::move(ticket)}}, identity, durations);
  auto paired = co_await std::move(pairing);
  if (!paired) co_return;
  try {
    auto both = relay_to_local(*paired, local.socket) && local_to_relay(*paired, local.socket);
    co_await std::move(both);
  } catch (const StreamEnded&) {
  }
}

// Accepts while fewer than kInFlight connections are pending or streaming.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> listener, base::async::Semaphore slots,
                                  base::async::mpsc::Sender<Accepted> accepted) {
  for (;;) {
    auto slot = co_await slots.acquire();
    if (!slot) co_return;
    auto accepting = listener->async_accept(kTuple);
    auto [ec, socket] = co_await std::move(accepting);
    if (!listener->is_open()) co_return;
    // Awaited sends take their item from a local: GCC 12 mishandles temporaries inside co_await.
    Accepted item = ec ? Accepted(std::unexpected(detail::system_text(ec))) : Accepted(Local{std::move(socket), std::move(*slot)});
    auto sending = accepted.send(std::move(item));
    auto sent = co_await std::move(sending);
    if (!sent || ec) co_return;
  }
}

bool is_pong(const Value& event) {
  const Value* type = event.find("type");
  return type && type->is_string() && type->as_string() == "pong";
}

// The tunnel's control loop; it ends only with an error. The listener, the control connection and
// the heartbeat each feed a channel, and one select takes from them.
asio::awaitable<HostError> control_loop(std::shared_ptr<tcp::acceptor> listener, Connection& control,
                                        const Identity& identity, const HostDurations& durations) {
  auto ex = co_await asio::this_coro::executor;
  base::async::Semaphore slots(kInFlight);
  auto [accepted_tx, accepted] = base::async::mpsc::channel<Accepted>(1);
  auto [events_tx, events] = base::async::mpsc::channel<std::expected<Value, HostError>>(1);
  auto [ticks_tx, ticks] = base::async::mpsc::channel<std::monostate>(1);
  auto stop_reader = std::make_shared<StopSwitch>();
  auto stop_ticker = std::make_shared<StopSwitch>();
  asio::co_spawn(ex, accept_loop(listener, slots, std::move(accepted_tx)), asio::detached);
  spawn_stoppable(ex, read_events(control, std::move(events_tx), stop_reader), stop_reader);
  spawn_stoppable(ex, tick(durations.heartbeat, std::move(ticks_tx), stop_ticker), stop_ticker);

  // Ends the helpers with the loop (all on this strand): the listener closes, and the reader and
  // the ticker stop.
  struct Closer {
    std::shared_ptr<tcp::acceptor> listener;
    base::async::Semaphore slots;
    std::shared_ptr<StopSwitch> stop_reader;
    std::shared_ptr<StopSwitch> stop_ticker;
    ~Closer() {
      boost::system::error_code ignored;
      listener->close(ignored);
      slots.close();
      stop_reader->stop();
      stop_ticker->stop();
    }
  } closer{listener, slots, stop_reader, stop_ticker};
  base::async::TaskSet streams(detail::unstranded(ex));
  std::map<std::string, Local> pending;
  const Value ping = Object{{"type", "ping"}};

  auto last_heard = std::chrono::steady_clock::now();
  base::async::Rotation fair;  // the branches take turns
  for (;;) {
    auto got = co_await base::async::select(fair, events, accepted, ticks);
    if (got.index() == 0) {
      auto& ev = std::get<0>(got);
      if (!ev) co_return relay::failed("host transport closed");
      if (!*ev) co_return ev->error();
      last_heard = std::chrono::steady_clock::now();
      if (is_pong(**ev)) continue;
      auto client_id = relay::field(**ev, "client_id");
      if (!client_id) co_return client_id.error();
      auto entry = pending.extract(*client_id);
      if (entry.empty()) co_return relay::failed("unknown client");
      auto ticket = relay::field(**ev, "ticket");
      if (!ticket) co_return ticket.error();
      streams.spawn(stream_task(std::move(entry.mapped()), std::move(*ticket), identity, durations));
    } else if (got.index() == 1) {
      auto& item = std::get<1>(got);
      if (!item) co_return relay::failed("listener closed");
      if (!*item) co_return relay::failed(item->error());
      std::string client_id = base::uuid::Uuid::v4().to_string();
      pending.emplace(client_id, std::move(**item));
      const Value open = Object{{"type", "open"}, {"client_id", client_id}};
      auto sending = relay::send(control, open, durations);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent.error();
    } else {
      if (std::chrono::steady_clock::now() - last_heard >= durations.silence)
        co_return relay::failed("listener control timed out");
      auto sending = relay::send(control, ping, durations);
      auto sent = co_await std::move(sending);
      if (!sent) co_return sent.error();
    }
  }
}

asio::awaitable<void> control_task(std::shared_ptr<tcp::acceptor> listener, Connection control, Identity identity,
                                   HostDurations durations, base::async::oneshot::Sender<HostError> done,
                                   std::shared_ptr<StopSwitch> stop) {
  Running running{std::move(stop)};
  auto looping = control_loop(std::move(listener), control, identity, durations);
  HostError error = co_await std::move(looping);
  (void)done.send(std::move(error));
}

std::string socket_address(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace

struct Forward::State {
  asio::any_io_executor strand;
  std::shared_ptr<StopSwitch> abort;
  base::async::oneshot::Receiver<HostError> result;
};

Forward::Forward(std::string address, std::unique_ptr<State> state)
    : address_(std::move(address)), state_(std::move(state)) {}
Forward::Forward(Forward&&) noexcept = default;
Forward& Forward::operator=(Forward&& other) noexcept {
  if (this != &other) {
    this->~Forward();
    new (this) Forward(std::move(other));
  }
  return *this;
}

Forward::~Forward() {
  if (!state_) return;
  // The signal belongs to the control task's strand.
  asio::post(state_->strand, [abort = state_->abort] { abort->stop(); });
}

asio::awaitable<std::expected<void, HostError>> Forward::closed() {
  auto ended = co_await state_->result.recv();
  if (ended) co_return std::unexpected(std::move(*ended));
  co_return std::unexpected(relay::failed("host forward task was cancelled"));
}

namespace {

asio::awaitable<std::expected<std::pair<ConnectResult, Forward>, HostError>> connect_here(const HostRuntime& runtime,
                                                                                          ConnectRequest request) {
  const auto request_id = base::uuid::Uuid::v4();
  auto claiming = detail::claim_here(runtime, request.lookup(request_id));
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return std::unexpected(claimed.error());
  const auto* approved = std::get_if<ConnectResource>(&claimed->operation);
  if (!approved || approved->port != request.port) co_return std::unexpected(relay::failed("wrong published resource"));

  auto ex = co_await asio::this_coro::executor;
  auto listener = std::make_shared<tcp::acceptor>(ex);
  const tcp::endpoint wanted(asio::ip::make_address_v4("127.0.0.1"), request.local_port.value_or(0));
  boost::system::error_code ec;
  listener->open(wanted.protocol(), ec);
  if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener->bind(wanted, ec);
  if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(relay::failed(detail::system_text(ec)));
  const auto bound = listener->local_endpoint(ec);
  if (ec) co_return std::unexpected(relay::failed(detail::system_text(ec)));

  const Value ready = Object{{"type", "ready"}, {"port", bound.port()}};
  auto announcing = relay::send(claimed->control, ready, runtime.durations);
  auto announced = co_await std::move(announcing);
  if (!announced) co_return std::unexpected(announced.error());

  auto [done, result] = base::async::oneshot::make<HostError>();
  auto abort = std::make_shared<StopSwitch>();
  spawn_stoppable(ex,
                  control_task(listener, std::move(claimed->control), runtime.identity, runtime.durations,
                               std::move(done), abort),
                  abort);
  std::string address = socket_address(bound);
  ConnectResult ready_result{ConnectResult::State::Ready, request_id, address};
  auto state = std::make_unique<Forward::State>(Forward::State{ex, abort, std::move(result)});
  co_return std::pair<ConnectResult, Forward>(std::move(ready_result), Forward(std::move(address), std::move(state)));
}

}  // namespace

asio::awaitable<std::expected<std::pair<ConnectResult, Forward>, HostError>> connect(const HostRuntime& runtime,
                                                                                      ConnectRequest request) {
  return detail::on_own_strand(connect_here(runtime, std::move(request)));
}

}  // namespace sdk::host_access
