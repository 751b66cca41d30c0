// The shared reader of an agent session's output: what each line of the child's output becomes
// for the session's owner, over a real pipe.

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/watch.hpp"
#include "base/json/scanner.hpp"
#include "bridge/agent/lines.hpp"
#include "bridge/agent/session.hpp"
#include "bridge/frame/frame.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
using bridge::agent::OutputEnd;

// Writes down every call the reader makes; a frame whose method is "stop" ends the reading.
class Recorder final : public bridge::agent::OutputRoute {
 public:
  // One log for all callbacks, so the order between frames, reports and waits is compared too, not
  // only their text.
  std::vector<std::string> calls;

  void oversized() override { calls.push_back("oversized"); }
  // Returning true lets the reading go on: after four bad lines in a row, the table still expects
  // the good frame that follows them.
  bool malformed(std::string_view line, base::Error error) override {
    // The owner gets the verdict the document reader gives for the same line.
    auto verdict = bridge::frame::validate_frame(line);
    EXPECT_FALSE(verdict);
    if (!verdict) {
      EXPECT_EQ(error.report(), verdict.error().report());
    }
    calls.push_back("malformed " + std::string(line));
    return true;
  }
  // The return value steers read_output: Stop ends it with the lines behind unread, Pending has
  // pending() awaited before the next line is routed, and Next simply goes on. The call is logged
  // first, so a stopping frame still shows in the log.
  Routed frame(std::string_view line, const base::json::Scanner& scanner,
               const bridge::frame::Envelope& envelope) override {
    // The scanner's spans lie in this very line.
    const std::string_view top = scanner.top().text;
    // Compares addresses, not text: a scanner working on a copy of the line would fail here even
    // with equal contents.
    EXPECT_TRUE(top.data() >= line.data() && top.data() + top.size() <= line.data() + line.size());
    // The envelope holds the method as raw JSON text, hence the decoding. A response or a batch
    // has no method and gets "-", which matches neither "stop" nor "wait".
    std::string method = envelope.method ? base::json::decode_string(envelope.method->value) : "-";
    calls.push_back("frame " + std::string(line));
    if (method == "stop") return Routed::Stop;
    // A frame that waits: its wait is over before the next line.
    if (method == "wait") return Routed::Pending;
    return Routed::Next;
  }
  asio::awaitable<bool> pending() override {
    calls.push_back("waited");
    co_return true;
  }
  // How often this is called depends on how the pipe splits the input, so run() drops these
  // entries before comparing.
  asio::awaitable<bool> read_done() override {
    calls.push_back("read");
    co_return true;
  }
};

struct Outcome {
  std::vector<std::string> calls;
  std::string end;  // "end", "stopped" or the error
};

// Feeds the input through a fresh pipe into read_output and returns the recorded calls with the
// way the reading ended.
Outcome run(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Writing needs its own thread: the 200000-byte case exceeds the 65536 bytes a Linux pipe holds
  // by default, so the write can finish only while the reader drains it. Closing the descriptor
  // afterwards is what gives the reader its end of input.
  std::thread writer([&input, fd = fds[1]] {
    std::size_t done = 0;
    while (done < input.size()) {
      // A write may take only part of the data, so the loop continues from the count already done.
      auto n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  base::async::Runtime runtime;
  // The descriptor is passed as a parameter, which the coroutine keeps in its own frame, rather
  // than captured by the lambda.
  Outcome outcome = runtime.block_on([](int fd) -> asio::awaitable<Outcome> {
    bridge::agent::LineReader reader(co_await asio::this_coro::executor, fd);
    Recorder route;
    auto ended = co_await bridge::agent::read_output(reader, route);
    Outcome out;
    // Reads split where the pipe did: only the order of frames and reports is compared.
    for (auto& call : route.calls)
      if (call != "read") out.calls.push_back(std::move(call));
    // The calls are copied before this check, so frames routed ahead of an error are still
    // compared, as in the case that ends on invalid UTF-8.
    if (!ended) {
      out.end = ended.error().message();
    } else {
      out.end = *ended == OutputEnd::End ? "end" : "stopped";
    }
    co_return out;
  }(fds[0]));
  // The thread refers to the caller's input, so it has to finish before this function returns.
  writer.join();
  return outcome;
}

TEST(AgentSession, EachLineBecomesAFrameAReportOrTheEnd) {
  const std::string a = R"({"jsonrpc":"2.0","method":"a","params":{"n":1}})";
  const std::string b = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  // A batch travels as one frame: the whole array is expected in a single call, not one call per
  // element.
  const std::string batch = R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":2,"result":null}])";
  const std::string stop = R"({"jsonrpc":"2.0","method":"stop"})";
  const std::string wait = R"({"jsonrpc":"2.0","method":"wait"})";
  const std::string spaced = R"(  { "jsonrpc" : "2.0", "method" : "a" }  )";
  const std::string long_text(200000, 'z');  // spans several reads
  const std::string long_frame = R"({"jsonrpc":"2.0","method":"a","params":{"text":")" + long_text + R"("}})";
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> calls;
    std::string end;
  };
  // Two expectations are easy to misread. "[]\n\n" holds an empty line after the brackets,
  // reported as "malformed " with nothing behind it. The byte \xc3 opens a two-byte UTF-8 sequence
  // that the closing quote breaks off, so that line ends the reading instead of being reported as
  // malformed, and the good frame after it never arrives.
  const std::vector<Case> cases = {
      {"frames in order, line ends removed, a last line without its feed",
       a + "\r\n" + b + "\n" + batch,
       {"frame " + a, "frame " + b, "frame " + batch},
       "end"},
      {"whitespace around a frame stays", spaced + "\n", {"frame " + spaced}, "end"},
      {"a frame longer than one read", long_frame + "\n" + a + "\n", {"frame " + long_frame, "frame " + a}, "end"},
      {"lines that are not frames are reported and reading goes on",
       "not json\n{\"id\":1}\n[]\n\n" + a + "\n",
       {"malformed not json", "malformed {\"id\":1}", "malformed []", "malformed ", "frame " + a},
       "end"},
      {"text that is not UTF-8 ends the reading after the frames before it",
       a + "\n\xff\xfe\n" + b + "\n",
       {"frame " + a},
       "stream did not contain valid UTF-8"},
      {"a string that is not UTF-8 too",
       "{\"jsonrpc\":\"2.0\",\"method\":\"\xc3\"}\n" + a + "\n",
       {},
       "stream did not contain valid UTF-8"},
      {"a frame that waits", a + "\n" + wait + "\n" + b + "\n", {"frame " + a, "frame " + wait, "waited", "frame " + b}, "end"},
      {"the owner stops the reading", a + "\n" + stop + "\n" + b + "\n", {"frame " + a, "frame " + stop}, "stopped"},
      {"no output at all", "", {}, "end"},
  };
  for (const Case& c : cases) {
    Outcome got = run(c.input);
    EXPECT_EQ(got.calls, c.calls) << c.name;
    EXPECT_EQ(got.end, c.end) << c.name;
  }
}

TEST(AgentSession, AnOversizedLineIsReportedAndSkipped) {
  const std::string a = R"({"jsonrpc":"2.0","method":"a"})";
  std::string input = a + "\n";
  // One byte over the limit is the shortest line that counts as oversized. It must give exactly
  // one report, with no malformed call for its text.
  input.append(bridge::frame::kMaxFrameBytes + 1, 'x');
  input += "\n" + a + "\n";
  Outcome got = run(input);
  EXPECT_EQ(got.calls, (std::vector<std::string>{"frame " + a, "oversized", "frame " + a}));
  EXPECT_EQ(got.end, "end");
}

// Each write the session's input makes arrives as one packet of a packet socket, so the writes
// themselves can be counted.
struct Packets {
  int ours = -1;
  int theirs = -1;
  Packets() {
    int fds[2];
    // SOCK_SEQPACKET keeps the boundaries between writes; a pipe or stream socket would run them
    // together and hide how many there were.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  // A test that hands an end to a Pipe leaves -1 in its place, so that end is not closed a second
  // time here.
  ~Packets() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  // Takes what has arrived so far, one string per packet. MSG_DONTWAIT makes recv fail instead of
  // block once nothing is left, so this also works while the other end is still open. Packets
  // taken once do not come back in a later call.
  std::vector<std::string> take() {
    std::vector<std::string> out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(ours, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) out.emplace_back(buffer, static_cast<std::size_t>(n));
    return out;
  }
};

using bridge::permission::Settlement;
namespace mpsc = base::async::mpsc;

// Everything is queued before the writer starts, so the order and grouping of the writes do not
// depend on timing.
TEST(AgentSession, WaitingSettlementsGoFirstAndWaitingFramesLeaveInOneWrite) {
  base::async::Runtime runtime;
  Packets packets;
  auto [frame_tx, frame_rx] = mpsc::channel<std::string>(256);
  auto [settle_tx, settle_rx] = mpsc::unbounded_channel<Settlement>();
  ASSERT_TRUE(frame_tx.try_send("frame-1"));
  // One queued item may carry several frames separated by line feeds; it gets one final line feed
  // and one frame_written call.
  ASSERT_TRUE(frame_tx.try_send("frame-2\nframe-3"));
  ASSERT_TRUE(frame_tx.try_send("frame-4"));
  // Queued last but expected first. The relay id must be set here because the settled hook
  // dereferences it.
  ASSERT_TRUE(settle_tx.try_send(Settlement{"settlement-1", std::string("relay-1"), "r1"}));
  { auto closing = std::move(frame_tx); }
  std::vector<std::string> told;
  // The frame sender is already gone, so write_input returns once the queue is drained, although
  // settle_tx is still open.
  auto written = runtime.block_on([](int fd, mpsc::Receiver<std::string> frames, mpsc::Receiver<Settlement> settlements,
                                     std::vector<std::string>& told) -> asio::awaitable<base::Result<void>> {
    base::process::Pipe pipe(co_await asio::this_coro::executor, fd);
    bridge::agent::InputHooks hooks;
    hooks.frame_written = [&told](const std::string& item) { told.push_back("frame " + item); };
    hooks.settled = [&told](const Settlement& settlement) { told.push_back("settled " + *settlement.relay_id); };
    co_return co_await bridge::agent::write_input(pipe, frames, settlements, hooks);
  }(std::exchange(packets.theirs, -1), std::move(frame_rx), std::move(settle_rx), told));
  ASSERT_TRUE(written.has_value()) << written.error().report();
  // Two packets for four queued items: the settlement alone, then all three frame items joined,
  // each with its line feed.
  EXPECT_EQ(packets.take(), (std::vector<std::string>{"settlement-1\n", "frame-1\nframe-2\nframe-3\nframe-4\n"}));
  // The hooks run per queued item, not per write: one packet of frames gives three notes, and the
  // texts come without the added line feed.
  EXPECT_EQ(told, (std::vector<std::string>{"settled relay-1", "frame frame-1", "frame frame-2\nframe-3", "frame frame-4"}));
}

// A raised stop ends the writing with the queue left as it is; the owner's close writes what is
// still waiting, in one write.
TEST(AgentSession, StopLeavesTheQueueToTheClose) {
  base::async::Runtime runtime;
  Packets packets;
  auto [frame_tx, frame_rx] = mpsc::channel<std::string>(256);
  auto [settle_tx, settle_rx] = mpsc::unbounded_channel<Settlement>();
  auto [stop_tx, stop_rx] = base::async::watch::make<bool>(false);
  ASSERT_TRUE(frame_tx.try_send("frame-1"));
  ASSERT_TRUE(frame_tx.try_send("frame-2"));
  // Raised before the writer starts, so the first look at it already finds true. frame_tx stays
  // open in this test, so it is the stop, not the end of the channel, that ends write_input.
  stop_tx.send(true);
  ASSERT_TRUE(settle_tx.try_send(Settlement{"settlement-1", std::nullopt, "r1"}));
  std::vector<std::string> between;
  auto written = runtime.block_on([](int fd, mpsc::Receiver<std::string> frames, mpsc::Receiver<Settlement> settlements,
                                     base::async::watch::Receiver<bool> stop, Packets& packets,
                                     std::vector<std::string>& between) -> asio::awaitable<base::Result<void>> {
    base::process::Pipe pipe(co_await asio::this_coro::executor, fd);
    bridge::agent::InputHooks hooks;
    hooks.stop = std::move(stop);
    auto ended = co_await bridge::agent::write_input(pipe, frames, settlements, hooks);
    if (!ended) co_return ended;
    // Taken between the two phases, to show what left before the close; the later take then sees
    // only what write_waiting sent.
    between = packets.take();
    // The sender is still alive, so closing the receiver is what keeps further frames out; those
    // already queued stay and are written next.
    frames.close();
    co_return co_await bridge::agent::write_waiting(pipe, frames);
  }(std::exchange(packets.theirs, -1), std::move(frame_rx), std::move(settle_rx), std::move(stop_rx), packets, between));
  ASSERT_TRUE(written.has_value()) << written.error().report();
  // The settlement still went out before the stop was looked at; the frames waited for the close.
  EXPECT_EQ(between, (std::vector<std::string>{"settlement-1\n"}));
  EXPECT_EQ(packets.take(), (std::vector<std::string>{"frame-1\nframe-2\n"}));
}

}  // namespace
