// The chat ACP client over a socketpair whose other end is a scripted peer on its own thread:
// the pipe limits, the agent's requests answered by the client, the start-up refusal and the
// classification of failures.

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "base/json/json.hpp"
#include "bridge/chat/acp.hpp"
#include "tests/support/coro.hpp"

namespace {

using base::json::Value;
using bridge::chat::AcpError;
using bridge::chat::Client;
using bridge::chat::Failure;
using bridge::chat::Reply;
using bridge::chat::Result;

// The far end of the pipe, played by a thread with blocking reads and writes.
class Peer {
 public:
  // The descriptor belongs to this object from here on and is closed by the destructor. In
  // with_peer that happens after the thread has been joined, so the script never reads or writes a
  // closed descriptor.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }

  // Returns the next line without its line feed. End of stream and a read error both give "<eof>",
  // and an unfinished line still in the buffer is dropped at that point. A script that expects
  // JSON cannot mistake the marker for a line, since it is not JSON.
  std::string read_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        // One read may bring several lines, so the bytes after the line feed stay in the buffer
        // for the next call.
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  void write(std::string text) { write_raw(text.data(), text.size()); }
  void write_line(const std::string& line) { write(line + "\n"); }
  // Without SIGPIPE: a client that has gone ends the write, not the test.
  void write_raw(const char* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      // A blocking send may still take only part of the bytes, so the loop goes on from `done`.
      // When it fails, the rest is dropped without notice and the script learns of it only through
      // a later read.
      ssize_t n = ::send(fd_, data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  // Ends both directions but keeps the descriptor open, so the destructor still closes it exactly
  // once. The client can read what was written before this and then meets the end of the stream.
  void close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  std::string buffer_;
};

// Runs `body` with a client on one end and `script` on the peer's thread.
template <class T>
T with_peer(std::function<boost::asio::awaitable<T>(Client&)> body, std::function<void(Peer&)> script) {
  // fds[0] goes to the client's stream and fds[1] to the peer.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  Peer peer(fds[1]);
  // The thread holds references to `peer` and `script`, and the scripts in turn to locals of the
  // tests. The join below keeps all of them alive for as long as the thread runs.
  std::thread thread([&] { script(peer); });
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // The coroutine takes the descriptor and the body as parameters because parameters are copied
  // into its frame and live as long as it does. Captures would stay in the lambda object instead,
  // and tie the coroutine to that object's lifetime.
  T result = runtime.block_on([](int fd, std::function<boost::asio::awaitable<T>(Client&)> body) -> boost::asio::awaitable<T> {
    // The client is built inside the coroutine because its stream needs the executor that the
    // coroutine runs on. As a local it is gone before block_on hands back the result.
    Client client(Client::Stream(co_await boost::asio::this_coro::executor, fd));
    co_return co_await body(client);
  }(fds[0], body));
  // The tests read the variables their script filled without a lock, and this join is what orders
  // those reads after the writes. It also means that a script must come to an end by itself, or
  // the test hangs here.
  thread.join();
  return result;
}

// A literal that is not JSON throws with its text, so a typing error in a test shows up as such
// and not as a strange answer from the client.
Value parse(const std::string& text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("not JSON: " + text);
  return *v;
}

// Folds success and failure into one string, so that a table can name either outcome in a single
// column.
std::string text_of(const Result<Reply>& r) { return r ? "<ok>" : r.error().display(); }

// The limit includes the line feed: 9,999,997 letters and two quotes are 9,999,999 bytes, and the
// line feed makes 10,000,000, which passes. One letter more gives 10,000,001 and is refused.
TEST(ChatClient, WritesExactlyTheLimitAndRefusesOneByteMoreWithNothingWritten) {
  std::string got_big, got_after;
  auto results = with_peer<std::pair<bool, std::string>>(
      [](Client& client) -> boost::asio::awaitable<std::pair<bool, std::string>> {
        const Value big(std::string(9'999'997, 'x'));  // 9,999,999 bytes quoted
        const Value bigger(std::string(9'999'998, 'x'));
        const Value after("after");
        auto fits = co_await client.send(big);
        auto over = co_await client.send(bigger);
        auto small = co_await client.send(after);
        co_return std::pair{fits.has_value() && small.has_value(), over ? std::string("<ok>") : over.error().display()};
      },
      [&](Peer& peer) {
        // The peer has to be reading while the client sends, because a line of ten megabytes does
        // not fit into a socket buffer and the send would otherwise wait.
        got_big = peer.read_line();
        // Had the refused value left even one byte in the pipe, that byte would stand at the front
        // of this line. The comparison with "after" therefore shows that nothing was written, and
        // that the client can still send after a refusal.
        got_after = peer.read_line();
      });
  EXPECT_TRUE(results.first);
  EXPECT_EQ(results.second, "ACP request exceeds pipe limit");
  EXPECT_EQ(got_big.size(), 9'999'999u);
  EXPECT_EQ(got_after, "\"after\"");
}

// Bytes the process holds from the heap, in every arena and in mapped blocks.
std::size_t heap_in_use() {
  // The first figure covers blocks in use inside the arenas, the second those mapped one by one.
  // Both are needed, since glibc usually maps a buffer of several megabytes directly. The numbers
  // are for the whole process, so other threads' allocations count too.
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(ChatClient, AnOverLongLineFailsTheCallAndLeavesNothingBehind) {
  // The peer writes from static storage, so that the heap holds only what the client keeps.
  static char line[11'000'001];
  // The array has room for the longest line, 11,000,000 letters, and one line feed after it.
  std::fill(std::begin(line), std::end(line), 'x');
  struct Outcome {
    std::string first;
    std::size_t kept = 0;
    std::string second;
  };
  // Lengths whose line feed arrives after the failure, and with the bytes that fail it.
  for (std::size_t length : {std::size_t{11'000'000}, std::size_t{10'000'001}}) {
    std::string second_request;
    auto outcome = with_peer<Outcome>(
        [](Client& client) -> boost::asio::awaitable<Outcome> {
          Outcome out;
          Value empty = base::json::Object{};
          // The first reading is taken after the argument exists, and the second before any text
          // is made from the result, so the difference is close to what the failed call leaves in
          // memory.
          const std::size_t before = heap_in_use();
          auto first = co_await client.call("initialize", std::move(empty));
          const std::size_t after = heap_in_use();
          out.first = text_of(first);
          // Both readings are unsigned. If the heap has shrunk in between, a plain subtraction
          // would wrap to a huge number and fail the check, so that case counts as zero.
          out.kept = after > before ? after - before : 0;
          Value params = parse(R"({"cwd":"/"})");
          auto second = co_await client.call("session/new", std::move(params));
          out.second = second ? base::json::write_compact(second->result) : text_of(second);
          co_return out;
        },
        [&](Peer& peer) {
          peer.read_line();
          line[length] = '\n';
          peer.write_raw(line, length + 1);
          // Restoring the letter keeps the array free of line feeds for the next length. With the
          // lengths in rising order, a line feed left at index 10,000,001 would cut the 11,000,000
          // letter line in two.
          line[length] = 'x';
          // A late answer to the failed call, which the next call passes over.
          peer.write_line(R"({"jsonrpc":"2.0","id":1,"result":{}})");
          // The peer reads the second request only after the long line and the late answer are
          // written. The second call must therefore get through the rest of that line and the
          // answer with id 1 before it can reach its own.
          second_request = peer.read_line();
          peer.write_line(R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"n"}})");
        });
    EXPECT_EQ(outcome.first, "max line length exceeded") << length;
    // One mebibyte allows for small allocations, yet lies far below the roughly ten megabytes that
    // a line buffer kept after the failure would show.
    EXPECT_LT(outcome.kept, std::size_t{1} << 20) << length;
    // The failed call has used up id 1, so this request carries 2 and the late answer cannot be
    // taken for its result.
    EXPECT_EQ(second_request, R"({"jsonrpc":"2.0","id":2,"method":"session/new","params":{"cwd":"/"}})") << length;
    EXPECT_EQ(outcome.second, R"({"sessionId":"n"})") << length;
  }
}

// The permission request arrives while the prompt is still waiting for its own answer, so the
// client has to reply to it from within the call. The turn then ends normally, with text, and the
// call still fails, because a client operation was asked for that it does not support.
TEST(ChatClient, PermissionIsAnsweredCancelledAndThePromptThenFailsAsCompleted) {
  std::string request, answer;
  auto result = with_peer<Result<Reply>>(
      [](Client& client) { return client.call("session/prompt", parse(R"({"sessionId":"s1","prompt":[]})")); },
      [&](Peer& peer) {
        request = peer.read_line();
        // The id is a string here, and the expected answer returns it as a string, apart from the
        // client's own numeric ids.
        peer.write_line(R"({"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{}})");
        answer = peer.read_line();
        peer.write_line(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}}})");
        peer.write_line(R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})");
      });
  EXPECT_EQ(request, R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"s1","prompt":[]}})");
  EXPECT_EQ(answer, R"({"jsonrpc":"2.0","id":"p1","result":{"outcome":{"outcome":"cancelled"}}})");
  // The lines below read the error, which a successful result does not have, so the test stops
  // here if the call succeeded.
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(AcpError::Kind::Completed));
  EXPECT_EQ(result.error().display(), "native turn settled but its output or client operation was unsupported");
}

TEST(ChatClient, TheAgentRequestBeyond1024InOneCallFails) {
  // Written by the peer's thread and read after with_peer has joined it.
  int answers = 0;
  std::string first_answer;
  auto result = with_peer<Result<Reply>>(
      [](Client& client) { return client.call("session/prompt", parse(R"({"sessionId":"s1"})")); },
      [&](Peer& peer) {
        peer.read_line();
        std::string batch;
        // A repeated id is answered once and does not count again.
        batch += R"({"jsonrpc":"2.0","id":0,"method":"fs/read_text_file","params":{}})" "\n";
        // The bound is inclusive: ids 0 to 1024 are 1025 different requests, and with the repeated
        // id 0 the batch has 1026 lines. The client answers 0 to 1023 once each and fails on 1024.
        for (int i = 0; i <= 1024; ++i)
          batch += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"fs/read_text_file","params":{}})" "\n";
        peer.write(batch);
        first_answer = peer.read_line();
        // Starts at 1 because the first answer is already read. If the pipe ends early, the
        // variable is left at the number of answers received: an end right after the first one
        // leaves 1.
        for (answers = 1; answers < 1024; ++answers)
          if (peer.read_line() == "<eof>") break;
      });
  EXPECT_EQ(text_of(result), "native callback limit exceeded");
  // If the repeated id used up a place without being answered, the limit would strike one request
  // earlier and the count would stop at 1023.
  EXPECT_EQ(answers, 1024);
  EXPECT_EQ(first_answer, R"({"jsonrpc":"2.0","id":0,"error":{"code":-32601,"message":"Client operation not supported"}})");
}

// Each row runs with a new client, so its request has id 1, which is the id the scripted lines
// refer to.
TEST(ChatClient, CallOutcomesByWhatThePeerSends) {
  struct Case {
    std::string method;
    std::vector<std::string> lines;  // written after the request was read
    std::string expected;            // error text, or "<ok>"
    // The number of content blocks in the reply, compared only for rows that succeed.
    std::size_t content = 0;
  };
  const std::string chunk =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"}}}})";
  // The first row sends a chunk and the final answer as one JSON array on a single line. The
  // second sends an update for another session and one of another kind; neither adds content.
  // Lines with a foreign id, 7 or requestId 9, are passed over and the call waits for its own. A
  // prompt must end with a known stopReason, while the empty result that fails it is enough for
  // initialize. The last row sends nothing, so only the closed pipe ends the call.
  const Case cases[] = {
      {"session/prompt", {"[" + chunk + R"(,{"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}}])"}, "<ok>", 1},
      {"session/prompt",
       {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"other","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"x"}}}})",
        R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"tool_call","content":{"type":"text","text":"x"}}}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"cancelled"}})"},
       "<ok>", 0},
      {"session/prompt",
       {R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"video"}}}})",
        R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})"},
       "native turn settled but its output or client operation was unsupported"},
      {"session/prompt", {R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"paused"}})"}, "invalid native prompt terminal"},
      {"session/prompt", {R"({"jsonrpc":"2.0","id":1,"result":{}})"}, "invalid native prompt terminal"},
      {"initialize", {R"({"jsonrpc":"2.0","id":1,"result":{}})"}, "<ok>"},
      {"initialize", {R"({"jsonrpc":"2.0","id":7,"result":{}})", R"({"jsonrpc":"2.0","id":1})"}, "native response lacks result"},
      {"initialize", {R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"no"}})"}, "native ACP request refused or failed"},
      {"initialize", {R"({"type":"sessionStartupError","requestId":9,"error":{"code":"unavailable","message":"x"}})",
                      R"({"type":"sessionStartupError","requestId":1,"error":{"code":"unavailable","message":"All worker slots are occupied (3/3). Try again shortly."}})"},
       "All worker slots are occupied (3/3). Try again shortly."},
      {"initialize", {R"({"type":"sessionStartupError","requestId":1,"error":{"code":"busy","message":"x"}})"}, "invalid product startup error code"},
      {"initialize", {R"({"type":"sessionStartupError","requestId":1,"error":{"code":"unavailable"}})"}, "product startup error lacks message"},
      {"initialize", {"not json"}, "<json>"},
      {"initialize", {}, "native pipe closed; request outcome uncertain"},
  };
  for (const Case& c : cases) {
    auto result = with_peer<Result<Reply>>(
        [&](Client& client) {
          // Only a prompt needs the session id, because the updates that belong to it are picked
          // out by "s1".
          return client.call(c.method, c.method == "session/prompt" ? parse(R"({"sessionId":"s1"})") : Value(base::json::Object{}));
        },
        [&](Peer& peer) {
          // The request is read before anything else, so that the client's send has succeeded when
          // the pipe is closed. In the row without lines, a close before the send could surface as
          // a write failure.
          peer.read_line();
          for (const auto& line : c.lines) peer.write_line(line);
          // Closing after the last line bounds every row: a call that goes on waiting ends with
          // the closed pipe error and does not hang.
          peer.close();
        });
    // The parser's wording is left open and only the class of the failure is compared.
    if (c.expected == "<json>") {
      ASSERT_FALSE(result) << c.lines.front();
      EXPECT_EQ(bridge::chat::failure_diagnostic(result.error()).error_class, "invalid_json");
      continue;
    }
    // The row without lines needs the test for empty, since front() on an empty vector is
    // undefined.
    EXPECT_EQ(text_of(result), c.expected) << c.method << " " << (c.lines.empty() ? "" : c.lines.front());
    if (result) {
      EXPECT_EQ(result->content.size(), c.content);
    }
  }
}

// Both kinds of request draw on the same id counter. The allocation travels in an envelope of its
// own, without "jsonrpc" or "method", though session/new is passed in, and an ordinary JSON-RPC
// result with its id completes it.
TEST(ChatClient, RequestIdsCountFromOneAndAllocationsWrapSessionNew) {
  std::vector<std::string> seen;
  auto ok = with_peer<bool>(
      [](Client& client) -> boost::asio::awaitable<bool> {
        Value empty = base::json::Object{};
        auto first = co_await client.call("initialize", std::move(empty));
        Value params = parse(R"({"cwd":"/"})");
        bridge::chat::Allocation allocation{"slack", std::string("ref")};
        auto second = co_await client.allocate("session/new", std::move(params), std::move(allocation));
        co_return first.has_value() && second.has_value();
      },
      [&](Peer& peer) {
        seen.push_back(peer.read_line());
        peer.write_line(R"({"jsonrpc":"2.0","id":1,"result":{}})");
        seen.push_back(peer.read_line());
        peer.write_line(R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"n"}})");
      });
  EXPECT_TRUE(ok);
  // Stops the test before the two elements are indexed if a request is absent.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})");
  EXPECT_EQ(seen[1], R"({"type":"sessionAllocate","id":2,"source":"slack","params":{"cwd":"/"},"external_url":"ref"})");
}

TEST(ChatClient, FailureDiagnosticClassesAndCodes) {
  struct Case {
    Failure failure;
    std::string error_class;
    std::optional<std::int64_t> code;
  };
  // Only an RPC failure can carry a code, and even there it may be absent. For a configuration
  // failure the option's name selects the class: "thought_level" gives effort_not_advertised, and
  // a name outside the three known ones, such as "colour", falls back to "configuration".
  const Case cases[] = {
      {Failure::of(AcpError::rpc(-32601)), "native_rpc", -32601},
      {Failure::of(AcpError::rpc(std::nullopt)), "native_rpc", std::nullopt},
      {Failure::of(AcpError::completed()), "unsupported_output", std::nullopt},
      {Failure::of(AcpError::startup("x")), "startup_unavailable", std::nullopt},
      {Failure::of(AcpError::protocol("x")), "protocol", std::nullopt},
      {Failure::of(AcpError::configuration("mode")), "mode_not_advertised", std::nullopt},
      {Failure::of(AcpError::configuration("model")), "model_not_advertised", std::nullopt},
      {Failure::of(AcpError::configuration("thought_level")), "effort_not_advertised", std::nullopt},
      {Failure::of(AcpError::configuration("colour")), "configuration", std::nullopt},
      {Failure::io("Broken pipe"), "io", std::nullopt},
      {Failure::json("expected value"), "invalid_json", std::nullopt},
      {Failure::other("Chat requires ACP v1"), "other", std::nullopt},
  };
  for (const Case& c : cases) {
    auto d = bridge::chat::failure_diagnostic(c.failure);
    EXPECT_EQ(d.error_class, c.error_class) << c.failure.display();
    EXPECT_EQ(d.rpc_code, c.code) << c.failure.display();
  }
  EXPECT_EQ(AcpError::configuration("model").display(), "native peer does not advertise requested model configuration");
}

}  // namespace
