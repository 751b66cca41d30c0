#include "sdk/client/http.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace sdk::client {

namespace {
// "No time-out" still needs a deadline the clock arithmetic can hold.
constexpr std::chrono::milliseconds kNoTimeout = std::chrono::hours(24 * 365);
}  // namespace

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> timeout, base::net::HttpOptions options)
    : options_(std::move(options)) {
  options_.timeout = timeout.value_or(kNoTimeout);
  options_.max_redirects = 0;
}

std::expected<base::net::HttpResponse, base::net::NetError> HttpClient::send(base::net::HttpRequest request) const {
  boost::asio::io_context context;
  std::optional<std::expected<base::net::HttpResponse, base::net::NetError>> result;
  boost::asio::co_spawn(context, base::net::fetch(std::move(request), options_),
                        [&result](std::exception_ptr error, std::expected<base::net::HttpResponse, base::net::NetError> r) {
                          if (!error) result = std::move(r);
                        });
  context.run();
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
  return base::net::fetch(std::move(request), options_);
}

HttpClients make_http_clients(std::optional<std::chrono::milliseconds> timeout) {
  return {std::make_shared<const HttpClient>(timeout), std::make_shared<const HttpClient>(timeout)};
}

}  // namespace sdk::client
