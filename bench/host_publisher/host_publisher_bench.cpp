// The publisher's stream task under load, in one run. A client pairs a stream socket through the
// minimal pairing relay (pair, then copy) with:
//   - the stream task tunnelling to a TCP sink (1 and 16 streams sharing the bytes);
//   - anchor: a bare copy loop between a WebSocket client and the sink in place of the stream task;
//   - anchor: a plain 32 KiB TCP forwarder to the sink (its ratio only);
//   - the stream task running `head -c N /dev/zero` (exec MB/s);
//   - the stream task running a child that stamps the wall clock and exits at once: the time from
//     that exit to the arrival of 'X' (p50 and p99).
// The paths run interleaved, `runs` times each; throughput figures are medians. Naming paths runs
// only those ("bare1", "tunnel16" and the like: one of the two stream counts).
//
//   host_publisher_bench [MiB per run, default 1024] [runs, default 3] [exit samples, default 200]
//                        [forwarder|bare|tunnel|exec|exit ...]

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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
#include "base/async/watch.hpp"
#include "base/process/process.hpp"
#include "sdk/host_access/publisher.hpp"
#include "sdk/host_access/relay.hpp"
#include "tests/support/pairing_relay.hpp"
#include "bench/host_common/loopback.hpp"

namespace {

namespace asio = boost::asio;
namespace ha = sdk::host_access;
using namespace bench_host;
using Kind = base::net::WsEvent::Kind;
constexpr std::size_t kChunk = 32'768;
constexpr const char* kStampFlag = "--stamp-and-exit";

std::int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Setup {
  tests::support::PairingRelay& relay;
  std::uint16_t sink_port;
  std::string self_exe;
};

ha::Identity host_identity(const Setup& setup) {
  return ha::Identity{setup.relay.base(), sdk::config::SecretString("bench"), "host",
                      sdk::config::SecretString("bench-proof")};
}

ha::Identity agent_identity(const Setup& setup) {
  return ha::Identity{setup.relay.base(), sdk::config::SecretString("bench"), "agent",
                      sdk::config::SecretString("proof")};
}

// The stream task serving `operation` on `ticket`, with a stop signal that is never raised.
asio::awaitable<void> stream_task(Setup setup, std::string ticket, ha::Resource operation) {
  auto [stop_tx, stop_rx] = base::async::watch::make(false);
  const auto expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  auto serving = ha::relay::relay_stream_loop(host_identity(setup), std::move(ticket), std::move(operation),
                                              std::move(stop_rx), expiry, ha::HostDurations{});
  auto served = co_await std::move(serving);
  if (!served) std::fprintf(stderr, "stream task: %s\n", served.error().display().c_str());
}

// The anchor: a bare WebSocket client copying to and from the sink.
asio::awaitable<void> bare_copy(Setup setup, std::string ticket) {
  using namespace asio::experimental::awaitable_operators;
  const ha::Identity identity = host_identity(setup);  // the pairing holds it by reference
  const ha::HostDurations durations;
  auto pairing = ha::relay::pair(base::json::Object{{"ticket", std::move(ticket)}}, identity, durations);
  auto paired = co_await std::move(pairing);
  if (!paired) throw std::runtime_error("bare pair: " + paired.error().display());
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sink(ex);
  auto [cec] = co_await sink.async_connect({asio::ip::make_address_v4("127.0.0.1"), setup.sink_port}, kTuple);
  if (cec) throw std::runtime_error("bare connect: " + cec.message());
  auto inward = [](ha::relay::Connection& ws, tcp::socket& s) -> asio::awaitable<void> {
    for (;;) {
      auto ev = co_await ws.next();
      if (ev.kind != Kind::Binary) co_return;
      if (ev.data.empty()) {
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(ev.data), kTuple);
      if (ec) co_return;
      ws.recycle(std::move(ev.data));
    }
  };
  auto outward = [](ha::relay::Connection& ws, tcp::socket& s) -> asio::awaitable<void> {
    std::string buf(kChunk, '\0');
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        (void)co_await ws.send_binary(std::string_view());
        co_return;
      }
      if (!co_await ws.send_binary(std::string_view(buf.data(), n))) co_return;
    }
  };
  co_await (inward(*paired, sink) && outward(*paired, sink));
}

// The agent's side of one tunnelled stream: `bytes` in 32 KiB frames, the empty frame, then the
// far end's empty frame.
asio::awaitable<void> tunnel_client(Setup setup, std::string ticket, std::size_t bytes) {
  const ha::Identity identity = agent_identity(setup);  // the pairing holds it by reference
  const ha::HostDurations durations;
  auto pairing = ha::relay::pair(base::json::Object{{"ticket", std::move(ticket)}}, identity, durations);
  auto paired = co_await std::move(pairing);
  if (!paired) throw std::runtime_error("client pair: " + paired.error().display());
  const std::string chunk(kChunk, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(chunk.size(), bytes - sent);
    auto sending = paired->send_binary(std::string_view(chunk.data(), n));
    if (!co_await std::move(sending)) throw std::runtime_error("client send failed");
    sent += n;
  }
  if (!co_await paired->send_binary(std::string_view())) throw std::runtime_error("client end failed");
  for (;;) {
    auto ev = co_await paired->next();
    if (ev.kind == Kind::Binary && ev.data.empty()) co_return;
    if (ev.kind != Kind::Binary) throw std::runtime_error("tunnel ended without its end frame");
  }
}

// Runs `task`, reporting its failure on stderr (the caller counts it).
asio::awaitable<void> reporting(const char* what, asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", what, e.what());
    throw;
  }
}

// Tunnel MB/s of `total` bytes over `streams` streams, through the stream task or the bare loop.
asio::awaitable<double> tunnel_rate(Setup setup, std::size_t total, int streams, bool bare) {
  auto ex = co_await asio::this_coro::executor;
  base::async::TaskSet tasks(ex);
  base::async::TaskSet clients(ex);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < streams; ++i) {
    auto [client_ticket, host_ticket] = setup.relay.ticket_pair();
    if (bare) tasks.spawn(reporting("bare loop", bare_copy(setup, host_ticket)));
    else tasks.spawn(stream_task(setup, host_ticket, ha::ConnectResource{setup.sink_port}));
    clients.spawn(reporting("client", tunnel_client(setup, client_ticket, total / streams)));
  }
  co_await clients.wait_all();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_await tasks.wait_all();
  if (clients.failures() || tasks.failures()) throw std::runtime_error("a tunnel failed");
  co_return static_cast<double>(total) / 1e6 / seconds;
}

struct ExecRun {
  std::size_t output = 0;
  std::string first_output;
  std::string exit;
  std::int64_t exit_at_ns = 0;  // wall clock when 'X' arrived
};

// The agent's side of one exec: no input, every output frame counted, 'X' or 'Z' last.
asio::awaitable<ExecRun> exec_client(Setup setup, std::string ticket) {
  const ha::Identity identity = agent_identity(setup);  // the pairing holds it by reference
  const ha::HostDurations durations;
  auto pairing = ha::relay::pair(base::json::Object{{"ticket", std::move(ticket)}}, identity, durations);
  auto paired = co_await std::move(pairing);
  if (!paired) throw std::runtime_error("exec pair: " + paired.error().display());
  if (!co_await paired->send_binary(std::string_view("F"))) throw std::runtime_error("exec input end failed");
  ExecRun run;
  for (;;) {
    auto ev = co_await paired->next();
    if (ev.kind != Kind::Binary || ev.data.empty()) throw std::runtime_error("exec ended without its exit");
    if (ev.data[0] == 'O' || ev.data[0] == 'E') {
      if (run.first_output.size() < 64) run.first_output += ev.data.substr(1, 64);
      run.output += ev.data.size() - 1;
      paired->recycle(std::move(ev.data));
      continue;
    }
    run.exit_at_ns = wall_ns();
    run.exit = ev.data;
    co_return run;
  }
}

asio::awaitable<ExecRun> exec_once(Setup setup, std::vector<std::string> argv) {
  auto ex = co_await asio::this_coro::executor;
  base::async::TaskSet tasks(ex);
  auto [client_ticket, host_ticket] = setup.relay.ticket_pair();
  ha::ExecResource op;
  op.argv = std::move(argv);
  op.timeout = 300;
  tasks.spawn(stream_task(setup, host_ticket, op));
  auto running = exec_client(setup, client_ticket);
  ExecRun run = co_await std::move(running);
  co_await tasks.wait_all();
  co_return run;
}

asio::awaitable<double> exec_rate(Setup setup, std::size_t total) {
  const auto start = std::chrono::steady_clock::now();
  auto running = exec_once(setup, {"head", "-c", std::to_string(total), "/dev/zero"});
  ExecRun run = co_await std::move(running);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (run.output != total || run.exit != std::string("X\0\0\0\0", 5)) throw std::runtime_error("exec output short");
  co_return static_cast<double>(total) / 1e6 / seconds;
}

// Milliseconds from the child's exit (its own stamp, taken just before it exits) to 'X'.
asio::awaitable<double> exit_latency_ms(Setup setup) {
  auto running = exec_once(setup, {setup.self_exe, kStampFlag});
  ExecRun run = co_await std::move(running);
  const std::int64_t stamped = std::strtoll(run.first_output.c_str(), nullptr, 10);
  if (stamped <= 0 || run.exit.empty() || run.exit[0] != 'X') throw std::runtime_error("no stamp or no exit");
  co_return static_cast<double>(run.exit_at_ns - stamped) / 1e6;
}

struct Series {
  std::vector<double> one, sixteen;
};

asio::awaitable<int> bench(std::size_t total, int runs, int exit_samples, std::vector<std::string> only,
                           std::string self_exe) {
  auto ex = co_await asio::this_coro::executor;
  auto sink = listen(ex);
  const std::uint16_t sink_port = sink->local_endpoint().port();
  asio::co_spawn(ex, sink_server(sink), asio::detached);
  auto fwd = listen(ex);
  asio::co_spawn(ex, forwarder(fwd, sink_port), asio::detached);
  const std::uint16_t fwd_port = fwd->local_endpoint().port();
  tests::support::PairingRelay relay(R"({"kind":"connect","port":1})");
  Setup setup{relay, sink_port, std::move(self_exe)};

  Series forward, bare, task;
  std::vector<double> exec;
  long rss_growth = 0;
  const std::string load_before = load_average();
  for (int run = 0; run < runs; ++run) {
    if (wanted(only, "forwarder")) {
      forward.one.push_back(co_await tcp_rate(fwd_port, total, 1));
      forward.sixteen.push_back(co_await tcp_rate(fwd_port, total, 16));
    }
    if (wanted(only, "bare") || wanted(only, "bare1")) bare.one.push_back(co_await tunnel_rate(setup, total, 1, true));
    if (wanted(only, "bare") || wanted(only, "bare16"))
      bare.sixteen.push_back(co_await tunnel_rate(setup, total, 16, true));
    if (wanted(only, "tunnel") || wanted(only, "tunnel1"))
      task.one.push_back(co_await tunnel_rate(setup, total, 1, false));
    if (wanted(only, "tunnel") || wanted(only, "tunnel16")) {
      const long before = rss_kib();
      task.sixteen.push_back(co_await tunnel_rate(setup, total, 16, false));
      rss_growth = std::max(rss_growth, rss_kib() - before);
    }
    if (wanted(only, "exec")) exec.push_back(co_await exec_rate(setup, total));
  }
  std::vector<double> exits;
  if (wanted(only, "exit"))
    for (int i = 0; i < exit_samples; ++i) exits.push_back(co_await exit_latency_ms(setup));

  std::printf("%zu MiB per run, median of %d interleaved runs; load average %s before, %s after\n", total >> 20, runs,
              load_before.c_str(), load_average().c_str());
  std::printf("%-36s %12s %12s\n", "path", "1 MB/s", "16 MB/s");
  std::printf("%-36s %12.1f %12.1f\n", "forwarder (32 KiB)", median(forward.one), median(forward.sixteen));
  std::printf("%-36s %12.1f %12.1f\n", "relay + bare copy loop", median(bare.one), median(bare.sixteen));
  std::printf("%-36s %12.1f %12.1f\n", "relay + stream task (tunnel)", median(task.one), median(task.sixteen));
  std::printf("%-36s %12.1f\n", "relay + stream task (exec head -c)", median(exec));
  std::printf("tunnel / bare loop:  %.2f (1)  %.2f (16)   goal >= 0.8\n", median(task.one) / median(bare.one),
              median(task.sixteen) / median(bare.sixteen));
  std::printf("tunnel / forwarder:  %.2f (1)  %.2f (16)\n", median(task.one) / median(forward.one),
              median(task.sixteen) / median(forward.sixteen));
  std::printf("exec / tunnel (1):   %.2f   goal >= 0.8\n", median(exec) / median(task.one));
  std::printf("exit to 'X' over %zu runs: p50 %.2f ms, p99 %.2f ms   goal p99 <= 40 ms\n", exits.size(),
              percentile(exits, 0.5), percentile(exits, 0.99));
  std::printf("RSS growth over the 16-stream tunnel: %ld KiB   goal <= 8192\n", rss_growth);
  std::fflush(stdout);
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], kStampFlag) == 0) {
    // The exit-latency child: the wall clock on stdout, then the exit.
    const std::string stamp = std::to_string(wall_ns());
    (void)!::write(STDOUT_FILENO, stamp.data(), stamp.size());
    ::_exit(0);
  }
  base::process::ignore_sigpipe();
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int exit_samples = argc > 3 ? std::atoi(argv[3]) : 200;
  std::vector<std::string> only(argv + std::min(argc, 4), argv + argc);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  const int code = runtime.block_on(bench(mib << 20, runs, exit_samples, std::move(only), self));
  std::_Exit(code);
}
