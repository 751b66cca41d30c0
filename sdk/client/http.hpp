#pragma once
// The HTTP clients the backend client sends through: fixed settings (time-out for the whole
// request, no redirects followed, optional proxy) shared by every request made with them.

#include <chrono>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "base/net/error.hpp"
#include "base/net/http_client.hpp"

namespace sdk::client {

class HttpClient {
 public:
  // `timeout` is the whole-request limit; none means no limit.
  explicit HttpClient(std::optional<std::chrono::milliseconds> timeout, base::net::HttpOptions options = {});

  const base::net::HttpOptions& options() const { return options_; }

  // Sends one request and waits for the whole response on the calling thread.
  std::expected<base::net::HttpResponse, base::net::NetError> send(base::net::HttpRequest request) const;
  boost::asio::awaitable<std::expected<base::net::HttpResponse, base::net::NetError>> send_async(
      base::net::HttpRequest request) const;

 private:
  base::net::HttpOptions options_;
};

// The pair a backend client carries: one for blocking callers, one for asynchronous ones.
struct HttpClients {
  std::shared_ptr<const HttpClient> blocking;
  std::shared_ptr<const HttpClient> async;
};

// Both clients with this time-out and redirects disabled.
HttpClients make_http_clients(std::optional<std::chrono::milliseconds> timeout);

}  // namespace sdk::client
