// Admission decisions against a loopback classifier that answers at once: each decision builds the
// request (state at the 24,000-byte budget with 16 earlier lines), posts it, reads the bounded
// answer, parses it, settles against a held list and emits its record. Two anchors:
// - a bare POST of the same bytes through the same client to the same fake (tests/support's server,
//   which reads a request in one piece): what the decision adds to the HTTP exchange it needs;
// - the floor: the same POST from a blocking socket client to a blocking socket server that reads
//   the request whole and writes a fixed answer, both in plain C++; the loopback exchange alone.
// Prints p50/p99 of each, the connections the client opened and resident memory before and after.
// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "base/net/http_client.hpp"
#include "bridge/room_gate/gate.hpp"
#include "bridge/room_gate/request.hpp"
#include "tests/support/server.hpp"

namespace {

namespace asio = boost::asio;
namespace rg = bridge::room_gate;
using Clock = std::chrono::steady_clock;

long rss_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
}

base::json::Value envelope() {
  base::json::Value m = *base::json::parse(
      R"({"sessionId":"s","messageId":"m","recipientAgentId":"bot-1","sender":{"kind":"user","id":"u-1"},"seq":100,
          "body":"Could you look at this?","room":{"agents":[{"agentId":"bot-1","name":"Scout"}]}})");
  return m;
}

// 16 earlier lines that fill the state's budget.
rg::Lines earlier_lines(const base::json::Value& message) {
  auto empty = rg::request(message, {}, "decision");
  const std::size_t budget = 24'000 - base::json::write_compact(*empty->find("state")).size();
  rg::Lines lines;
  const std::size_t each = budget / 16 - 4;
  for (int i = 0; i < 16; ++i) lines.push_back(std::make_shared<const std::string>(std::string(each, 'a' + i)));
  return lines;
}

asio::awaitable<std::pair<std::vector<double>, std::vector<double>>> run(std::shared_ptr<rg::Gate> gate, int n) {
  const base::json::Value message = envelope();
  const rg::Lines earlier = earlier_lines(message);
  const std::string body = base::json::write_compact(*rg::request(message, earlier, "decision"));
  std::vector<double> decisions, posts;
  decisions.reserve(n);
  posts.reserve(n);
  rg::Held held;
  co_await gate->warm();
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    auto asking = gate->ask(message, earlier);
    rg::Asked asked = co_await std::move(asking);
    rg::Decision decision = rg::settle(asked, held, message);
    gate->log_decision(asked, decision.reason, message, "s", held.size(), decision.admit);
    decisions.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (asked.reason != rg::Reason::Score) std::fprintf(stderr, "decision %d: %s\n", i, std::string(rg::reason_name(asked.reason)).c_str());

    start = Clock::now();
    base::net::HttpRequest post;
    post.method = "POST";
    post.url = gate->endpoint();
    post.headers.add("Content-Type", "application/json");
    post.body = body;
    auto opening = gate->client().open(std::move(post));
    auto opened = co_await std::move(opening);
    if (opened) {
      auto reading = opened->read_to_end(65'536);
      (void)co_await std::move(reading);
    }
    posts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  co_return std::pair{std::move(decisions), std::move(posts)};
}

// The floor: one keep-alive connection, blocking sockets on both ends, the server reading the
// request head and its Content-Length body whole before answering. Round-trip times in µs.
std::vector<double> bare_floor(const std::string& body, const std::string& answer_body, int n) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  auto read_message = [](int fd, std::string& buffer) -> bool {
    std::size_t end;
    char chunk[64 * 1024];
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, got);
    }
    std::size_t at = buffer.find("Content-Length: ");
    std::size_t size = at < end ? std::strtoull(buffer.c_str() + at + 16, nullptr, 10) : 0;
    while (buffer.size() < end + 4 + size) {
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) return false;
      buffer.append(chunk, got);
    }
    buffer.erase(0, end + 4 + size);
    return true;
  };
  auto write_all = [](int fd, const std::string& data) {
    for (std::size_t done = 0; done < data.size();) {
      ssize_t sent = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += sent;
    }
    return true;
  };
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(answer_body.size()) + "\r\n\r\n" + answer_body;
  std::thread server([&] {
    int fd = ::accept(listener, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buffer;
    while (read_message(fd, buffer) && write_all(fd, answer)) {
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string request = "POST /decide HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<double> times;
  times.reserve(n);
  std::string buffer;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    if (!write_all(fd, request) || !read_message(fd, buffer)) break;
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  server.join();
  ::close(listener);
  return times;
}

}  // namespace

constexpr const char* kAnswer = R"({"model":"bench","answers":{"answer_now":0.97},"diagnostics":{"answer_now":{"label_mass":0.9}}})";

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 10'000;
  base::net::Server classifier;
  classifier.route("POST", "/decide", [](base::net::ServerRequest) -> asio::awaitable<base::net::ServerResponse> {
    base::net::ServerResponse r;
    r.body = kAnswer;
    co_return r;
  });
  classifier.route("HEAD", "/decide", [](base::net::ServerRequest) -> asio::awaitable<base::net::ServerResponse> {
    co_return base::net::ServerResponse{};
  });
  const std::string url = classifier.url() + "/decide";
  auto gate = rg::Gate::from_lookup([&](std::string_view name) -> std::optional<std::string> {
    if (name == "VRELL_ACP_ROOM_ADMISSION_URL") return url;
    return std::nullopt;
  });
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  const long rss_before = rss_kib();
  auto [decisions, posts] = runtime.block_on(run(gate, std::min(n, 1'000)));
  const long rss_warm = rss_kib();
  if (n > 1'000) std::tie(decisions, posts) = runtime.block_on(run(gate, n - 1'000));
  const long rss_after = rss_kib();
  const auto opened = gate->client().connections_opened();
  gate->close_idle();
  std::printf("decisions: %zu  p50 %.1f us  p99 %.1f us\n", decisions.size(), percentile(decisions, 0.5),
              percentile(decisions, 0.99));
  std::printf("bare POST: %zu  p50 %.1f us  p99 %.1f us\n", posts.size(), percentile(posts, 0.5), percentile(posts, 0.99));
  std::printf("ratio p50: %.2f\n", percentile(decisions, 0.5) / percentile(posts, 0.5));
  const base::json::Value message = envelope();
  const std::vector<double> floor =
      bare_floor(base::json::write_compact(*rg::request(message, earlier_lines(message), "decision")), kAnswer, n);
  std::printf("floor (blocking sockets both ends): %zu  p50 %.1f us  p99 %.1f us; decisions %.2fx, bare POST %.2fx of it\n",
              floor.size(), percentile(floor, 0.5), percentile(floor, 0.99),
              percentile(decisions, 0.5) / percentile(floor, 0.5), percentile(posts, 0.5) / percentile(floor, 0.5));
  std::printf("connections opened by the client: %llu; accepted by the fake: %zu\n",
              static_cast<unsigned long long>(opened), classifier.connections());
  std::printf("resident KiB: start %ld, after 1,000 %ld, end %ld\n", rss_before, rss_warm, rss_after);
  return 0;
}
