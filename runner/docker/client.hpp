#pragma once
// The Docker Engine API client: one HTTP/1.1 request per call over the daemon's unix socket (or its
// plain-HTTP address), every path under the fixed API version, every request under one deadline.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/net/headers.hpp"
#include "runner/docker/endpoint.hpp"

namespace runner::docker {

inline constexpr std::string_view kApiVersion = "/v1.53";

struct ApiReply {
  unsigned status = 0;
  std::string body;
};

// A failed call: the transport's error, or the daemon's answer when it was not a success.
struct ApiError {
  base::Error error;
  unsigned status = 0;  // the daemon's status; 0 when no answer came
  bool timed_out = false;
};

class Client {
 public:
  Client(Endpoint endpoint, std::chrono::milliseconds timeout) : endpoint_(std::move(endpoint)), timeout_(timeout) {}

  const Endpoint& endpoint() const { return endpoint_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

  // `target` is the path and query below the version prefix ("/_ping"). A shorter `limit` replaces
  // the client's deadline for this call. Statuses outside 2xx are errors.
  boost::asio::awaitable<std::expected<ApiReply, ApiError>> call(std::string method, std::string target,
                                                                 base::net::Headers headers = {}, std::string body = {},
                                                                 std::optional<std::chrono::milliseconds> limit = {}) const;

 private:
  Endpoint endpoint_;
  std::chrono::milliseconds timeout_;
};

// One path segment, percent-encoded so that an id cannot reach another path.
std::string path_segment(std::string_view text);
// An image reference in a path: '/', ':' and '@' are kept, everything unusual is encoded.
std::string image_path(std::string_view reference);

}  // namespace runner::docker
