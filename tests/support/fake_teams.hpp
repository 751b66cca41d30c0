#pragma once
// A fake Bot Framework for tests on 127.0.0.1: the OAuth token endpoint at /oauth/token (a standing
// bearer token by default) and Connector paths answered as scripted (queued one-shot answers
// first, then a standing answer, else 404). Every request is recorded; an answer may be held back
// for a while to let concurrent callers pile up.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/server.hpp"

namespace tests::support {

class FakeTeams {
 public:
  FakeTeams();
  FakeTeams(const FakeTeams&) = delete;
  FakeTeams& operator=(const FakeTeams&) = delete;

  std::string token_endpoint() const { return url("/oauth/token"); }
  // "http://127.0.0.1:P" + path
  std::string url(std::string_view path) const { return server_.url() + std::string(path); }

  static base::net::ServerResponse json(unsigned status, std::string body, base::net::Headers headers = {});
  void reply(const std::string& path, base::net::ServerResponse response,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void always(const std::string& path, base::net::ServerResponse response);
  std::vector<base::net::ServerRequest> requests(const std::string& path) const;

 private:
  struct Answer {
    base::net::ServerResponse response;
    std::chrono::milliseconds delay{0};
  };
  void ensure_route(const std::string& path);
  boost::asio::awaitable<base::net::ServerResponse> answer(base::net::ServerRequest request);

  base::net::Server server_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Answer>> queued_;
  std::map<std::string, base::net::ServerResponse> standing_;
  std::map<std::string, std::vector<base::net::ServerRequest>> requests_;
  std::map<std::string, bool> routed_;
};

}  // namespace tests::support
