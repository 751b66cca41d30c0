/*
 * Runs HTTP requests with a fixed time-out and no redirects, either blocking on the calling thread
 * or as a coroutine for the caller to await. The blocking path takes an io_context from a shared
 * pool, drives one fetch on it and puts it back. The mutex is held just for taking and returning,
 * so concurrent sends do not wait for each other's network traffic.
 */
#include "sdk/client/http.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace sdk::client {

namespace {
// "No time-out" still needs a deadline the clock arithmetic can hold.
constexpr std::chrono::milliseconds kNoTimeout = std::chrono::hours(24 * 365);

base::net::HttpOptions settle(std::optional<std::chrono::milliseconds> timeout, base::net::HttpOptions options) {
  // Overrides the time-out and redirect limit that the options carried.
  options.timeout = timeout.value_or(kNoTimeout);
  options.max_redirects = 0;
  return options;
}
}  // namespace

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> timeout, base::net::HttpOptions options)
    : client_(settle(timeout, std::move(options))) {}

HttpClient::~HttpClient() = default;

std::expected<base::net::HttpResponse, base::net::NetError> HttpClient::send(base::net::HttpRequest request) const {
  using Result = std::expected<base::net::HttpResponse, base::net::NetError>;
  std::unique_ptr<boost::asio::io_context> context;
  {
    std::lock_guard lock(contexts_mutex_);
    if (!contexts_.empty()) {
      context = std::move(contexts_.back());
      contexts_.pop_back();
    }
  }
  if (!context) context = std::make_unique<boost::asio::io_context>(1);
  std::optional<Result> result;
  // An exception out of fetch leaves result empty, which becomes an Io error below.
  boost::asio::co_spawn(*context, client_.fetch(std::move(request)), [&result](std::exception_ptr error, Result r) {
    if (!error) result = std::move(r);
  });
  // A context whose earlier run ended is stopped, and without restart a reused one would return
  // from run at once.
  context->restart();
  context->run();
  {
    std::lock_guard lock(contexts_mutex_);
    contexts_.push_back(std::move(context));
  }
  if (!result) {
    base::net::NetError e;
    e.kind = base::net::NetErrorKind::Io;
    e.message = "request failed unexpectedly";
    return std::unexpected(std::move(e));
  }
  return std::move(*result);
}

boost::asio::awaitable<std::expected<base::net::HttpResponse, base::net::NetError>> HttpClient::send_async(
    base::net::HttpRequest request) const {
  return client_.fetch(std::move(request));
}

HttpClients make_http_clients(std::optional<std::chrono::milliseconds> timeout) {
  return {std::make_shared<const HttpClient>(timeout), std::make_shared<const HttpClient>(timeout)};
}

}  // namespace sdk::client
