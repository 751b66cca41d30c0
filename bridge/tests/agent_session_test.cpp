// The shared reader of an agent session's output: what each line of the child's output becomes
// for the session's owner, over a real pipe.

#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"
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
  std::vector<std::string> calls;

  void oversized() override { calls.push_back("oversized"); }
  bool malformed(std::string_view line, base::Error error) override {
    // The owner gets the verdict the document reader gives for the same line.
    auto verdict = bridge::frame::validate_frame(line);
    EXPECT_FALSE(verdict);
    if (!verdict) EXPECT_EQ(error.report(), verdict.error().report());
    calls.push_back("malformed " + std::string(line));
    return true;
  }
  asio::awaitable<bool> frame(std::string_view line, const base::json::Scanner& scanner,
                              const bridge::frame::Envelope& envelope) override {
    // The scanner's spans lie in this very line.
    const std::string_view top = scanner.top().text;
    EXPECT_TRUE(top.data() >= line.data() && top.data() + top.size() <= line.data() + line.size());
    std::string method = envelope.method ? base::json::decode_string(envelope.method->value) : "-";
    calls.push_back("frame " + std::string(line));
    co_return method != "stop";
  }
  asio::awaitable<bool> read_done() override {
    calls.push_back("read");
    co_return true;
  }
};

struct Outcome {
  std::vector<std::string> calls;
  std::string end;  // "end", "stopped" or the error
};

Outcome run(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::thread writer([&input, fd = fds[1]] {
    std::size_t done = 0;
    while (done < input.size()) {
      auto n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  base::async::Runtime runtime;
  Outcome outcome = runtime.block_on([](int fd) -> asio::awaitable<Outcome> {
    bridge::agent::LineReader reader(co_await asio::this_coro::executor, fd);
    Recorder route;
    auto ended = co_await bridge::agent::read_output(reader, route);
    Outcome out;
    // Reads split where the pipe did: only the order of frames and reports is compared.
    for (auto& call : route.calls)
      if (call != "read") out.calls.push_back(std::move(call));
    if (!ended) {
      out.end = ended.error().message();
    } else {
      out.end = *ended == OutputEnd::End ? "end" : "stopped";
    }
    co_return out;
  }(fds[0]));
  writer.join();
  return outcome;
}

TEST(AgentSession, EachLineBecomesAFrameAReportOrTheEnd) {
  const std::string a = R"({"jsonrpc":"2.0","method":"a","params":{"n":1}})";
  const std::string b = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  const std::string batch = R"([{"jsonrpc":"2.0","method":"a"},{"jsonrpc":"2.0","id":2,"result":null}])";
  const std::string stop = R"({"jsonrpc":"2.0","method":"stop"})";
  const std::string spaced = R"(  { "jsonrpc" : "2.0", "method" : "a" }  )";
  const std::string long_text(200000, 'z');  // spans several reads
  const std::string long_frame = R"({"jsonrpc":"2.0","method":"a","params":{"text":")" + long_text + R"("}})";
  struct Case {
    std::string name;
    std::string input;
    std::vector<std::string> calls;
    std::string end;
  };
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
  input.append(bridge::frame::kMaxFrameBytes + 1, 'x');
  input += "\n" + a + "\n";
  Outcome got = run(input);
  EXPECT_EQ(got.calls, (std::vector<std::string>{"frame " + a, "oversized", "frame " + a}));
  EXPECT_EQ(got.end, "end");
}

}  // namespace
