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

#include <boost/asio/awaitable.hpp>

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

  // Sends one request and waits for the whole response on the calling thread. Blocking sends of
  // all threads run on one thread of the client's own, where its kept connections live.
  std::expected<base::net::HttpResponse, base::net::NetError> send(base::net::HttpRequest request) const;
  boost::asio::awaitable<std::expected<base::net::HttpResponse, base::net::NetError>> send_async(
      base::net::HttpRequest request) const;

  // Connections opened so far (a kept one counts once).
  std::uint64_t connections_opened() const { return client_.connections_opened(); }

 private:
  struct Loop;
  Loop& loop() const;

  base::net::HttpClient client_;
  mutable std::mutex loop_mutex_;
  mutable std::unique_ptr<Loop> loop_;  // started by the first blocking send
};

// The pair a backend client carries: one for blocking callers, one for asynchronous ones.
struct HttpClients {
  std::shared_ptr<const HttpClient> blocking;
  std::shared_ptr<const HttpClient> async;
};

// Both clients with this time-out and redirects disabled.
HttpClients make_http_clients(std::optional<std::chrono::milliseconds> timeout);

}  // namespace sdk::client
