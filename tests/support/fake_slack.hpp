#pragma once
// A fake Slack on 127.0.0.1 for tests: the Web API under /api/ with scripted answers (queued
// one-shot answers first, then a standing answer), any other path (upload and file URLs) the same
// way, every request recorded; apps.connections.open hands out ws://127.0.0.1:P/link, where each
// Socket Mode connection plays the next script of steps and records what the client sent.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/server.hpp"

namespace tests::support {

struct SocketStep {
  enum class Kind {
    Send,           // a text message
    Ping,           // a ping; its pong is recorded
    Drop,           // end the TCP connection without a close frame
    Close,          // a close frame with `count` as the code
    AwaitReceived,  // wait until this connection recorded `count` client events
  };
  Kind kind = Kind::Send;
  std::string text;
  std::size_t count = 0;

  static SocketStep send(std::string text) { return {Kind::Send, std::move(text), 0}; }
  static SocketStep ping() { return {Kind::Ping, "p", 0}; }
  static SocketStep drop() { return {Kind::Drop, {}, 0}; }
  static SocketStep close(std::uint16_t code) { return {Kind::Close, {}, code}; }
  static SocketStep await_received(std::size_t n) { return {Kind::AwaitReceived, {}, n}; }
};

struct Received {
  base::net::WsEvent event;
  std::chrono::steady_clock::time_point at;
};

class FakeSlack {
 public:
  FakeSlack();
  ~FakeSlack();
  FakeSlack(const FakeSlack&) = delete;
  FakeSlack& operator=(const FakeSlack&) = delete;

  // "http://127.0.0.1:P/api/"
  std::string api_base() const;
  // "http://127.0.0.1:P" + path
  std::string url(std::string_view path) const;
  std::uint16_t port() const { return server_.port(); }
  // TCP connections accepted so far (Web API and Socket Mode alike).
  std::size_t connections() const { return server_.connections(); }

  // Answers for a Web API method ("auth.test") or a path ("/upload/1").
  void reply(const std::string& method_or_path, base::net::ServerResponse response);
  void always(const std::string& method_or_path, base::net::ServerResponse response);
  static base::net::ServerResponse json(unsigned status, std::string body, base::net::Headers headers = {});
  std::vector<base::net::ServerRequest> requests(const std::string& method_or_path) const;

  // The next Socket Mode connection plays these steps (default: a hello, then nothing). After the
  // last step the connection stays open until the client leaves.
  void script(std::vector<SocketStep> steps);
  std::size_t socket_connections() const;
  bool wait_socket_connections(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // When each Socket Mode connection was accepted.
  std::vector<std::chrono::steady_clock::time_point> connection_times() const;
  // What the client sent on connection `index` (0-based): texts, pongs, and its end.
  std::vector<Received> received(std::size_t index) const;
  bool wait_received(std::size_t index, std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // True once connection `index` has ended.
  bool wait_ended(std::size_t index, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  static std::string hello(std::string_view app_id = "A1");
  // An events_api envelope around `event` (a JSON object text) for team T1, app A1, bot user U1.
  static std::string event_envelope(std::string_view envelope_id, std::string_view event,
                                    std::string_view event_id = "Ev1");

  struct Connection;

 private:
  std::string key(const std::string& method_or_path) const;
  void ensure_route(const std::string& path);
  boost::asio::awaitable<base::net::ServerResponse> answer(base::net::ServerRequest request);
  boost::asio::awaitable<void> serve_link(base::net::WsPeer& peer);

  base::net::Server server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::deque<base::net::ServerResponse>> queued_;
  std::map<std::string, base::net::ServerResponse> standing_;
  std::map<std::string, std::vector<base::net::ServerRequest>> requests_;
  std::deque<std::vector<SocketStep>> scripts_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::map<std::string, bool> routed_;
};

}  // namespace tests::support
