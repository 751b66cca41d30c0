// The minimal pairing relay: control connections of agents and of one publisher, and stream
// sockets paired by ticket (or sunk).

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tests/support/pairing_relay.hpp"

#include <map>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/mutex.hpp"
#include "base/json/json.hpp"
#include "tests/support/server.hpp"
#include "base/uuid/uuid.hpp"

namespace tests::support {

namespace asio = boost::asio;
using base::json::Object;
using base::json::Value;
using base::net::WsEvent;
using base::net::WsPeer;

namespace {

const std::string kExposure = "6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b";

std::string type_of(const Value& v) {
  const Value* t = v.find("type");
  return t && t->is_string() ? t->as_string() : std::string();
}

// One stream waiting for its other side.
struct Pair {
  WsPeer* first = nullptr;
  std::shared_ptr<asio::steady_timer> done;  // the first side waits on it until the copy ends
};

}  // namespace

struct PairingRelay::State {
  std::string operation;
  base::net::Server server;
  std::mutex mutex;  // over the tables: ticket_pair() fills them from other threads
  WsPeer* host = nullptr;
  base::async::Mutex host_writes;  // the publisher's control socket has writers on several connections
  std::map<std::string, std::shared_ptr<Pair>> pairs;  // ticket -> pair (both tickets)
  std::map<std::string, bool> sinks;                   // tickets the relay sinks itself
};

namespace {

asio::awaitable<bool> send_to_host(PairingRelay::State& s, std::string text) {
  auto guard = co_await s.host_writes.lock();
  if (!s.host) co_return false;
  co_return co_await s.host->send_text(text);
}

asio::awaitable<void> copy(WsPeer& from, WsPeer& to) {
  for (;;) {
    WsEvent ev = co_await from.read();
    if (ev.kind == WsEvent::Kind::Binary) {
      if (!co_await to.send_binary(ev.data)) co_return;
      from.recycle(std::move(ev.data));
    } else if (ev.kind == WsEvent::Kind::Close || ev.kind == WsEvent::Kind::Dropped) {
      (void)co_await to.close(1000);
      co_return;
    }
  }
}

// With an exec operation the relay plays the host: the end of input ("F") is answered at once
// with exit code 0.
asio::awaitable<void> sink(WsPeer& peer, bool exec) {
  const std::string ready = "ready";
  if (!co_await peer.send_text(ready)) co_return;
  for (;;) {
    WsEvent ev = co_await peer.read();
    if (exec && ev.kind == WsEvent::Kind::Binary && ev.data == "F") {
      (void)co_await peer.send_binary(std::string_view("X\0\0\0\0", 5));
    } else if (ev.kind == WsEvent::Kind::Binary && ev.data.empty()) {
      (void)co_await peer.send_binary(std::string_view());  // the sink's end: the tunnel is done
    } else if (ev.kind == WsEvent::Kind::Close || ev.kind == WsEvent::Kind::Dropped) {
      co_return;
    }
    peer.recycle(std::move(ev.data));
  }
}

asio::awaitable<void> control(PairingRelay::State& s, WsPeer& peer) {
  WsEvent hello = co_await peer.read();
  auto parsed = base::json::parse(hello.data);
  if (!parsed) co_return;
  const Value* role = parsed->find("role");
  const bool host = role && role->is_string() && role->as_string() == "host";
  if (host) {
    s.host = &peer;
    std::string advertised = R"({"type":"advertised","host_proof":"bench-proof"})";
    if (!co_await send_to_host(s, std::move(advertised))) co_return;
  } else {
    Object approved;
    approved.set("type", std::string("approved"));
    approved.set("operation", *base::json::parse(s.operation));
    const std::string approval = base::json::write_compact(approved);
    if (!co_await peer.send_text(approval)) co_return;
    if (s.host) {
      Object claimed;
      claimed.set("type", std::string("claimed"));
      claimed.set("handle", kExposure);
      claimed.set("exposure", kExposure);
      claimed.set("expires_at_ms", std::uint64_t{9'000'000'000'000});
      (void)co_await send_to_host(s, base::json::write_compact(claimed));
    }
  }
  for (;;) {
    WsEvent ev = co_await peer.read();
    if (ev.kind == WsEvent::Kind::Close || ev.kind == WsEvent::Kind::Dropped) {
      if (host) s.host = nullptr;
      co_return;
    }
    if (ev.kind != WsEvent::Kind::Text) continue;
    auto frame = base::json::parse(ev.data);
    if (!frame) continue;
    const std::string type = type_of(*frame);
    if (type == "ping") {
      std::string pong = R"({"type":"pong"})";
      if (host) (void)co_await send_to_host(s, pong);
      else (void)co_await peer.send_text(pong);
    } else if (host && type == "publish") {
      Object published;
      published.set("type", std::string("published"));
      published.set("publisher", frame->find("publisher")->as_string());
      published.set("exposure", kExposure);
      (void)co_await send_to_host(s, base::json::write_compact(published));
    } else if (!host && type == "open") {
      const std::string agent_ticket = base::uuid::Uuid::v4().to_string();
      if (s.host) {
        const std::string host_ticket = base::uuid::Uuid::v4().to_string();
        auto pair = std::make_shared<Pair>();
        {
          std::lock_guard lock(s.mutex);
          s.pairs[agent_ticket] = pair;
          s.pairs[host_ticket] = pair;
        }
        Object open;
        open.set("type", std::string("open"));
        open.set("handle", kExposure);
        open.set("ticket", host_ticket);
        (void)co_await send_to_host(s, base::json::write_compact(open));
      } else {
        std::lock_guard lock(s.mutex);
        s.sinks[agent_ticket] = true;
      }
      Object reply;
      reply.set("type", std::string("open"));
      reply.set("client_id", frame->find("client_id")->as_string());
      reply.set("ticket", agent_ticket);
      const std::string reply_text = base::json::write_compact(reply);
      (void)co_await peer.send_text(reply_text);
    }
  }
}

asio::awaitable<void> streams(PairingRelay::State& s, WsPeer& peer) {
  using namespace asio::experimental::awaitable_operators;
  WsEvent hello = co_await peer.read();
  auto parsed = base::json::parse(hello.data);
  if (!parsed || !parsed->find("ticket")) co_return;
  const std::string ticket = parsed->find("ticket")->as_string();
  std::shared_ptr<Pair> pair;
  bool sunk = false;
  {
    std::lock_guard lock(s.mutex);
    sunk = s.sinks.erase(ticket) > 0;
    if (auto it = s.pairs.find(ticket); !sunk && it != s.pairs.end()) {
      pair = it->second;
      s.pairs.erase(it);
    }
  }
  if (sunk) co_return co_await sink(peer, s.operation.find(R"("kind":"exec")") != std::string::npos);
  if (!pair) co_return;
  // Both sides of a pair are served on the server's one thread.
  if (!pair->first) {
    pair->first = &peer;
    pair->done = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      asio::steady_timer::time_point::max());
    try {
      co_await pair->done->async_wait(asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
    co_return;
  }
  WsPeer& other = *pair->first;
  const std::string ready = "ready";
  if (!co_await other.send_text(ready) || !co_await peer.send_text(ready)) co_return;
  co_await (copy(peer, other) && copy(other, peer));
  pair->done->cancel();
}

}  // namespace

PairingRelay::PairingRelay(std::string operation) : state_(std::make_shared<State>()) {
  state_->operation = std::move(operation);
  auto* s = state_.get();
  state_->server.websocket("/ws/hosts/control", [s](WsPeer& peer) { return control(*s, peer); });
  state_->server.websocket("/ws/hosts/streams", [s](WsPeer& peer) { return streams(*s, peer); });
}

PairingRelay::~PairingRelay() = default;

std::string PairingRelay::base() const { return state_->server.url("ws") + "/ws"; }

std::pair<std::string, std::string> PairingRelay::ticket_pair() {
  std::pair<std::string, std::string> tickets{base::uuid::Uuid::v4().to_string(), base::uuid::Uuid::v4().to_string()};
  auto pair = std::make_shared<Pair>();
  std::lock_guard lock(state_->mutex);
  state_->pairs[tickets.first] = pair;
  state_->pairs[tickets.second] = pair;
  return tickets;
}

}  // namespace tests::support
