#pragma once
// What the host-access benchmarks share: a loopback TCP sink, the plain 32 KiB forwarder anchor,
// a TCP client that sends and drains, the timed loop over clients, and the figures of a run
// (medians, percentiles, resident memory, load average).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/async/task_set.hpp"

namespace bench_host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

inline long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

inline double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Whether the run asked for path `key` (no names: every path).
inline bool wanted(const std::vector<std::string>& only, std::string_view key) {
  return only.empty() || std::find(only.begin(), only.end(), key) != only.end();
}

inline std::shared_ptr<tcp::acceptor> listen(asio::any_io_executor ex) {
  return std::make_shared<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
}

// Reads every connection to its end, then ends its own side.
inline asio::awaitable<void> sink_server(std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(
        acceptor->get_executor(),
        [](tcp::socket s) -> asio::awaitable<void> {
          std::vector<char> buf(65536);
          for (;;) {
            auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
            if (rec) break;
          }
          boost::system::error_code ignored;
          s.shutdown(tcp::socket::shutdown_send, ignored);
        }(std::move(socket)),
        asio::detached);
  }
}

inline asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::vector<char> buf(32768);
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
  boost::system::error_code ignored;
  to.shutdown(tcp::socket::shutdown_send, ignored);
}

// The plain forwarder: each connection to `target` with 32 KiB copies both ways.
inline asio::awaitable<void> forwarder(std::shared_ptr<tcp::acceptor> acceptor, std::uint16_t target) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kTuple);
    if (ec) co_return;
    asio::co_spawn(
        acceptor->get_executor(),
        [](tcp::socket a, std::uint16_t port) -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          tcp::socket b(a.get_executor());
          auto [cec] = co_await b.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, kTuple);
          if (cec) co_return;
          co_await (pump(a, b) && pump(b, a));
        }(std::move(socket), target),
        asio::detached);
  }
}

// One TCP client: `bytes` out, its end, then the far end's end.
inline asio::awaitable<void> tcp_client(std::uint16_t port, std::size_t bytes) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  auto [cec] = co_await s.async_connect({asio::ip::make_address_v4("127.0.0.1"), port}, kTuple);
  if (cec) throw std::runtime_error("connect: " + cec.message());
  std::vector<char> buf(65536, 'x');
  for (std::size_t sent = 0; sent < bytes;) {
    const std::size_t n = std::min(buf.size(), bytes - sent);
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), kTuple);
    if (ec) throw std::runtime_error("write: " + ec.message());
    sent += w;
  }
  s.shutdown(tcp::socket::shutdown_send);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), kTuple);
    if (ec) break;
  }
}

// MB/s of `total` bytes shared by `connections` TCP clients of `port`.
inline asio::awaitable<double> tcp_rate(std::uint16_t port, std::size_t total, int connections) {
  auto ex = co_await asio::this_coro::executor;
  base::async::TaskSet clients(ex);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < connections; ++i) clients.spawn(tcp_client(port, total / connections));
  co_await clients.wait_all();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (clients.failures()) throw std::runtime_error("a TCP client failed");
  co_return static_cast<double>(total) / 1e6 / seconds;
}

}  // namespace bench_host
