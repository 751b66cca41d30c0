#pragma once
// A small HTTP and WebSocket server for tests and fakes. It runs on its own thread and io_context,
// listens on 127.0.0.1 port 0 (or a unix socket), routes requests by method and path, and hands
// upgraded WebSocket connections to a coroutine that can read, write, ping, close with any code,
// or drop the TCP connection without a close frame.
//
//   base::net::Server server;
//   server.route("GET", "/ping", [](base::net::ServerRequest) -> asio::awaitable<ServerResponse> {
//     co_return ServerResponse{.status = 200, .body = "pong"};
//   });
//   fetch({.url = server.url() + "/ping"});

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/net/headers.hpp"
#include "base/net/websocket.hpp"

namespace base::net {

struct ServerRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;   // without "?"
  Headers headers;
  std::string body;
};

struct ServerResponse {
  unsigned status = 200;
  std::string reason;  // empty: the standard phrase
  Headers headers;
  std::string body;
};

class WsPeer {
 public:
  struct Impl;
  explicit WsPeer(std::unique_ptr<Impl> impl);
  ~WsPeer();

  const ServerRequest& request() const;
  // Text, Binary, Ping, Pong, Close (the client's close frame; answered automatically) or Dropped.
  asio::awaitable<WsEvent> read();
  // Hands back the data of a message read(): a later read fills it instead of allocating, so a
  // bulk copy loop keeps its buffers rather than churning the allocator.
  void recycle(std::string buffer);
  asio::awaitable<bool> send_text(std::string_view text);
  asio::awaitable<bool> send_binary(std::string_view data);
  asio::awaitable<bool> ping(std::string_view payload = {});
  // A close frame with this code and reason; without a code when `code` is empty.
  asio::awaitable<bool> close(std::optional<std::uint16_t> code = 1000, std::string_view reason = {});
  // Ends the TCP connection without a close frame.
  void drop();
  // Largest message read() accepts (default 16 MiB).
  void set_max_message_size(std::size_t size);

 private:
  std::unique_ptr<Impl> impl_;
};

using HttpHandler = std::function<asio::awaitable<ServerResponse>(ServerRequest)>;
using WsHandler = std::function<asio::awaitable<void>(WsPeer&)>;

struct ServerOptions {
  std::optional<std::string> unix_path;  // listen here instead of 127.0.0.1:0
  std::optional<std::string> tls_cert_file;  // PEM chain; with tls_key_file turns on TLS
  std::optional<std::string> tls_key_file;
};

class Server {
 public:
  // Starts listening and serving; throws std::runtime_error when it cannot listen.
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // method "*" matches any method. Unrouted requests get 404.
  void route(std::string method, std::string path, HttpHandler handler);
  // Upgrades GET requests on `path` to WebSocket.
  void websocket(std::string path, WsHandler handler);

  std::uint16_t port() const;
  // "http://127.0.0.1:PORT" with the given scheme.
  std::string url(std::string_view scheme = "http") const;
  // Number of connections accepted so far.
  std::size_t connections() const;
  asio::any_io_executor executor() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace base::net
