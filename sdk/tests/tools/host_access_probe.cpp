// Runs host-access operations against a relay for the tests and prints each outcome as one JSON
// line: {"ok":record} or {"error":display text}; tunnels also print {"closed":display text} when
// they end.
//
//   host_access_probe <request|exec|connect|events> <relay base URL>   (arguments JSON on stdin)
//
// The bearer comes from VRELL_AGENTS_API_KEY, the proof from VRELL_HOST_RUNTIME_PROOF and the
// waits from VRELL_ACP_TEST_DURATIONS. `connect` takes an array of requests and opens them in
// order (with HOST_PROBE_DROP_MS set, it drops them after that many milliseconds, prints
// {"dropped":true} and lingers); `events` opens a control connection with the given hello and prints every event until
// the first error.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "sdk/host_access/relay.hpp"
#include "sdk/host_access/runtime.hpp"

namespace {

namespace asio = boost::asio;
namespace ha = sdk::host_access;
using base::json::Object;
using base::json::Value;

void print(std::string_view key, Value value) {
  std::string line = base::json::write_compact(Object{{std::string(key), std::move(value)}});
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void print_error(const ha::HostError& error) { print("error", error.display()); }

int bad(std::string text) {
  print("bad", std::move(text));
  return 2;
}

// Prints how the tunnel ended.
asio::awaitable<void> watch(ha::Forward forward) {
  auto ended = co_await forward.closed();
  print("closed", ended ? std::string("none") : ended.error().display());
}

// Prints every control event of one connection until the first error.
asio::awaitable<void> events(const ha::HostRuntime& runtime, Value hello) {
  auto opening = ha::relay::socket(hello.as_object(), runtime.identity, "control", runtime.durations);
  auto connection = co_await std::move(opening);
  if (!connection) co_return print_error(connection.error());
  for (;;) {
    auto event = co_await ha::relay::event(*connection);
    if (!event) co_return print_error(event.error());
    print("ok", std::move(*event));
  }
}

asio::awaitable<int> run(std::string op, const ha::HostRuntime& runtime, Value args) {
  if (op == "request") {
    auto request = ha::read_host_access_request(args);
    if (!request) co_return bad(request.error());
    auto asking = ha::request_access(runtime, std::move(*request));
    auto choice = co_await std::move(asking);
    if (choice) print("ok", ha::write_host_choice(*choice));
    else print_error(choice.error());
    co_return 0;
  }
  if (op == "exec") {
    auto request = ha::read_exec_request(args);
    if (!request) co_return bad(request.error());
    auto running = ha::exec(runtime, std::move(*request));
    auto result = co_await std::move(running);
    if (result) print("ok", ha::write_exec_result(*result));
    else print_error(result.error());
    co_return 0;
  }
  if (op == "connect" && std::getenv("HOST_PROBE_DROP_MS")) {
    // Drops the tunnels after a while and lingers, so that only the drop can have ended them.
    std::vector<ha::Forward> forwards;
    for (const auto& item : args.as_array()) {
      auto request = ha::read_connect_request(item);
      if (!request) co_return bad(request.error());
      auto connecting = ha::connect(runtime, std::move(*request));
      auto opened = co_await std::move(connecting);
      if (!opened) {
        print_error(opened.error());
        continue;
      }
      print("ok", ha::write_connect_result(opened->first));
      forwards.push_back(std::move(opened->second));
    }
    co_await base::async::sleep(std::chrono::milliseconds(std::atoi(std::getenv("HOST_PROBE_DROP_MS"))));
    forwards.clear();
    print("dropped", true);
    co_await base::async::sleep(std::chrono::seconds(60));
    co_return 0;
  }
  if (op == "connect") {
    base::async::TaskSet watchers(co_await asio::this_coro::executor);
    for (const auto& item : args.as_array()) {
      auto request = ha::read_connect_request(item);
      if (!request) co_return bad(request.error());
      auto connecting = ha::connect(runtime, std::move(*request));
      auto opened = co_await std::move(connecting);
      if (!opened) {
        print_error(opened.error());
        continue;
      }
      print("ok", ha::write_connect_result(opened->first));
      watchers.spawn(watch(std::move(opened->second)));
    }
    co_await watchers.wait_all();
    co_return 0;
  }
  if (op == "events") {
    // The relay functions themselves leave the strand to their caller.
    auto ex = co_await asio::this_coro::executor;
    auto reading = asio::co_spawn(asio::make_strand(ex), events(runtime, std::move(args)), asio::use_awaitable);
    co_await std::move(reading);
    co_return 0;
  }
  co_return bad("unknown operation");
}

asio::awaitable<int> main_task(std::string op, std::string base_url, Value args) {
  const char* bearer = std::getenv("VRELL_AGENTS_API_KEY");
  const char* proof = std::getenv("VRELL_HOST_RUNTIME_PROOF");
  auto runtime = ha::runtime_from(base_url, sdk::config::SecretString(bearer ? bearer : ""),
                                  sdk::config::SecretString(proof ? proof : ""), ha::HostDurations::from_env());
  if (!runtime) {
    print("bad", runtime.error().message());
    co_return 2;
  }
  // The operations accept any executor: run them off the main strand, as a server's request would.
  auto ex = co_await asio::this_coro::executor;
  auto work = run(std::move(op), *runtime, std::move(args));
  auto& context = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto spawned = asio::co_spawn(context.get_executor(), std::move(work), asio::use_awaitable);
  co_return co_await std::move(spawned);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: host_access_probe <request|exec|connect|events> <relay base URL>\n", stderr);
    return 2;
  }
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto args = base::json::parse(input);
  if (!args) {
    std::fputs("arguments are not JSON\n", stderr);
    return 2;
  }
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 4, .blocking_threads = 1});
  return runtime.block_on(main_task(argv[1], argv[2], std::move(*args)));
}
