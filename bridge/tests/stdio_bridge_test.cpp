#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "bridge/stdio/stdio.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace mpsc = base::async::mpsc;
using bridge::agent::AcpFrameDirection;
using bridge::agent::AcpFrameObserver;
using bridge::agent::ObservedAcpFrame;

// Runs the bridge in front of `cat` with the caller's side on pipes: `input` is what the caller
// sends (then its stdin closes); returns what the caller read and what the observer saw.
struct Outcome {
  base::Result<void> result;
  std::string output;
  std::vector<ObservedAcpFrame> observed;
  int output_pipe_size = 0;  // of the caller's output pipe, once the run is over
};

Outcome bridge_cat(const std::string& input, bool observe = true, std::string program = "cat",
                   std::vector<std::string> args = {}) {
  base::async::Runtime runtime;
  int to_bridge[2];
  int from_bridge[2];
  EXPECT_EQ(::pipe2(to_bridge, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(from_bridge, O_CLOEXEC), 0);
  std::thread feeder([fd = to_bridge[1], input] {
    ::write(fd, input.data(), input.size());
    ::close(fd);
  });
  Outcome outcome;
  std::thread reader([fd = from_bridge[0], &outcome] {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) outcome.output.append(buffer, static_cast<std::size_t>(n));
    outcome.output_pipe_size = ::fcntl(fd, F_GETPIPE_SZ);
    ::close(fd);
  });
  auto [observer_tx, observer_rx] = mpsc::channel<ObservedAcpFrame>(64);
  std::optional<AcpFrameObserver> observer;
  if (observe) observer.emplace(std::move(observer_tx));  // holds 64 reports: keep inputs small
  base::process::Command command(std::move(program));
  command.args = std::move(args);
  outcome.result =
      runtime.block_on(bridge::stdio::run_with_io(std::move(command), std::move(observer), to_bridge[0], from_bridge[1]));
  feeder.join();
  reader.join();
  while (auto frame = observer_rx.try_recv()) outcome.observed.push_back(std::move(*frame));
  return outcome;
}

TEST(StdioBridge, ObserverSeesEachFrameAsWrittenInBothDirections) {
  const std::string note = R"({"jsonrpc":"2.0","method":"note","params":{"n":1.0}})";
  auto outcome = bridge_cat(note + "\n[]\n");
  // "[]" is refused by the frame rule before the interposer sees it: the run ends with its error.
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), "JSON-RPC batch frames must not be empty");

  auto clean = bridge_cat(note + "\n");
  ASSERT_TRUE(clean.result.has_value()) << clean.result.error().report();
  EXPECT_EQ(clean.output, note + "\n");
  ASSERT_EQ(clean.observed.size(), 2u);
  EXPECT_EQ(clean.observed[0].frame, note);
  EXPECT_EQ(clean.observed[0].direction, AcpFrameDirection::ToAgent);
  EXPECT_EQ(clean.observed[1].frame, note);
  EXPECT_EQ(clean.observed[1].direction, AcpFrameDirection::ToCaller);
}

TEST(StdioBridge, ManyFramesKeepTheirOrderThroughTheQueues) {
  std::string input;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    std::string line = R"({"jsonrpc":"2.0","method":"n","params":{"i":)" + std::to_string(i) + "}}";
    input += line + "\n";
    expected += line + "\n";
  }
  auto outcome = bridge_cat(input, false);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().report();
  EXPECT_EQ(outcome.output, expected);
}

// One read of the caller holds frames of every kind: those that pass as read, those the broker
// and the interposer look into, a batch. All reach the agent (here `cat`, which sends them back)
// byte for byte and in order, whitespace and escapes as written.
TEST(StdioBridge, OneReadOfMixedFramesPassesByteForByteInOrder) {
  const std::vector<std::string> frames = {
      R"({"jsonrpc":"2.0","method":"x/note","params":{"n":1.50,"s":"\u00e9\n"}})",
      R"( { "jsonrpc" : "2.0" , "id" : 7 , "method" : "x/ask" , "params" : { "sessionId" : "s1" } } )",
      R"({"jsonrpc":"2.0","id":"agent-1","result":{"ok":true}})",
      R"([{"jsonrpc":"2.0","method":"x/a"},{"jsonrpc":"2.0","id":8,"method":"x/b","params":{}}])",
      R"({"method":"x/late","jsonrpc":"2.0","params":[1e5,-0.0,null]})",
      R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s1"}})",
  };
  std::string input;
  for (int round = 0; round < 50; ++round)
    for (const auto& frame : frames) input += frame + "\n";
  auto outcome = bridge_cat(input, false);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().report();
  EXPECT_EQ(outcome.output, input);
}

// A bad line ends the run with the frame rule's message, after the frames before it in the same
// read went on; invalid UTF-8 is named as such wherever it stands.
TEST(StdioBridge, ABadLineInABatchEndsTheRunWithTheRulesMessage) {
  const std::string note = R"({"jsonrpc":"2.0","method":"x/note"})";
  struct Case {
    std::string line;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"\xff\"}", "stream did not contain valid UTF-8"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"x\"} \xc3", "stream did not contain valid UTF-8"},
      {R"({"jsonrpc":"1.0","method":"x"})", "ACP frames must be JSON-RPC 2.0 envelopes"},
      {R"({"jsonrpc":"2.0","id":1})", "JSON-RPC envelope must be request, response, or notification"},
      {R"([{"jsonrpc":"2.0","method":"x"},3])", "JSON-RPC batch entries must be objects"},
      {R"({"jsonrpc":"2.0","method":"x"}{})", "ACP frame is not valid JSON"},
      {std::string(128, '[') + std::string(128, ']'), "ACP frame is not valid JSON"},
  };
  for (const auto& c : cases) {
    auto outcome = bridge_cat(note + "\n" + note + "\n" + c.line + "\n" + note + "\n");
    ASSERT_FALSE(outcome.result.has_value()) << c.line;
    EXPECT_EQ(outcome.result.error().message(), c.message) << c.line;
    // The observer saw the frames before the bad one go to the agent, and nothing after it.
    std::size_t to_agent = 0;
    for (const auto& seen : outcome.observed) to_agent += seen.direction == AcpFrameDirection::ToAgent;
    EXPECT_EQ(to_agent, 2u) << c.line;
  }
}

// The agent's output reaches the caller whole whatever the reads make of it: frames cut by a
// read, frames longer than a read, lines ended by a carriage return (dropped) between frames that
// leave from the read buffer as they are, and responses the interposer reads in between.
TEST(StdioBridge, AgentFramesReachTheCallerWholeAcrossReadsAndLineEnds) {
  std::string agent_output;
  std::string expected;
  auto add = [&](const std::string& frame, bool carriage_return) {
    agent_output += frame + (carriage_return ? "\r\n" : "\n");
    expected += frame + "\n";
  };
  for (int i = 0; i < 3000; ++i) {
    if (i % 501 == 7) {
      add(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"ok":true}})", false);
      continue;
    }
    if (i == 1000 || i == 2000) {
      // Longer than one read, and longer than a frame the batch copies.
      add(R"({"jsonrpc":"2.0","method":"x/long","params":{"text":")" + std::string(i * 100 + 17, 'a') + R"("}})", false);
      continue;
    }
    const std::string text(static_cast<std::size_t>(i % 173), static_cast<char>('a' + i % 26));
    add(R"({"jsonrpc":"2.0","method":"x/note","params":{"i":)" + std::to_string(i) + R"(,"s":")" + text + "\\n\"}}", i % 97 == 3);
  }
  char path[] = "/tmp/vrell-stdio-agent-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, agent_output.data(), agent_output.size()), static_cast<ssize_t>(agent_output.size()));
  ::close(fd);
  auto outcome = bridge_cat("", false, "cat", {path});
  ::unlink(path);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().report();
  ASSERT_EQ(outcome.output.size(), expected.size());
  EXPECT_TRUE(outcome.output == expected);
}

// Lines of several MiB, longer than a read and than the readers' plain buffers, pass whole both
// ways with short lines beside them in the same reads. A long line's room is given back as it is
// taken and as it is written: none of the bytes around it may go with it.
TEST(StdioBridge, LongLinesPassWholeWithTheLinesAroundThem) {
  const std::string note = R"({"jsonrpc":"2.0","method":"x/note","params":{"s":"\u00e9"}})";
  std::string input;
  const std::string prose = R"(lorem ipsum \u00e9t\u00e9 dolor \"sit\" amet,\n )" "\xc3\xa9\xe2\x82\xac ";
  for (std::size_t size : {std::size_t{3} << 20, (std::size_t{1} << 20) + 4093, (std::size_t{5} << 20) + 7}) {
    input += note + "\n";
    std::string text;
    while (text.size() < size) text += prose;
    input += R"({"jsonrpc":"2.0","method":"x/long","params":{"text":")" + text + R"("}})" + "\n";
  }
  input += note + "\n";

  auto echoed = bridge_cat(input, false);
  ASSERT_TRUE(echoed.result.has_value()) << echoed.result.error().report();
  ASSERT_EQ(echoed.output.size(), input.size());
  EXPECT_TRUE(echoed.output == input);

  char path[] = "/tmp/vrell-stdio-agent-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fd);
  auto written = bridge_cat("", false, "cat", {path});
  ::unlink(path);
  ASSERT_TRUE(written.result.has_value()) << written.result.error().report();
  ASSERT_EQ(written.output.size(), input.size());
  EXPECT_TRUE(written.output == input);
}

// The agent's two pipes and the caller's output pipe hold 1 MiB for the run (what this process
// may ask for), so that a frame of 64 KiB fits in each at once. The agent reports its own.
TEST(StdioBridge, PipesHoldAMebibyteForTheRun) {
  int probe[2];
  ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
  const bool allowed = ::fcntl(probe[1], F_SETPIPE_SZ, 1 << 20) >= 0;
  ::close(probe[0]);
  ::close(probe[1]);
  if (!allowed) GTEST_SKIP() << "this process may not size a pipe to 1 MiB";
  auto outcome = bridge_cat(
      "", false, "perl",
      {"-e", R"(printf("{\"jsonrpc\":\"2.0\",\"method\":\"x/sizes\",\"params\":{\"in\":%d,\"out\":%d}}\n", )"
             R"(fcntl(STDIN, 1032, 0), fcntl(STDOUT, 1032, 0)))"});
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().report();
  EXPECT_EQ(outcome.output, R"({"jsonrpc":"2.0","method":"x/sizes","params":{"in":1048576,"out":1048576}})"
                            "\n");
  EXPECT_EQ(outcome.output_pipe_size, 1 << 20);
}

TEST(StdioBridge, ChildThatCannotStartFailsTheRun) {
  auto outcome = bridge_cat("", false, "/nonexistent/agent");
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), "spawn ACP child process");
}

}  // namespace
