#include "runner/executors/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <array>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace runner::executors {

std::optional<runner::lifecycle::FileSink> agent_log_sink(const std::filesystem::path& dir, std::string_view stream) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::nullopt;
  return runner::lifecycle::FileSink::open(dir / fmt::format("agent.{}.log", stream));
}

namespace {

void drain(int fd, std::optional<runner::lifecycle::FileSink> sink, const logs::CaptureHealth& health) {
  health->state.store(sink ? logs::kCapturing : logs::kUnavailable);
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  std::array<char, 8192> buf{};
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      health->state.store(logs::kUnavailable);
      break;
    }
    if (n == 0) {
      if (sink) health->state.store(logs::kComplete);
      break;
    }
    if (sink && sink->record(std::string_view(buf.data(), static_cast<std::size_t>(n)))) continue;
    sink.reset();
    health->state.store(logs::kUnavailable);
    health->dropped_bytes.fetch_add(static_cast<std::uint64_t>(n));
  }
  ::close(fd);
}

}  // namespace

void drain_agent_output(int fd, std::optional<runner::lifecycle::FileSink> sink, logs::CaptureHealth health) {
  std::thread(drain, fd, std::move(sink), std::move(health)).detach();
}

}  // namespace runner::executors
