#pragma once
// The HTTP clients the backend client sends through: fixed settings (time-out for the whole
// request, no redirects followed, optional proxy) shared by every request made with them. Each
// keeps its connections to the backend alive between requests.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/net/error.hpp"
#include "base/net/http_client.hpp"

namespace sdk::client {

class HttpClient {
 public:
  // `timeout` is the whole-request limit; none means no limit.
  explicit HttpClient(std::optional<std::chrono::milliseconds> timeout, base::net::HttpOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const base::net::HttpOptions& options() const { return client_.options(); }

  // Sends one request and waits for the whole response, running it on the calling thread. Each
  // send borrows one of the client's io_contexts (a new one only when all are in use), so the
  // connections kept in it serve whichever thread sends next, without a hand-over between threads.
  std::expected<base::net::HttpResponse, base::net::NetError> send(base::net::HttpRequest request) const;
  boost::asio::awaitable<std::expected<base::net::HttpResponse, base::net::NetError>> send_async(
      base::net::HttpRequest request) const;

  // Connections opened so far (a kept one counts once).
  std::uint64_t connections_opened() const { return client_.connections_opened(); }

 private:
  base::net::HttpClient client_;
  mutable std::mutex contexts_mutex_;
  // Contexts not in use by a send; they hold the kept connections (and close them when they go,
  // before client_ does).
  mutable std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
};

// The pair a backend client carries: one for blocking callers, one for asynchronous ones.
struct HttpClients {
  std::shared_ptr<const HttpClient> blocking;
  std::shared_ptr<const HttpClient> async;
};

// Both clients with this time-out and redirects disabled.
HttpClients make_http_clients(std::optional<std::chrono::milliseconds> timeout);

}  // namespace sdk::client
