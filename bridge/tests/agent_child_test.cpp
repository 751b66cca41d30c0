#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
#include "base/process/process.hpp"
#include "bridge/frame/frame.hpp"
#include "bridge/agent/lines.hpp"
#include "bridge/agent/child.hpp"
#include "bridge/agent/child_lines.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace mpsc = base::async::mpsc;
using bridge::permission::Settlement;
using bridge::agent::LineReader;

struct PipePair {
  int read_end = -1;
  int write_end = -1;
  PipePair() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~PipePair() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  std::string drain() {
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(read_end, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

asio::awaitable<base::Result<void>> write_all(int fd, mpsc::Receiver<std::string> frames, mpsc::Receiver<Settlement> settlements) {
  base::process::Pipe pipe(co_await asio::this_coro::executor, fd);
  co_return co_await bridge::agent::write_child(std::move(pipe), std::move(frames), std::move(settlements));
}

TEST(WriteChild, SettlementsOvertakeQueuedFramesAndLateOnesAreNotWritten) {
  base::async::Runtime runtime;
  PipePair pipe;
  auto [frame_tx, frame_rx] = mpsc::channel<std::string>(256);
  auto [settle_tx, settle_rx] = mpsc::unbounded_channel<Settlement>();
  ASSERT_TRUE(frame_tx.try_send("frame-1"));
  ASSERT_TRUE(frame_tx.try_send("frame-2"));
  ASSERT_TRUE(settle_tx.try_send(Settlement{"settlement-1", std::nullopt, "r1"}));
  { auto closing = std::move(frame_tx); }

  int fd = std::exchange(pipe.write_end, -1);
  auto written = runtime.block_on(write_all(fd, std::move(frame_rx), std::move(settle_rx)));
  ASSERT_TRUE(written.has_value()) << written.error().report();
  // The writer has ended and closed the pipe: this one is not written.
  EXPECT_FALSE(settle_tx.try_send(Settlement{"settlement-2", std::nullopt, "r2"}).has_value());
  EXPECT_EQ(pipe.drain(), "settlement-1\nframe-1\nframe-2\n");
}

TEST(WriteChild, WriteFailureEndsTheWriter) {
  base::process::ignore_sigpipe();
  base::async::Runtime runtime;
  PipePair pipe;
  ::close(std::exchange(pipe.read_end, -1));
  auto [frame_tx, frame_rx] = mpsc::channel<std::string>(4);
  auto [settle_tx, settle_rx] = mpsc::unbounded_channel<Settlement>();
  ASSERT_TRUE(settle_tx.try_send(Settlement{"s", std::nullopt, "r"}));
  int fd = std::exchange(pipe.write_end, -1);
  auto written = runtime.block_on(write_all(fd, std::move(frame_rx), std::move(settle_rx)));
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message().find("Broken pipe"), std::string::npos) << written.error().message();
}

TEST(SpawnAcpChild, BlankCommandFailsToStart) {
  base::async::Runtime runtime;
  auto child = bridge::agent::spawn_acp_child(runtime.executor(), base::process::Command("   "));
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().message(), "spawn ACP child process");
  ASSERT_NE(child.error().cause(), nullptr);
  EXPECT_NE(child.error().cause()->message().find("os error 2"), std::string::npos);
}

TEST(FrameObserver, ClosedReceiverFailsTheReport) {
  base::async::Runtime runtime;
  auto [tx, rx] = mpsc::channel<bridge::agent::ObservedAcpFrame>(1);
  bridge::agent::AcpFrameObserver observer(std::move(tx));
  auto first = runtime.block_on(observer.observe("a", bridge::agent::AcpFrameDirection::ToAgent));
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(rx.try_recv()->frame, "a");
  { auto gone = std::move(rx); }
  auto second = runtime.block_on(observer.observe("b", bridge::agent::AcpFrameDirection::ToCaller));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "ACP frame observer closed");
}

asio::awaitable<std::vector<std::string>> read_all(int fd, std::string* error) {
  LineReader reader(co_await asio::this_coro::executor, fd);
  std::vector<std::string> lines;
  for (;;) {
    auto line = co_await reader.next();
    if (!line) {
      *error = line.error().message();
      co_return lines;
    }
    if (!*line) co_return lines;
    lines.push_back(**line);
  }
}

TEST(LineReader, SplitsOnLineFeedsAcrossReads) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
    std::string error;
  };
  const std::string long_line(20000, 'x');  // spans several 8 KiB reads
  const std::vector<Case> cases = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}, ""},
      {"one\n", {"one"}, ""},
      {"", {}, ""},
      {"\r\n", {""}, ""},
      {"x\ry\n", {"x\ry"}, ""},
      {long_line + "\n" + long_line, {long_line, long_line}, ""},
      {"ok\n\xff\xfe\n", {"ok"}, "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    base::async::Runtime runtime;
    PipePair pipe;
    // Fill the pipe from a thread so that inputs larger than its buffer work too.
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < c.input.size()) {
        auto n = ::write(pipe.write_end, c.input.data() + done, c.input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(std::exchange(pipe.write_end, -1));
    });
    std::string error;
    auto lines = runtime.block_on(read_all(std::exchange(pipe.read_end, -1), &error));
    writer.join();
    EXPECT_EQ(lines, c.lines) << c.input.substr(0, 20);
    EXPECT_EQ(error, c.error) << c.input.substr(0, 20);
  }
}

asio::awaitable<std::vector<std::string>> read_batches(int fd, std::size_t* batches) {
  LineReader reader(co_await asio::this_coro::executor, fd);
  std::vector<std::string> lines;
  std::vector<std::string_view> batch;
  for (;;) {
    auto got = co_await reader.next_lines(batch);
    EXPECT_TRUE(got.has_value());
    if (!got || *got == LineReader::Batch::End) co_return lines;
    ++*batches;
    for (auto line : batch) lines.emplace_back(line);
  }
}

// The batch reader splits as the line reader does, including lines longer than one read, and
// hands over every complete line of a read at once (its caller checks UTF-8).
TEST(LineReader, BatchesSplitLikeSingleLines) {
  const std::string long_line(150000, 'y');  // longer than two 64 KiB reads
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a\r\nb\n\nc", {"a", "b", "", "c"}},
      {"", {}},
      {"\r\n", {""}},
      {"x\ry\n", {"x\ry"}},
      {long_line + "\r\n" + long_line + "\nz", {long_line, long_line, "z"}},
      {"ok\n\xff\xfe\n", {"ok", "\xff\xfe"}},
  };
  for (const auto& [input, want] : cases) {
    base::async::Runtime runtime;
    PipePair pipe;
    std::thread writer([&, &input = input] {
      std::size_t done = 0;
      while (done < input.size()) {
        auto n = ::write(pipe.write_end, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(std::exchange(pipe.write_end, -1));
    });
    std::size_t batches = 0;
    auto lines = runtime.block_on(read_batches(std::exchange(pipe.read_end, -1), &batches));
    writer.join();
    EXPECT_EQ(lines, want) << input.substr(0, 20);
    EXPECT_LE(batches, want.size()) << input.substr(0, 20);
  }

  // Lines that arrive together come out in one batch.
  base::async::Runtime runtime;
  PipePair pipe;
  std::string many;
  for (int i = 0; i < 100; ++i) many += "line " + std::to_string(i) + "\n";
  ASSERT_EQ(::write(pipe.write_end, many.data(), many.size()), static_cast<ssize_t>(many.size()));
  ::close(std::exchange(pipe.write_end, -1));
  std::size_t batches = 0;
  auto lines = runtime.block_on(read_batches(std::exchange(pipe.read_end, -1), &batches));
  EXPECT_EQ(lines.size(), 100u);
  EXPECT_EQ(batches, 1u);
}

// A line longer than a frame may be is skipped to its line feed and stands in its batch as
// oversized; the lines around it, and a line exactly at the limit, come through.
TEST(LineReader, BatchesSkipOverlongLines) {
  const std::size_t limit = bridge::frame::kMaxFrameBytes;
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"a\n" + std::string(limit + 1, 'y') + "\nb\n", {"a", "<oversized>", "b"}},
      {std::string(limit, 'z') + "\r\nc", {"<limit>", "c"}},
      {"d\n" + std::string(limit + 2, 'y'), {"d", "<oversized>"}},
  };
  for (const auto& [input, want] : cases) {
    base::async::Runtime runtime;
    PipePair pipe;
    std::thread writer([&, &input = input] {
      std::size_t done = 0;
      while (done < input.size()) {
        auto n = ::write(pipe.write_end, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::close(std::exchange(pipe.write_end, -1));
    });
    auto read = [](int fd, std::size_t limit) -> asio::awaitable<std::vector<std::string>> {
      LineReader reader(co_await asio::this_coro::executor, fd);
      std::vector<std::string> lines;
      std::vector<std::string_view> batch;
      for (;;) {
        auto got = co_await reader.next_lines(batch);
        EXPECT_TRUE(got.has_value());
        if (!got || *got == LineReader::Batch::End) co_return lines;
        for (auto line : batch) {
          if (LineReader::is_oversized(line)) {
            lines.emplace_back("<oversized>");
          } else if (line.size() == limit) {
            lines.emplace_back(line.find_first_not_of('z') == std::string_view::npos ? "<limit>" : "<corrupt>");
          } else {
            lines.emplace_back(line);
          }
        }
      }
    };
    auto lines = runtime.block_on(read(std::exchange(pipe.read_end, -1), limit));
    writer.join();
    EXPECT_EQ(lines, want) << input.substr(0, 20);
  }
}

// A woken read ends without taking anything: what arrives afterwards is read whole.
TEST(LineReader, WokenReadLosesNothing) {
  base::async::Runtime runtime;
  PipePair pipe;
  int write_end = pipe.write_end;
  auto run = [](int fd, int write_end) -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    LineReader reader(executor, fd);
    asio::cancellation_signal wake;
    std::vector<std::string_view> batch;
    std::vector<std::string> seen;
    // Nothing to read yet: the wake ends the read.
    asio::post(executor, [&wake] { wake.emit(asio::cancellation_type::total); });
    auto first = co_await reader.next_lines(batch, wake.slot());
    EXPECT_TRUE(first && *first == LineReader::Batch::Woken);
    const std::string text = "after\npartial";
    EXPECT_EQ(::write(write_end, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    auto second = co_await reader.next_lines(batch, wake.slot());
    EXPECT_TRUE(second && *second == LineReader::Batch::Lines);
    for (auto line : batch) seen.emplace_back(line);
    // A wake while the partial line waits for its end keeps the partial line.
    asio::post(executor, [&wake] { wake.emit(asio::cancellation_type::total); });
    auto third = co_await reader.next_lines(batch, wake.slot());
    EXPECT_TRUE(third && *third == LineReader::Batch::Woken);
    EXPECT_EQ(::write(write_end, " end\n", 5), 5);
    auto fourth = co_await reader.next_lines(batch, wake.slot());
    EXPECT_TRUE(fourth && *fourth == LineReader::Batch::Lines);
    for (auto line : batch) seen.emplace_back(line);
    co_return seen;
  };
  auto seen = runtime.block_on(run(std::exchange(pipe.read_end, -1), write_end));
  EXPECT_EQ(seen, (std::vector<std::string>{"after", "partial end"}));
}

// Reads batches until the end of input, or until `patience` runs out (then `timed_out` is set):
// a reader that misses the end of input fails rather than hangs.
asio::awaitable<std::vector<std::string>> read_batches_patiently(int fd, std::chrono::milliseconds patience,
                                                                 bool* timed_out) {
  auto executor = co_await asio::this_coro::executor;
  LineReader reader(executor, fd);
  asio::steady_timer timer(executor, patience);
  asio::cancellation_signal wake;
  timer.async_wait([&wake](boost::system::error_code ec) {
    if (!ec) wake.emit(asio::cancellation_type::total);
  });
  std::vector<std::string> lines;
  std::vector<std::string_view> batch;
  for (;;) {
    auto got = co_await reader.next_lines(batch, wake.slot());
    EXPECT_TRUE(got.has_value());
    if (got && *got == LineReader::Batch::Woken) *timed_out = true;
    if (!got || *got != LineReader::Batch::Lines) break;
    for (auto line : batch) lines.emplace_back(line);
  }
  timer.cancel();
  co_return lines;
}

// Text that arrives in two parts, split at every byte, relays as the same whole lines, whether
// the reader waits on a pipe or a stream socket, with the end of input right after a partial line.
// The end of input is seen also when it comes together with more text than one read takes (the
// reader is already waiting, so the descriptor's hang-up is reported while text is still unread).
TEST(LineReader, PartsSplitAtEveryByteComeOutWhole) {
  const std::string text = "{\"jsonrpc\":\"2.0\",\"id\":1}\r\nsecond\n\nlast, no line feed";
  const std::vector<std::string> want = {"{\"jsonrpc\":\"2.0\",\"id\":1}", "second", "", "last, no line feed"};
  const std::string bulk = std::string(100000, 'b') + "\n" + std::string(70000, 'c');
  struct Case {
    std::string first, second;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  for (std::size_t cut = 1; cut < text.size(); ++cut) cases.push_back({text.substr(0, cut), text.substr(cut), want});
  cases.push_back({"", bulk, {std::string(100000, 'b'), std::string(70000, 'c')}});
  cases.push_back({"a\n", bulk + "\n", {"a", std::string(100000, 'b'), std::string(70000, 'c')}});
  for (const bool socket : {false, true}) {
    for (const auto& c : cases) {
      int fds[2];
      if (socket) {
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      } else {
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      }
      base::async::Runtime runtime;
      // The second part, then the end, come while the reader already waits for more.
      std::thread writer([&c, out = fds[1]] {
        auto put = [out](const std::string& part) {
          for (std::size_t done = 0; done < part.size();) {
            auto n = ::write(out, part.data() + done, part.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
          }
        };
        put(c.first);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        put(c.second);
        ::close(out);
      });
      bool timed_out = false;
      auto lines = runtime.block_on(read_batches_patiently(fds[0], std::chrono::seconds(10), &timed_out));
      writer.join();
      const std::string where = std::string(socket ? "socket" : "pipe") + ", first part " + std::to_string(c.first.size());
      EXPECT_FALSE(timed_out) << where;
      EXPECT_EQ(lines, c.want) << where;
    }
  }
}

// A terminal hands over one line per read even when more are waiting: lines typed together all
// come through without further input.
TEST(LineReader, TerminalLinesTypedTogetherAllArrive) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  const std::string typed = "one\ntwo\nthree\n";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  base::async::Runtime runtime;
  auto run = [](int fd) -> asio::awaitable<std::vector<std::string>> {
    auto executor = co_await asio::this_coro::executor;
    LineReader reader(executor, fd);
    // A read still waiting after this long has missed a line.
    asio::steady_timer patience(executor, std::chrono::seconds(10));
    asio::cancellation_signal wake;
    patience.async_wait([&wake](boost::system::error_code ec) {
      if (!ec) wake.emit(asio::cancellation_type::total);
    });
    std::vector<std::string_view> batch;
    std::vector<std::string> seen;
    while (seen.size() < 3) {
      auto got = co_await reader.next_lines(batch, wake.slot());
      if (!got || *got != LineReader::Batch::Lines) break;
      for (auto line : batch) seen.emplace_back(line);
    }
    patience.cancel();
    co_return seen;
  };
  auto seen = runtime.block_on(run(terminal));
  ::close(master);
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
}

asio::awaitable<std::vector<bool>> write_lines(int fd, std::vector<std::string> lines) {
  base::process::Pipe pipe(co_await asio::this_coro::executor, fd);
  std::vector<bool> written;
  for (const auto& line : lines) {
    auto done = co_await bridge::agent::write_child_line(pipe, line);
    written.push_back(done.has_value());
  }
  co_return written;
}

// Each line leaves whole with its line feed, in order: lines that fit the pipe go at once, longer
// ones finish once the reader makes room.
TEST(WriteChildLine, WholeLinesInOrderWhateverTheirSize) {
  const std::vector<std::vector<std::string>> cases = {
      {""},
      {"a", "bc", ""},
      {std::string(70000, 'x'), "after"},  // more than the pipe holds
      {"before", std::string(300000, 'y'), std::string(65535, 'z')},
  };
  for (const auto& lines : cases) {
    base::async::Runtime runtime;
    PipePair pipe;
    std::string received;
    std::thread reader([&] { received = pipe.drain(); });
    auto written = runtime.block_on(write_lines(std::exchange(pipe.write_end, -1), lines));
    reader.join();
    std::string expected;
    for (const auto& line : lines) expected += line + "\n";
    EXPECT_EQ(written, std::vector<bool>(lines.size(), true));
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected) << "lines: " << lines.size();
  }
}

TEST(WriteChildLine, ClosedReaderFailsTheWrite) {
  base::process::ignore_sigpipe();
  base::async::Runtime runtime;
  PipePair pipe;
  ::close(std::exchange(pipe.read_end, -1));
  auto written = runtime.block_on(write_lines(std::exchange(pipe.write_end, -1), {"lost"}));
  EXPECT_EQ(written, std::vector<bool>{false});
}

}  // namespace
