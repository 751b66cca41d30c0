#pragma once
// Runs tests/support/fake_telegram.mjs under node and drives it from a test: queued or standing
// answers per Bot API method (or "file:<path>"), what each request carried, and the connections
// that carried Bot API requests. Closing its standard input ends it.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json/json.hpp"
#include "base/net/http_client.hpp"

extern char** environ;

namespace tests::support {

// PEM files for serving HTTPS; the certificate must name localhost.
struct FakeTls {
  std::string cert;
  std::string key;
  std::string ca;  // what the fake's own control requests trust
};

class FakeTelegram {
 public:
  explicit FakeTelegram(std::string token = "123456:secret-token", std::optional<FakeTls> tls = std::nullopt)
      : token_(std::move(token)), tls_(std::move(tls)) {
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string script = std::string(VRELL_SOURCE_DIR) + "/tests/support/fake_telegram.mjs";
    const char* argv[] = {VRELL_NODE, script.c_str(), token_.c_str(), tls_ ? tls_->cert.c_str() : nullptr,
                          tls_ ? tls_->key.c_str() : nullptr, nullptr};
    if (posix_spawn(&pid_, VRELL_NODE, &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("fake Telegram did not start");
    base_ = (tls_ ? "https://localhost:" : "http://127.0.0.1:") + line;
  }
  FakeTelegram(const FakeTelegram&) = delete;
  FakeTelegram& operator=(const FakeTelegram&) = delete;
  ~FakeTelegram() {
    ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  const std::string& api_base() const { return base_; }
  const std::string& token() const { return token_; }

  // `answer` is a JSON object text: {"status":..,"body":..,"headers":{..},"hang":true}.
  void reply(std::string_view key, std::string_view answer) { post("/_fake/reply", key, answer); }
  void always(std::string_view key, std::string_view answer) { post("/_fake/always", key, answer); }
  void configure(std::string_view config) { control("POST", "/_fake/config", std::string(config)); }
  // What the requests to `key` carried, oldest first.
  base::json::Array requests(std::string_view key) const {
    return base::json::parse(control("GET", "/_fake/requests?key=" + std::string(key), "")).value().as_array();
  }
  void wait_requests(std::string_view key, std::size_t count) const {
    control("GET", "/_fake/wait?key=" + std::string(key) + "&count=" + std::to_string(count), "");
  }
  // Connections that carried Bot API requests so far.
  std::size_t connections() const {
    return static_cast<std::size_t>(
        base::json::parse(control("GET", "/_fake/connections", "")).value().find("count")->as_number().as_uint().value());
  }
  // Ends every Bot API connection that is not serving a request, as a server ending idle
  // kept-alive connections does.
  void close_idle() { control("POST", "/_fake/close_idle", ""); }

 private:
  void post(std::string_view path, std::string_view key, std::string_view answer) {
    control("POST", std::string(path), "{\"key\":" + base::json::quote(key) + ",\"answer\":" + std::string(answer) + "}");
  }

  std::string control(std::string method, std::string path, std::string body) const {
    boost::asio::io_context ioc;
    base::net::HttpRequest request;
    request.method = std::move(method);
    request.url = base_ + path;
    request.body = std::move(body);
    base::net::HttpOptions options;
    options.timeout = std::chrono::seconds(60);
    options.proxy_from_environment = false;
    if (tls_) options.ca_file = tls_->ca;
    auto future = boost::asio::co_spawn(ioc, base::net::fetch(std::move(request), options), boost::asio::use_future);
    ioc.run();
    auto reply = future.get();
    if (!reply || reply->status != 200) throw std::runtime_error("fake Telegram control failed: " + path);
    return reply->body;
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string token_;
  std::optional<FakeTls> tls_;
  std::string base_;
};

}  // namespace tests::support
