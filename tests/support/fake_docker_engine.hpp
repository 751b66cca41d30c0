#pragma once
// A scripted Docker Engine API on a unix socket, for the faults a real engine cannot be made to
// show: a wrong OSType, a container whose labels or id do not match, an answer that never comes in
// time. Every answer is set per method and exact path; every request is recorded.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/server.hpp"

namespace vrell::testing {

class FakeDockerEngine {
 public:
  struct Answer {
    unsigned status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
  };

  explicit FakeDockerEngine(std::filesystem::path socket)
      : socket_(std::move(socket)),
        state_(std::make_shared<State>()),
        server_(base::net::ServerOptions{.unix_path = socket_.string(), .tls_cert_file = {}, .tls_key_file = {}}) {}

  const std::filesystem::path& socket() const { return socket_; }

  // A healthy Linux daemon: /_ping and /info.
  void healthy() {
    answer("GET", "/v1.53/_ping", {200, "OK", {}});
    answer("GET", "/v1.53/info", {200, R"({"ID":"fake","OSType":"linux"})", {}});
  }

  void answer(const std::string& method, const std::string& path, Answer answer) {
    {
      std::lock_guard lock(state_->mutex);
      state_->answers[{method, path}] = std::move(answer);
    }
    std::shared_ptr<State> state = state_;
    server_.route(method, path, [state, method, path](base::net::ServerRequest request) {
      return respond(state, method, path, std::move(request));
    });
  }

  std::vector<base::net::ServerRequest> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

  std::size_t count(const std::string& method, const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& r : state_->requests) n += (r.method == method && r.path == path) ? 1 : 0;
    return n;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Answer> answers;
    std::vector<base::net::ServerRequest> requests;
  };

  static boost::asio::awaitable<base::net::ServerResponse> respond(std::shared_ptr<State> state, std::string method,
                                                                  std::string path, base::net::ServerRequest request) {
    Answer answer;
    {
      std::lock_guard lock(state->mutex);
      state->requests.push_back(request);
      answer = state->answers[{method, path}];
    }
    if (answer.delay.count() > 0) {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, answer.delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    base::net::ServerResponse response;
    response.status = answer.status;
    response.body = std::move(answer.body);
    response.headers.set("Content-Type", "application/json");
    co_return response;
  }

  std::filesystem::path socket_;
  std::shared_ptr<State> state_;
  base::net::Server server_;
};

}  // namespace vrell::testing
