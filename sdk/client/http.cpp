#include "sdk/client/http.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace sdk::client {

namespace {
// "No time-out" still needs a deadline the clock arithmetic can hold.
constexpr std::chrono::milliseconds kNoTimeout = std::chrono::hours(24 * 365);

base::net::HttpOptions settle(std::optional<std::chrono::milliseconds> timeout, base::net::HttpOptions options) {
  options.timeout = timeout.value_or(kNoTimeout);
  options.max_redirects = 0;
  return options;
}
}  // namespace

struct HttpClient::Loop {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  std::thread thread{[this] { context.run(); }};

  ~Loop() {
    work.reset();
    context.stop();
    if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    else thread.join();
    // The context's end closes the connections kept on it.
  }
};

HttpClient::HttpClient(std::optional<std::chrono::milliseconds> timeout, base::net::HttpOptions options)
    : client_(settle(timeout, std::move(options))) {}

HttpClient::~HttpClient() = default;

HttpClient::Loop& HttpClient::loop() const {
  std::lock_guard lock(loop_mutex_);
  if (!loop_) loop_ = std::make_unique<Loop>();
  return *loop_;
}

std::expected<base::net::HttpResponse, base::net::NetError> HttpClient::send(base::net::HttpRequest request) const {
  using Result = std::expected<base::net::HttpResponse, base::net::NetError>;
  std::promise<Result> promise;
  auto future = promise.get_future();
  boost::asio::co_spawn(loop().context, client_.fetch(std::move(request)),
                        [&promise](std::exception_ptr error, Result r) {
                          if (!error) {
                            promise.set_value(std::move(r));
                            return;
                          }
                          base::net::NetError e;
                          e.kind = base::net::NetErrorKind::Io;
                          e.message = "request failed unexpectedly";
                          promise.set_value(std::unexpected(std::move(e)));
                        });
  return future.get();
}

boost::asio::awaitable<std::expected<base::net::HttpResponse, base::net::NetError>> HttpClient::send_async(
    base::net::HttpRequest request) const {
  return client_.fetch(std::move(request));
}

HttpClients make_http_clients(std::optional<std::chrono::milliseconds> timeout) {
  return {std::make_shared<const HttpClient>(timeout), std::make_shared<const HttpClient>(timeout)};
}

}  // namespace sdk::client
