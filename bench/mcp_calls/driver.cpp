// The load driver of the MCP benchmark and its canned server, lean enough not to be what is
// measured: plain blocking sockets, one thread per session, one write and as few reads as the
// answer needs per call (a Node driver sat at its own ceiling while vrell-acp idled).
//
//   bench_mcp_driver drive <port> <sessions> <seconds> [bearer token]
//     opens the sessions (initialize, notifications/initialized), then each calls a trivial
//     `host_exec` back to back on its keep-alive connection; prints
//     {"calls":n,"rate":calls/s,"p50":ms,"p99":ms,"cpu":driver CPU seconds}
//   bench_mcp_driver canned
//     prints its port, then answers every request with the same `tools/call` result, doing no MCP
//     work: what the driver reaches alone. Ends when stdin closes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_mcp_driver: %s\n", what.c_str());
  std::exit(1);
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// One HTTP/1.1 message read from a connection: head and body (Content-Length or chunked).
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}

  struct Message {
    std::string head;
    std::string body;
  };

  std::optional<Message> next() {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Message m;
    m.head = buffer_.substr(0, end + 4);
    buffer_.erase(0, end + 4);
    if (auto length = header(m.head, "content-length")) {
      const std::size_t n = std::strtoull(length->c_str(), nullptr, 10);
      while (buffer_.size() < n)
        if (!fill()) return std::nullopt;
      m.body = buffer_.substr(0, n);
      buffer_.erase(0, n);
    } else if (auto coding = header(m.head, "transfer-encoding"); coding && coding->find("chunked") != std::string::npos) {
      for (;;) {
        std::size_t line;
        while ((line = buffer_.find("\r\n")) == std::string::npos)
          if (!fill()) return std::nullopt;
        const std::size_t size = std::strtoull(buffer_.c_str(), nullptr, 16);
        while (buffer_.size() < line + 2 + size + 2)
          if (!fill()) return std::nullopt;
        m.body.append(buffer_, line + 2, size);
        buffer_.erase(0, line + 2 + size + 2);
        if (size == 0) break;  // no trailers are sent
      }
    }
    return m;
  }

  // The value of a header of `head` (name in lower case), as sent.
  static std::optional<std::string> header(const std::string& head, const char* name) {
    const std::size_t length = std::strlen(name);
    for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size(); at = head.find("\r\n", at + 2)) {
      const char* line = head.c_str() + at + 2;
      if (strncasecmp(line, name, length) == 0 && line[length] == ':') {
        std::size_t start = at + 2 + length + 1;
        while (head[start] == ' ') ++start;
        return head.substr(start, head.find("\r\n", start) - start);
      }
    }
    return std::nullopt;
  }

 private:
  bool fill() {
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string buffer_;
};

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string post(int port, const std::string& headers, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nAccept: application/json, text/event-stream\r\nContent-Type: application/json\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

int drive(int port, int sessions, double seconds, const std::string& bearer) {
  const std::string auth = bearer.empty() ? "" : "Authorization: Bearer " + bearer + "\r\n";
  const std::string call =
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"host_exec","arguments":{"exposure":"0d5f3b1e-8c2a-4f6e-b9d7-1a3c5e7f9b2d"}}})";
  struct Session {
    int fd = -1;
    std::string call;
    std::vector<double> latencies;
  };
  std::vector<Session> all(sessions);
  for (auto& s : all) {
    s.fd = connect_to(port);
    Reader reader(s.fd);
    const std::string init =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";
    if (!write_all(s.fd, post(port, auth, init))) die("initialize not sent");
    auto answer = reader.next();
    if (!answer || answer->head.compare(9, 3, "200") != 0) die("initialize refused: " + (answer ? answer->head : ""));
    const std::string session = Reader::header(answer->head, "mcp-session-id").value_or("");
    const std::string headers = auth + "Mcp-Session-Id: " + session + "\r\nMcp-Protocol-Version: 2025-11-25\r\n";
    if (!write_all(s.fd, post(port, headers, R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) ||
        !reader.next())
      die("notifications/initialized not answered");
    s.call = post(port, headers, call);
    s.latencies.reserve(1 << 16);
  }

  std::atomic<bool> failed{false};
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (auto& s : all) {
    threads.emplace_back([&s, end, &failed] {
      Reader reader(s.fd);
      for (auto now = Clock::now(); now < end && !failed; now = Clock::now()) {
        if (!write_all(s.fd, s.call)) {
          failed = true;
          break;
        }
        auto answer = reader.next();
        if (!answer || answer->head.compare(9, 3, "200") != 0 ||
            answer->body.find("Hosted runtime required") == std::string::npos) {
          std::fprintf(stderr, "bad answer: %s%s\n", answer ? answer->head.c_str() : "", answer ? answer->body.c_str() : "");
          failed = true;
          break;
        }
        s.latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - now).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  for (auto& s : all) ::close(s.fd);
  if (failed) die("a call failed");
  std::vector<double> latencies;
  for (auto& s : all) latencies.insert(latencies.end(), s.latencies.begin(), s.latencies.end());
  std::sort(latencies.begin(), latencies.end());
  auto pick = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
  std::printf("{\"calls\":%zu,\"rate\":%.1f,\"p50\":%.4f,\"p99\":%.4f,\"cpu\":%.3f}\n", latencies.size(),
              latencies.size() / elapsed, pick(0.5), pick(0.99), cpu);
  return 0;
}

int canned() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1024) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    die("cannot listen");
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }).detach();
  const std::string body =
      "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"Hosted "
      "runtime required\"}],\"isError\":true}}\n\n";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nMcp-Session-Id: canned\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd, &answer] {
      Reader reader(fd);
      while (reader.next())
        if (!write_all(fd, answer)) break;
      ::close(fd);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "canned") return canned();
  if (mode == "drive" && argc >= 5)
    return drive(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]), argc > 5 ? argv[5] : "");
  std::fprintf(stderr, "usage: bench_mcp_driver drive <port> <sessions> <seconds> [bearer] | canned\n");
  return 2;
}
