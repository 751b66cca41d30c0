// Throughput of host-access port tunnels, in one run:
//   - forwarder: a plain 32 KiB loopback TCP forwarder to a TCP sink (the anchor);
//   - agent tunnel: a `host_connect` tunnel whose streams the minimal pairing relay sinks;
//   - publisher tunnel: the same client, the relay pairing each stream with the publisher's
//     stream task, which forwards to the TCP sink.
// Each runs with 1 and with 16 connections that share the bytes; resident memory is read before
// and after the 16-connection runs.
//
//   - exec: 200 exchanges per run by HostRuntime::exec (no input) against a relay that answers 'X'
//     at once, and the same exchange by a Node `ws` client (exec_client.mjs).
//
//   host_tunnel_bench [MiB per run, default 1024] [runs, default 3] [agent|publisher|exec ...]
//
// The paths run interleaved, `runs` times each; the figures are medians.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <sys/resource.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/runtime.hpp"
#include "base/async/task_set.hpp"
#include "base/json/json.hpp"
#include "base/uuid/uuid.hpp"
#include "base/process/process.hpp"
#include "sdk/host_access/publisher.hpp"
#include "sdk/host_access/runtime.hpp"
#include "tests/support/pairing_relay.hpp"
#include "bench/host_common/loopback.hpp"

namespace {

namespace asio = boost::asio;
namespace ha = sdk::host_access;
using namespace bench_host;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// MB/s of `total` bytes over `connections` connections to `port` (with the process's CPU share on
// stderr when HOST_TUNNEL_CPU is set).
asio::awaitable<double> measure(std::uint16_t port, std::size_t total, int connections) {
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  const double rate = co_await tcp_rate(port, total, connections);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (std::getenv("HOST_TUNNEL_CPU"))
    std::fprintf(stderr, "port %u, %d conn: %.0f MB/s, process CPU %.0f%%\n", port, connections, rate,
                 100 * (cpu_seconds() - cpu_start) / seconds);
  co_return rate;
}

std::uint16_t port_of(const std::string& address) { return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))); }

// One path under test: the local port its clients connect to.
struct Path {
  const char* name;
  std::uint16_t port = 0;
  std::vector<double> one, sixteen;
  long rss_growth = 0;
};

// Milliseconds of `count` exec exchanges by HostRuntime::exec (no input; the relay answers 'X' at
// once).
asio::awaitable<std::vector<double>> runtime_execs(const ha::HostRuntime& runtime, int count) {
  std::vector<double> ms;
  const auto exposure = *base::uuid::Uuid::parse("6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b");
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto running = ha::exec(runtime, ha::ExecRequest{exposure, std::nullopt});
    auto result = co_await std::move(running);
    if (!result) throw std::runtime_error("exec: " + result.error().display());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  co_return ms;
}

// The same exchanges by the Node `ws` client (exec_client.mjs), run to its end.
std::vector<double> node_execs(const std::string& base, int count) {
  const std::string command = std::string(VRELL_NODE) + " " + VRELL_SOURCE_DIR +
                              "/bench/host_tunnel/exec_client.mjs " + base +
                              " 6f1c2b3a-4d5e-4f60-8a7b-9c0d1e2f3a4b " + std::to_string(count);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("node exec client did not start");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("node exec client failed: " + out);
  auto parsed = base::json::parse(out);
  if (!parsed || !parsed->find("ms")) throw std::runtime_error("node exec client: " + out);
  std::vector<double> ms;
  for (const auto& v : parsed->find("ms")->as_array()) ms.push_back(v.as_number().as_double());
  return ms;
}

asio::awaitable<int> bench(std::size_t total, int runs, std::vector<std::string> only) {
  auto ex = co_await asio::this_coro::executor;
  auto sink = listen(ex);
  const std::uint16_t sink_port = sink->local_endpoint().port();
  asio::co_spawn(ex, sink_server(sink), asio::detached);
  const std::string connect_op = R"({"kind":"connect","port":)" + std::to_string(sink_port) + "}";

  std::vector<Path> paths;
  auto fwd = listen(ex);
  asio::co_spawn(ex, forwarder(fwd, sink_port), asio::detached);
  paths.push_back(Path{"forwarder (32 KiB)", fwd->local_endpoint().port(), {}, {}, 0});

  // The agent tunnel: the relay sinks each stream itself.
  tests::support::PairingRelay sink_relay(connect_op);
  auto agent_runtime =
      ha::runtime_from(sink_relay.base(), sdk::config::SecretString("bench"), sdk::config::SecretString("proof"));
  std::optional<ha::Forward> agent_forward;
  if (wanted(only, "agent")) {
    auto connecting = ha::connect(*agent_runtime, ha::ConnectRequest{std::string("bench-mac"), sink_port, std::nullopt});
    auto opened = co_await std::move(connecting);
    if (!opened) throw std::runtime_error("agent tunnel: " + opened.error().display());
    paths.push_back(Path{"agent tunnel, relay sinks", port_of(opened->first.address), {}, {}, 0});
    agent_forward.emplace(std::move(opened->second));
  }

  // The publisher tunnel: the relay pairs each stream with the publisher's stream task.
  tests::support::PairingRelay pair_relay(connect_op);
  std::optional<ha::Forward> publisher_forward;
  std::optional<base::async::mpsc::Sender<ha::relay::PublisherCommand>> commands;
  // The publication's token: dropping it withdraws the publication.
  std::optional<std::expected<ha::relay::PublishedExposure, ha::HostError>> publication;
  auto publisher_runtime =
      ha::runtime_from(pair_relay.base(), sdk::config::SecretString("bench"), sdk::config::SecretString("proof"));
  if (wanted(only, "publisher")) {
    ha::Identity host{pair_relay.base(), sdk::config::SecretString("bench"), "host", sdk::config::SecretString("")};
    base::json::Object hello;
    hello.set("name", std::string("bench-mac"));
    const std::string endpoint = "control";
    auto opening = ha::relay::socket(std::move(hello), host, endpoint, ha::HostDurations{});
    auto control = co_await std::move(opening);
    if (!control) throw std::runtime_error("publisher: " + control.error().display());
    auto advertised = co_await ha::relay::event(*control);
    if (!advertised) throw std::runtime_error("publisher not advertised");
    host.proof = sdk::config::SecretString("bench-proof");
    auto [commands_tx, commands_rx] = base::async::mpsc::unbounded_channel<ha::relay::PublisherCommand>();
    asio::co_spawn(ex,
                   [](ha::relay::Connection c, ha::Identity id, ha::relay::CommandSender self,
                      base::async::mpsc::Receiver<ha::relay::PublisherCommand> rx) -> asio::awaitable<void> {
                     (void)co_await ha::relay::relay_publisher_loop(std::move(c), std::move(id), std::move(self),
                                                                   std::move(rx), {}, {});
                   }(std::move(*control), std::move(host), commands_tx, std::move(commands_rx)),
                   asio::detached);
    auto [reply_tx, reply_rx] = base::async::oneshot::make<std::expected<ha::relay::PublishedExposure, ha::HostError>>();
    const ha::Resource op = ha::ConnectResource{sink_port};
    (void)commands_tx.try_send(ha::relay::PublisherCommand{
        ha::relay::PublisherCommand::Publish{op, op, base::uuid::Uuid::v4(), std::move(reply_tx)}});
    auto published = co_await reply_rx.recv();
    if (!published || !*published) throw std::runtime_error("publish failed");
    publication.emplace(std::move(*published));
    commands.emplace(commands_tx);
    auto connecting =
        ha::connect(*publisher_runtime, ha::ConnectRequest{std::string("bench-mac"), sink_port, std::nullopt});
    auto opened = co_await std::move(connecting);
    if (!opened) throw std::runtime_error("publisher tunnel: " + opened.error().display());
    paths.push_back(Path{"publisher tunnel, relay pairs", port_of(opened->first.address), {}, {}, 0});
    publisher_forward.emplace(std::move(opened->second));
  }

  // Exec exchanges: the relay answers the end of input with 'X' at once.
  tests::support::PairingRelay exec_relay(R"({"kind":"exec","argv":["true"],"timeout":30,"piped_stdin":false})");
  auto exec_runtime =
      ha::runtime_from(exec_relay.base(), sdk::config::SecretString("bench"), sdk::config::SecretString("proof"));
  std::vector<double> exec_cpp, exec_node;
  const bool execs = wanted(only, "exec");
  constexpr int kExecsPerRun = 200;

  const std::string load_before = load_average();
  long rss_after_all = 0, rss_before_all = rss_kib();
  // Interleaved: every path once per run, so a change in the machine's load hits them alike.
  for (int run = 0; run < runs; ++run) {
    for (auto& path : paths) {
      path.one.push_back(co_await measure(path.port, total, 1));
      const long before = rss_kib();
      path.sixteen.push_back(co_await measure(path.port, total, 16));
      path.rss_growth = std::max(path.rss_growth, rss_kib() - before);
    }
    if (execs) {
      auto cpp = co_await runtime_execs(*exec_runtime, kExecsPerRun);
      exec_cpp.insert(exec_cpp.end(), cpp.begin(), cpp.end());
      auto node = node_execs(exec_relay.base(), kExecsPerRun);
      exec_node.insert(exec_node.end(), node.begin(), node.end());
    }
  }
  rss_after_all = rss_kib();

  std::printf("%zu MiB per run, median of %d interleaved runs; load average %s before, %s after\n", total >> 20, runs,
              load_before.c_str(), load_average().c_str());
  std::printf("%-32s %12s %12s %14s\n", "path", "1 conn MB/s", "16 conn MB/s", "RSS growth KiB");
  for (const auto& p : paths)
    std::printf("%-32s %12.1f %12.1f %14ld\n", p.name, median(p.one), median(p.sixteen), p.rss_growth);
  for (std::size_t i = 1; i < paths.size(); ++i)
    std::printf("%s / forwarder: %.2f (1)  %.2f (16)%s\n", paths[i].name, median(paths[i].one) / median(paths[0].one),
                median(paths[i].sixteen) / median(paths[0].sixteen),
                std::string_view(paths[i].name).starts_with("agent") ? "   goal >= 0.5" : "");
  std::printf("resident memory after every run: %+ld KiB against the start\n", rss_after_all - rss_before_all);
  if (execs) {
    std::printf("exec exchange, %zu each: HostRuntime::exec p50 %.2f ms p99 %.2f ms; Node ws p50 %.2f ms p99 %.2f ms"
                "   goal p50 no worse\n",
                exec_cpp.size(), percentile(exec_cpp, 0.5), percentile(exec_cpp, 0.99), percentile(exec_node, 0.5),
                percentile(exec_node, 0.99));
  }
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::process::ignore_sigpipe();
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  const int code = runtime.block_on(bench(mib << 20, runs, std::move(only)));
  std::_Exit(code);
}
