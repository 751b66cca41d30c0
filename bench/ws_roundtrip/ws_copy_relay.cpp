// The floor for the WebSocket link's round trip: the least a relay between the backend socket and
// one agent can do on one thread. It takes vrell-acp's arguments in the bench
// (`--ws-url U --agent-command C --agent-arg=A`), says hello once, drops the envelopes that are not
// JSON-RPC, writes every JSON-RPC text to the agent's stdin as a line and sends each line the agent
// prints back as a text message (the lines read together in one send). No parsing, no routing.
//
//   node bench/ws_roundtrip/run.mjs build-release/bin/ws_copy_relay 1000

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/net/websocket.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using base::net::WsClient;
using base::net::WsEvent;

struct Agent {
  pid_t pid = -1;
  int in = -1;   // its stdin, our write end
  int out = -1;  // its stdout, our read end
};

Agent spawn_agent(const std::string& command, const std::vector<std::string>& args) {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Agent agent;
  if (posix_spawnp(&agent.pid, command.c_str(), &actions, nullptr, argv.data(), environ) != 0) agent.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  agent.in = to_child[1];
  agent.out = from_child[0];
  return agent;
}

// Backend -> agent: JSON-RPC texts become lines on the agent's stdin, anything else is dropped.
asio::awaitable<void> backend_to_agent(WsClient& ws, asio::posix::stream_descriptor& stdin_pipe) {
  std::string line;
  for (;;) {
    auto next = ws.next();
    WsEvent event = co_await std::move(next);
    if (event.kind == WsEvent::Kind::Close || event.kind == WsEvent::Kind::Dropped) break;
    if (event.kind != WsEvent::Kind::Text) continue;
    if (event.data.find("\"jsonrpc\"") == std::string::npos) continue;
    line.assign(event.data).push_back('\n');
    boost::system::error_code ec;
    co_await asio::async_write(stdin_pipe, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    ws.recycle(std::move(event.data));
  }
  ::_exit(0);
}

// Agent -> backend: every complete line of one read goes out in one send.
asio::awaitable<void> agent_to_backend(WsClient& ws, asio::posix::stream_descriptor& stdout_pipe) {
  std::string pending;
  std::vector<std::string> lines;
  char chunk[65536];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await stdout_pipe.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    pending.append(chunk, n);
    lines.clear();
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl > start) lines.emplace_back(pending, start, nl - start);
    }
    pending.erase(0, start);
    if (lines.empty()) continue;
    auto send = ws.send_texts(lines);
    auto sent = co_await std::move(send);
    if (!sent) break;
  }
  ::_exit(0);
}

asio::awaitable<void> relay(std::string url, Agent agent) {
  auto dial = WsClient::dial(std::move(url));
  auto dialed = co_await std::move(dial);
  if (!dialed) {
    std::fprintf(stderr, "ws_copy_relay: dial failed\n");
    ::_exit(1);
  }
  WsClient ws = std::move(*dialed);
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor stdin_pipe(ex, agent.in);
  asio::posix::stream_descriptor stdout_pipe(ex, agent.out);
  stdin_pipe.non_blocking(true);
  stdout_pipe.non_blocking(true);
  auto say_hello = ws.send_text(R"({"type":"hello"})");
  auto hello = co_await std::move(say_hello);
  if (!hello) ::_exit(1);
  asio::co_spawn(ex, agent_to_backend(ws, stdout_pipe), asio::detached);
  auto inbound = backend_to_agent(ws, stdin_pipe);
  co_await std::move(inbound);
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string command;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--ws-url" && i + 1 < argc) url = argv[++i];
    else if (arg == "--agent-command" && i + 1 < argc) command = argv[++i];
    else if (arg.starts_with("--agent-arg=")) args.emplace_back(arg.substr(12));
  }
  if (url.empty() || command.empty()) {
    std::fprintf(stderr, "usage: ws_copy_relay --ws-url U --agent-command C [--agent-arg=A]...\n");
    return 2;
  }
  Agent agent = spawn_agent(command, args);
  if (agent.pid < 0) {
    std::fprintf(stderr, "ws_copy_relay: cannot start the agent\n");
    return 1;
  }
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1});
  runtime.block_on(relay(std::move(url), agent));
  return 0;
}
