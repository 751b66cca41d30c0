#include "tests/support/fake_teams.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tests::support {

namespace asio = boost::asio;
using base::net::ServerRequest;
using base::net::ServerResponse;

FakeTeams::FakeTeams() {
  always("/oauth/token", json(200, R"({"token_type":"Bearer","expires_in":3600,"access_token":"token-1"})"));
}

ServerResponse FakeTeams::json(unsigned status, std::string body, base::net::Headers headers) {
  if (!headers.contains("Content-Type")) headers.add("Content-Type", "application/json");
  return ServerResponse{.status = status, .reason = {}, .headers = std::move(headers), .body = std::move(body)};
}

void FakeTeams::ensure_route(const std::string& path) {
  {
    std::lock_guard lock(mutex_);
    if (routed_[path]) return;
    routed_[path] = true;
  }
  server_.route("*", path, [this](ServerRequest request) { return answer(std::move(request)); });
}

void FakeTeams::reply(const std::string& path, ServerResponse response, std::chrono::milliseconds delay) {
  ensure_route(path);
  std::lock_guard lock(mutex_);
  queued_[path].push_back(Answer{std::move(response), delay});
}

void FakeTeams::always(const std::string& path, ServerResponse response) {
  ensure_route(path);
  std::lock_guard lock(mutex_);
  standing_[path] = std::move(response);
}

std::vector<ServerRequest> FakeTeams::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(path);
  return it == requests_.end() ? std::vector<ServerRequest>{} : it->second;
}

asio::awaitable<ServerResponse> FakeTeams::answer(ServerRequest request) {
  Answer chosen{json(404, "{}"), std::chrono::milliseconds(0)};
  {
    std::lock_guard lock(mutex_);
    requests_[request.path].push_back(request);
    if (auto& q = queued_[request.path]; !q.empty()) {
      chosen = std::move(q.front());
      q.pop_front();
    } else if (auto it = standing_.find(request.path); it != standing_.end()) {
      chosen.response = it->second;
    }
  }
  if (chosen.delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, chosen.delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return chosen.response;
}

}  // namespace tests::support
