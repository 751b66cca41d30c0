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
};

Outcome bridge_cat(const std::string& input, bool observe = true, std::string program = "cat") {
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
    ::close(fd);
  });
  auto [observer_tx, observer_rx] = mpsc::channel<ObservedAcpFrame>(64);
  std::optional<AcpFrameObserver> observer;
  if (observe) observer.emplace(std::move(observer_tx));  // holds 64 reports: keep inputs small
  outcome.result = runtime.block_on(bridge::stdio::run_with_io(
      base::process::Command(std::move(program)), std::move(observer), to_bridge[0], from_bridge[1]));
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

TEST(StdioBridge, ChildThatCannotStartFailsTheRun) {
  auto outcome = bridge_cat("", false, "/nonexistent/agent");
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_EQ(outcome.result.error().message(), "spawn ACP child process");
}

}  // namespace
