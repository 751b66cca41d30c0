/*
 * Runs a Node script as a child with its stdin and stdout on pipes and learns its port from the
 * first line of JSON it prints. The stdin pipe stays open as long as the object lives, and closing
 * it in the destructor tells the child to end. Tests point code at the origins built from the
 * port, then ask the child over HTTP which requests it saw.
 */
#pragma once
// tests/support/account_backend.mjs as a child process on 127.0.0.1: the backend the account
// commands talk to, and what it recorded.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "base/json/json.hpp"
#include "sdk/client/http.hpp"

extern char** environ;

namespace desktop::testing {

class AccountBackend {
 public:
  AccountBackend() {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; the copies made on 0 and 1 stay
    // open there.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string script = std::string(VRELL_SOURCE_DIR) + "/tests/support/account_backend.mjs";
    const char* argv[] = {VRELL_NODE, script.c_str(), nullptr};
    if (posix_spawn(&pid_, VRELL_NODE, &actions, nullptr, const_cast<char**>(argv), ::environ) != 0) {
      throw std::runtime_error("cannot start node");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    // A child that dies early ends the loop with an empty or partial line, which then fails to
    // parse and throws.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto parsed = base::json::parse(line);
    if (!parsed || !parsed->find("port")) throw std::runtime_error("account backend did not start: " + line);
    port_ = static_cast<int>(parsed->find("port")->as_number().as_int().value_or(0));
  }
  ~AccountBackend() {
    ::close(stdin_);
    // Blocks until the child has exited, so none is left as a zombie.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string agents_base() const { return origin() + "/agents"; }

  // Every request so far: [{method, path, authorization, body}].
  base::json::Value requests() const {
    base::net::HttpOptions options;
    // Keeps this loopback request away from any proxy set in the environment.
    options.proxy_from_environment = false;
    sdk::client::HttpClient client(std::chrono::seconds(30), options);
    base::net::HttpRequest request;
    request.url = origin() + "/__fake/requests";
    auto response = client.send(request);
    if (!response) return base::json::Value("unreachable");
    return base::json::parse(response->body).value_or(base::json::Value("bad JSON"));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

}  // namespace desktop::testing
