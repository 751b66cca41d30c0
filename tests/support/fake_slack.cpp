/*
 * Runs a local server that answers Slack Web API calls over HTTP and plays scripted Socket Mode
 * connections over a WebSocket. HTTP requests are recorded per path and answered from a queue of
 * one-time replies, then from a standing reply, then with a 404. Each WebSocket connection takes
 * the next script, while a second coroutine records what the client sends. Test threads and server
 * handlers share this state under one mutex, and the wait functions sleep on its condition
 * variable until a handler reports a change. Replies and scripts should be set before the client
 * makes the call that is to use them.
 */
#include "tests/support/fake_slack.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace tests::support {

namespace asio = boost::asio;
using base::net::ServerRequest;
using base::net::ServerResponse;
using base::net::WsEvent;

// Shared by the list of connections, the serving coroutine and its reader. `received` and `ended`
// change under the FakeSlack mutex, while `accepted` is set before the record is shared.
struct FakeSlack::Connection {
  std::vector<Received> received;
  std::chrono::steady_clock::time_point accepted;
  bool ended = false;
};

namespace {

const char* const kMethods[] = {"auth.test", "bots.info", "conversations.replies", "chat.postMessage",
                                "files.info", "files.getUploadURLExternal", "files.completeUploadExternal",
                                "apps.connections.open"};

// Suspends only the calling coroutine, so the server's thread can run other handlers meanwhile.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

FakeSlack::FakeSlack() {
  // Each of these paths has a route from the start, so a call is recorded even when no reply was
  // set. chat.postMessage, for one, then gets the `unknown_method` answer.
  for (const char* m : kMethods) ensure_route(std::string("/api/") + m);
  always("auth.test", json(200, R"({"ok":true,"team_id":"T1","user_id":"U1","bot_id":"B1"})"));
  always("bots.info", json(200, R"({"ok":true,"bot":{"id":"B1","user_id":"U1","deleted":false,"app_id":"A1"}})"));
  // The URL must name the same path as the WebSocket route below, since the client connects to
  // whatever this reply tells it.
  always("apps.connections.open", json(200, fmt::format(R"({{"ok":true,"url":"ws://127.0.0.1:{}/link"}})", port())));
  server_.websocket("/link", [this](base::net::WsPeer& peer) { return serve_link(peer); });
}

FakeSlack::~FakeSlack() = default;

std::string FakeSlack::api_base() const { return url("/api/"); }
std::string FakeSlack::url(std::string_view path) const { return server_.url() + std::string(path); }

// A bare method name gets the API prefix and a path stays as it is: `auth.test` becomes
// `/api/auth.test`, the form in which requests are recorded.
std::string FakeSlack::key(const std::string& method_or_path) const {
  return method_or_path.starts_with('/') ? method_or_path : "/api/" + method_or_path;
}

void FakeSlack::ensure_route(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    // Checking and setting the flag under one lock lets a single caller register the path; the
    // lock is released before the server is called.
    if (routed_[path]) return;
    routed_[path] = true;
  }
  server_.route("*", path, [this](ServerRequest request) { return answer(std::move(request)); });
}

void FakeSlack::reply(const std::string& method_or_path, ServerResponse response) {
  auto k = key(method_or_path);
  // Must come before the lock, because ensure_route takes the same non-recursive mutex and would
  // deadlock.
  ensure_route(k);
  std::lock_guard lock(mutex_);
  queued_[k].push_back(std::move(response));
}

void FakeSlack::always(const std::string& method_or_path, ServerResponse response) {
  auto k = key(method_or_path);
  ensure_route(k);
  std::lock_guard lock(mutex_);
  // Replaces an earlier standing reply, whereas replies queued by `reply` add up and are used once
  // each, in order.
  standing_[k] = std::move(response);
}

ServerResponse FakeSlack::json(unsigned status, std::string body, base::net::Headers headers) {
  // A content type given by the caller is kept, so tests can send bodies that are not JSON.
  if (!headers.contains("Content-Type")) headers.add("Content-Type", "application/json");
  return ServerResponse{.status = status, .reason = {}, .headers = std::move(headers), .body = std::move(body)};
}

std::vector<ServerRequest> FakeSlack::requests(const std::string& method_or_path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(key(method_or_path));
  return it == requests_.end() ? std::vector<ServerRequest>{} : it->second;
}

asio::awaitable<ServerResponse> FakeSlack::answer(ServerRequest request) {
  // The lock may be held through the whole coroutine because nothing here suspends.
  std::lock_guard lock(mutex_);
  requests_[request.path].push_back(request);
  changed_.notify_all();
  // Queued replies go first: with one reply queued for a path, the first call gets it and the
  // second gets the standing one.
  if (auto& q = queued_[request.path]; !q.empty()) {
    ServerResponse r = std::move(q.front());
    q.pop_front();
    co_return r;
  }
  if (auto it = standing_.find(request.path); it != standing_.end()) co_return it->second;
  co_return json(404, R"({"ok":false,"error":"unknown_method"})");
}

void FakeSlack::script(std::vector<SocketStep> steps) {
  std::lock_guard lock(mutex_);
  // One script serves one connection, so a test of reconnecting queues one per expected
  // connection.
  scripts_.push_back(std::move(steps));
}

std::size_t FakeSlack::socket_connections() const {
  std::lock_guard lock(mutex_);
  return connections_.size();
}

bool FakeSlack::wait_socket_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return connections_.size() >= n; });
}

std::vector<std::chrono::steady_clock::time_point> FakeSlack::connection_times() const {
  std::lock_guard lock(mutex_);
  std::vector<std::chrono::steady_clock::time_point> out;
  for (const auto& c : connections_) out.push_back(c->accepted);
  return out;
}

std::vector<Received> FakeSlack::received(std::size_t index) const {
  std::lock_guard lock(mutex_);
  return index < connections_.size() ? connections_[index]->received : std::vector<Received>{};
}

bool FakeSlack::wait_received(std::size_t index, std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Also waits for the connection itself, so the index may name one that has not been made yet.
  // The closing or dropping event counts towards `n`.
  return changed_.wait_for(lock, limit, [&] { return index < connections_.size() && connections_[index]->received.size() >= n; });
}

bool FakeSlack::wait_ended(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return index < connections_.size() && connections_[index]->ended; });
}

std::string FakeSlack::hello(std::string_view app_id) {
  return fmt::format(R"({{"type":"hello","num_connections":1,"connection_info":{{"app_id":"{}"}}}})", app_id);
}

std::string FakeSlack::event_envelope(std::string_view envelope_id, std::string_view event, std::string_view event_id) {
  // Doubled braces are literal braces to fmt. `event` is pasted in unquoted and must be a complete
  // JSON value; the two ids go between quotes without escaping.
  return fmt::format(
      R"({{"envelope_id":"{}","type":"events_api","accepts_response_payload":false,"payload":{{"token":"x",)"
      R"("team_id":"T1","api_app_id":"A1","event":{},"type":"event_callback","event_id":"{}","event_time":1,)"
      R"("authorizations":[{{"enterprise_id":null,"team_id":"T1","user_id":"U1","is_bot":true}}]}}}})",
      envelope_id, event, event_id);
}

namespace {
// Reads what the client sends until it ends; `done` wakes the connection's script.
asio::awaitable<void> read_client(base::net::WsPeer* peer, std::shared_ptr<FakeSlack::Connection> conn,
                                  std::mutex* mutex, std::condition_variable* changed) {
  for (;;) {
    WsEvent ev = co_await peer->read();
    // Has to be worked out before `ev` is moved into the record.
    const bool end = ev.kind == WsEvent::Kind::Close || ev.kind == WsEvent::Kind::Dropped;
    {
      std::lock_guard lock(*mutex);
      conn->received.push_back({std::move(ev), std::chrono::steady_clock::now()});
      // Set under the same lock as the push, so whoever sees `ended` also finds the final event in
      // `received`.
      if (end) conn->ended = true;
      changed->notify_all();
    }
    if (end) co_return;
  }
}
}  // namespace

asio::awaitable<void> FakeSlack::serve_link(base::net::WsPeer& peer) {
  auto conn = std::make_shared<Connection>();
  conn->accepted = std::chrono::steady_clock::now();
  // Without a queued script the connection sends only the hello message and then stays open until
  // the client ends it.
  std::vector<SocketStep> steps{SocketStep::send(hello())};
  {
    // Taking the script and joining the list under one lock keeps both in the same order: with two
    // scripts queued up front, connection 0 gets the first and connection 1 the second.
    std::lock_guard lock(mutex_);
    if (!scripts_.empty()) {
      steps = std::move(scripts_.front());
      scripts_.pop_front();
    }
    connections_.push_back(conn);
    changed_.notify_all();
  }
  auto ex = co_await asio::this_coro::executor;
  // The reader runs beside the script, so client messages are recorded while steps are being sent.
  // It holds a plain pointer to `peer`, which lives only as long as this handler.
  asio::co_spawn(ex, read_client(&peer, conn, &mutex_, &changed_), asio::detached);
  auto ended = [&] {
    std::lock_guard lock(mutex_);
    return conn->ended;
  };
  bool dropped = false;
  for (const auto& step : steps) {
    if (ended() || dropped) break;
    switch (step.kind) {
      case SocketStep::Kind::Send: co_await peer.send_text(step.text); break;
      case SocketStep::Kind::Ping: co_await peer.ping(step.text); break;
      case SocketStep::Kind::Drop:
        peer.drop();
        dropped = true;
        break;
      // For this step `count` carries the WebSocket close code, not a number of events.
      case SocketStep::Kind::Close: co_await peer.close(static_cast<std::uint16_t>(step.count)); break;
      case SocketStep::Kind::AwaitReceived: {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
          {
            std::lock_guard lock(mutex_);
            // `count` is a total since the connection began: waiting for 1 and later for 2 means
            // the first and then the second event. The loop polls because blocking on the
            // condition variable would hold up the server's thread.
            if (conn->received.size() >= step.count || conn->ended) break;
          }
          // After 30 seconds the script goes on with its next step and reports no failure.
          if (std::chrono::steady_clock::now() > deadline) break;
          co_await pause(std::chrono::milliseconds(2));
        }
        break;
      }
    }
  }
  // The peer must outlive its reader: stay until the client has gone.
  while (!ended()) co_await pause(std::chrono::milliseconds(5));
}

}  // namespace tests::support
