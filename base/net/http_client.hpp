#pragma once
// A small HTTP/1.1 client: one request, one connection, one whole-request deadline. Redirects are
// returned as they are unless the caller allows following them. The response body is read up to a
// limit; past it the request fails instead of growing without bound.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/net/connect.hpp"
#include "base/net/error.hpp"
#include "base/net/headers.hpp"

namespace base::net {

inline constexpr std::string_view kDefaultUserAgent = "vrell/0.1";

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;
  std::string body;
  // When not empty, sent after `body` as one body, piece by piece, without joining them first (a
  // large upload is then held once). fetch() joins them.
  std::vector<std::string> body_pieces{};
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the reason phrase as the server sent it
  Headers headers;
  std::string body;
  std::string url;  // the URL that answered (differs from the request after redirects)
};

struct HttpOptions {
  // Whole request: connect, send, and read of the full response (all redirects included).
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A tighter limit on opening the connection alone (within `timeout`), when set.
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::size_t body_limit = 64 * 1024 * 1024;
  // 0: a redirect comes back as the response.
  int max_redirects = 0;
  // When set, every request goes to this unix socket (the URL still gives Host and path).
  std::optional<std::string> unix_path;
  std::optional<std::string> ca_file;
  std::optional<Proxy> proxy;
  // With `proxy`: the hosts this no-proxy list names go direct; every other host (loopback too)
  // goes through the proxy.
  std::optional<std::string> proxy_exceptions;
  bool proxy_from_environment = true;
  std::optional<Environment> environment;
  // Sent unless the request has its own User-Agent.
  std::string user_agent{kDefaultUserAgent};
};

asio::awaitable<std::expected<HttpResponse, NetError>> fetch(HttpRequest request,
                                                             HttpOptions options = {});

namespace detail {
struct IdleConnections;
}

// A response whose head has arrived while its body is still on the wire, so a caller can refuse
// a status or a Content-Length without reading the body. The request's deadline still covers the
// body reads. Redirects are not followed.
class HttpResponseStream {
 public:
  struct Impl;
  explicit HttpResponseStream(std::unique_ptr<Impl> impl);
  HttpResponseStream(HttpResponseStream&&) noexcept;
  HttpResponseStream& operator=(HttpResponseStream&&) noexcept;
  ~HttpResponseStream();

  unsigned status() const;
  const std::string& reason() const;
  const Headers& headers() const;
  // The stated Content-Length, when the head carries a valid one.
  std::optional<std::uint64_t> content_length() const;
  // The next piece of the body; an empty string once the body is complete.
  asio::awaitable<std::expected<std::string, NetError>> read_chunk();
  // The rest of the body; BodyTooLarge as soon as more than `limit` bytes arrived.
  asio::awaitable<std::expected<std::string, NetError>> read_to_end(std::size_t limit);

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends the request and reads the response head. `options.body_limit` and `max_redirects` do not
// apply: the caller reads the body.
asio::awaitable<std::expected<HttpResponseStream, NetError>> open(HttpRequest request, HttpOptions options = {});

// A client that keeps connections alive, meant to be shared by everything that talks to one
// service. A response read to its end leaves its connection idle for the next request to the same
// origin (through the same proxy, on the same io_context); as many stay idle as requests were ever
// in flight to that origin at once, up to `max_idle_per_host`. A connection the peer closed, or
// one idle for a minute, is dropped before use. TLS sessions are resumed on new connections.
// Requests go out as in open(); nothing is retried, and a request sent on a kept connection the
// peer closes at that very moment fails like any other. Thread-safe. Idle connections are closed
// when their io_context shuts down, so the client may outlive the contexts it served.
class HttpClient {
 public:
  static constexpr std::size_t kMaxIdlePerHost = 64;
  explicit HttpClient(HttpOptions options, std::size_t max_idle_per_host = kMaxIdlePerHost);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  asio::awaitable<std::expected<HttpResponseStream, NetError>> open(HttpRequest request) const;
  // With this whole-request limit in place of the client's.
  asio::awaitable<std::expected<HttpResponseStream, NetError>> open(HttpRequest request,
                                                                    std::chrono::milliseconds timeout) const;
  // The whole response, its body up to `body_limit`. Redirects are not followed.
  asio::awaitable<std::expected<HttpResponse, NetError>> fetch(HttpRequest request) const;
  const HttpOptions& options() const { return options_; }
  // Connections opened so far (a reused one counts once), and of those the TLS ones that resumed
  // an earlier session.
  std::uint64_t connections_opened() const;
  std::uint64_t tls_sessions_resumed() const;
  std::size_t idle_connections() const;
  // Closes the idle connections.
  void close_idle();

 private:
  HttpOptions options_;
  std::shared_ptr<detail::IdleConnections> idle_;
};

}  // namespace base::net
