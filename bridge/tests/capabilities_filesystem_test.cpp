#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

#include "base/async/channel.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/capabilities/filesystem.hpp"
#include "bridge/capabilities/pod_capabilities.hpp"

namespace bridge::capabilities {
namespace {

namespace fs = std::filesystem;
using base::json::Value;

Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(SliceLines, Table) {
  using O = std::optional<std::uint64_t>;
  struct Case {
    std::string text;
    O line;
    O limit;
    std::string want;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"a\nb\n", {}, {}, "a\nb\n"},
      {"a\nb\n", 1, 2, "a\nb"},
      {"a\nb\n", 2, {}, "b\n"},
      {"a\nb\n", 3, {}, ""},
      {"a\nb\n", 4, {}, ""},
      {"a\nb\n", 0, 1, "a"},
      {"a\nb\n", {}, 0, ""},
      {"a\r\nb", 1, 1, "a\r"},
      {"", 1, {}, ""},
      {"a\nb\nc", 2, max, "b\nc"},
      {"a\nb\nc", max, max, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(filesystem::slice_lines(c.text, c.line, c.limit), c.want)
        << c.text << " line=" << c.line.value_or(999) << " limit=" << c.limit.value_or(999);
  }
}

TEST(TakeAgentCallbacks, Table) {
  struct Case {
    std::string frame;
    CallbackForward::Kind kind;
    std::string remaining;  // text when Rewritten
    std::size_t taken;
  };
  using K = CallbackForward::Kind;
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"fs/read_text_file","params":{"path":"/x"}})", K::Consumed, "", 1},
      {R"({"jsonrpc":"2.0","id":null,"method":"fs/write_text_file"})", K::Consumed, "", 1},
      {R"({"jsonrpc":"2.0","method":"fs/read_text_file","params":{"path":"/x"}})", K::Unchanged, "", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"FS/read_text_file"})", K::Unchanged, "", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"elicitation/create","params":{"mode":"form","sessionId":"s1"}})", K::Unchanged, "", 0},
      {R"({"jsonrpc":"2.0","id":1,"method":"elicitation/create","params":{"mode":"form"}})", K::Consumed, "", 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"elicitation/create","params":{"mode":"url","sessionId":"s1"}})", K::Consumed, "", 1},
      {R"({"jsonrpc":"2.0","id":1,"method":"elicitation/create"})", K::Consumed, "", 1},
      {R"([{"id":1,"method":"fs/read_text_file"},{"id":2,"method":"fs/read_text_file"}])", K::Consumed, "", 2},
      {R"([{"id":1,"method":"session/request_permission","params":{"n":1.0}},{"id":2,"method":"fs/read_text_file"}])",
       K::Rewritten, R"([{"id":1,"method":"session/request_permission","params":{"n":1.0}}])", 1},
      {R"([{"id":1,"result":{}},"x",{"id":2,"method":"fs/write_text_file"},{"method":"n"}])", K::Rewritten,
       R"([{"id":1,"result":{}},"x",{"method":"n"}])", 1},
      {R"([{"id":1,"result":{}},{"method":"n"}])", K::Unchanged, "", 0},
  };
  for (const auto& c : cases) {
    Value value = json(c.frame);
    std::vector<AgentCallback> taken;
    auto outcome = PodCapabilities::take_agent_callbacks(c.frame, value, taken);
    EXPECT_EQ(outcome.kind, c.kind) << c.frame;
    EXPECT_EQ(taken.size(), c.taken) << c.frame;
    if (c.kind == K::Rewritten) {
      EXPECT_EQ(outcome.text, c.remaining) << c.frame;
      EXPECT_EQ(base::json::write_compact(value), c.remaining) << c.frame;
    }
    if (c.kind == K::Unchanged) {
      EXPECT_EQ(base::json::write_compact(value), base::json::write_compact(json(c.frame)));
    }
  }
}

class HostServed : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/caps-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto [tx, rx] = base::async::mpsc::channel<std::string>(256);
    input_ = std::make_shared<ChildInput>(std::move(tx));
    rx_.emplace(std::move(rx));
    pod_ = PodCapabilities::create(runtime_.executor(), input_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Feeds one child line; returns what goes on toward the caller (nothing when consumed).
  std::optional<std::string> child(const std::string& line) {
    Value value = json(line);
    auto outcome = pod_->handle_agent_value(line, value);
    switch (outcome.kind) {
      case CallbackForward::Kind::Unchanged:
        return line;
      case CallbackForward::Kind::Rewritten:
        return outcome.text;
      case CallbackForward::Kind::Consumed:
        break;
    }
    return std::nullopt;
  }
  // The next text the host queued for the child.
  std::string answer() {
    using namespace std::chrono_literals;
    auto got = runtime_.block_on(base::async::timeout(60s, rx_->recv()));
    EXPECT_TRUE(got && *got) << "no answer reached the child";
    return got && *got ? **got : std::string();
  }
  std::string path(const std::string& name) { return (dir_ / name).string(); }
  static std::string read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string request(std::string_view id, std::string_view method, std::string_view params) {
    return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":")" + std::string(method) + "\"" +
           (params.empty() ? std::string() : R"(,"params":)" + std::string(params)) + "}";
  }

  fs::path dir_;
  base::async::Runtime runtime_{base::async::RuntimeOptions{2, 2}};
  std::shared_ptr<ChildInput> input_;
  std::optional<base::async::mpsc::Receiver<std::string>> rx_;
  std::shared_ptr<PodCapabilities> pod_;
};

TEST_F(HostServed, WriteCreatesParentsThenReadSlices) {
  const std::string file = path("deep/er/notes.txt");
  EXPECT_EQ(child(request("1", "fs/write_text_file", R"({"path":")" + file + R"(","content":"a\nb\n","extra":1})")),
            std::nullopt);
  EXPECT_EQ(answer(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(read_file(file), "a\nb\n");

  // Overwrites and truncates.
  child(request(R"("w")", "fs/write_text_file", R"({"path":")" + file + R"(","content":"a\nb\n"})"));
  EXPECT_EQ(answer(), R"({"jsonrpc":"2.0","id":"w","result":{}})");
  EXPECT_EQ(read_file(file), "a\nb\n");

  struct Case {
    std::string extra;
    std::string content;
  };
  const Case cases[] = {
      {"", R"(a\nb\n)"},
      {R"(,"line":1,"limit":2)", R"(a\nb)"},
      {R"(,"line":2)", R"(b\n)"},
      {R"(,"line":"2")", R"(a\nb\n)"},
      {R"(,"line":-1)", R"(a\nb\n)"},
      {R"(,"line":2.0)", R"(a\nb\n)"},
      {R"(,"limit":1e0)", R"(a\nb\n)"},
      {R"(,"limit":0)", ""},
  };
  for (const auto& c : cases) {
    child(request("2", "fs/read_text_file", R"({"path":")" + file + "\"" + c.extra + "}"));
    EXPECT_EQ(answer(), R"({"jsonrpc":"2.0","id":2,"result":{"content":")" + c.content + R"("}})") << c.extra;
  }
}

TEST_F(HostServed, ErrorsAreAnsweredPerRequest) {
  const std::string file = path("f.txt");
  std::ofstream(file) << "x";
  std::ofstream(path("bad.txt"), std::ios::binary) << std::string("\xff\xfe");
  // Nothing ever writes to the pipe: serving must not wait for a writer.
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
  fs::create_symlink(path("pipe"), path("to-pipe"));
  // One byte past what an answer frame can carry; sparse, so it costs no disk.
  { std::ofstream(path("huge.txt")) << "x"; }
  fs::resize_file(path("huge.txt"), 70'953'645);
  struct Case {
    std::string method;
    std::string params;  // empty: no params member
    std::int64_t code;
    std::string message;
  };
  const Case cases[] = {
      {"fs/read_text_file", "", -32602, "missing params"},
      {"fs/write_text_file", "", -32602, "missing params"},
      {"fs/read_text_file", "null", -32602, "missing string param path"},
      {"fs/read_text_file", R"({"path":7})", -32602, "missing string param path"},
      {"fs/write_text_file", R"({"path":"/tmp/x"})", -32602, "missing string param content"},
      {"fs/write_text_file", R"({"path":"notes.txt","content":"x"})", -32602, "File path must be absolute"},
      {"fs/read_text_file", R"({"path":")" + path("missing.txt") + R"("})", -32603,
       "read: No such file or directory (os error 2)"},
      {"fs/read_text_file", R"({"path":")" + path("bad.txt") + R"("})", -32603, "read: stream did not contain valid UTF-8"},
      {"fs/write_text_file", R"({"path":")" + file + R"(/below.txt","content":"x"})", -32603, "create parent dir: "},
      {"fs/read_text_file", R"({"path":")" + path("pipe") + R"("})", -32603, "read: not a regular file"},
      {"fs/read_text_file", R"({"path":")" + path("to-pipe") + R"("})", -32603, "read: not a regular file"},
      {"fs/read_text_file", R"({"path":")" + dir_.string() + R"("})", -32603, "read: is a directory, not a regular file"},
      {"fs/read_text_file", R"({"path":")" + path("huge.txt") + R"("})", -32603, "read: file is larger than 70953644 bytes"},
      {"fs/write_text_file", R"({"path":")" + path("pipe") + R"(","content":"x"})", -32603, "write: not a regular file"},
      {"fs/write_text_file", R"({"path":")" + path("to-pipe") + R"(","content":"x"})", -32603, "write: not a regular file"},
      {"elicitation/create", R"({"mode":"form"})", -32603, "No elicitation responder for this scope"},
      {"elicitation/create", R"({"mode":"url","sessionId":"s1"})", -32602, "Elicitation mode not advertised"},
      {"elicitation/create", "", -32602, "Elicitation mode not advertised"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(child(request("5", c.method, c.params)), std::nullopt) << c.method << c.params;
    Value got = json(answer());
    const Value* error = got.find("error");
    ASSERT_NE(error, nullptr) << c.method << c.params;
    EXPECT_EQ(base::json::write_compact(*error->find("code")), std::to_string(c.code)) << c.method << c.params;
    const std::string message = error->find("message")->as_string();
    if (c.message.ends_with(": ")) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_GT(message.size(), c.message.size());
    } else {
      EXPECT_EQ(message, c.message) << c.method << c.params;
    }
  }
  auto other = runtime_.block_on(filesystem::handle_request("fs/delete", std::nullopt));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), (CallError{-32602, "pod does not terminate method fs/delete"}));
}

TEST_F(HostServed, WriteReplacesTheFileWholeThroughItsLinkAndKeepsItsMode) {
  const std::string file = path("kept.txt");
  std::ofstream(file) << "old text that is longer";
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  fs::create_symlink(file, path("link.txt"));
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  child(request("1", "fs/write_text_file", R"({"path":")" + path("link.txt") + R"(","content":"new"})"));
  EXPECT_EQ(answer(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_TRUE(fs::is_symlink(path("link.txt")));
  EXPECT_EQ(read_file(file), "new");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  // A new file, not the old one cut short: an interrupted write never leaves half a file.
  EXPECT_NE(after.st_ino, before.st_ino);
  // No temporary sibling is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
  EXPECT_EQ(entries, 2u);

  // A new file gets 0666 less the umask.
  const mode_t old_mask = ::umask(027);
  child(request("2", "fs/write_text_file", R"({"path":")" + path("fresh.txt") + R"(","content":"n"})"));
  EXPECT_EQ(answer(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
  ::umask(old_mask);
  struct stat fresh {};
  ASSERT_EQ(::stat(path("fresh.txt").c_str(), &fresh), 0);
  EXPECT_EQ(fresh.st_mode & 07777, 0640u);
}

TEST_F(HostServed, BatchesAreAnsweredAsOneArrayInOrder) {
  std::ofstream(path("a.txt")) << "A";
  std::ofstream(path("b.txt")) << "B";
  const std::string both = "[" + request("1", "fs/read_text_file", R"({"path":")" + path("a.txt") + R"("})") + "," +
                           request("2", "fs/read_text_file", R"({"path":")" + path("b.txt") + R"("})") + "]";
  EXPECT_EQ(child(both), std::nullopt);
  EXPECT_EQ(answer(), R"([{"jsonrpc":"2.0","id":1,"result":{"content":"A"}},{"jsonrpc":"2.0","id":2,"result":{"content":"B"}}])");

  // Mixed: the caller's part stays a batch; the agent gets an array of one answer.
  const std::string permission = R"({"jsonrpc":"2.0","id":9,"method":"session/request_permission","params":{"sessionId":"s"}})";
  const std::string mixed = "[" + permission + "," + request("3", "fs/read_text_file", R"({"path":")" + path("a.txt") + R"("})") + "]";
  EXPECT_EQ(child(mixed), "[" + permission + "]");
  EXPECT_EQ(answer(), R"([{"jsonrpc":"2.0","id":3,"result":{"content":"A"}}])");

  // A form elicitation naming its session stays for the caller.
  const std::string scoped = request("4", "elicitation/create", R"({"mode":"form","sessionId":"s1","n":1.0})");
  EXPECT_EQ(child(scoped), scoped);
}

TEST_F(HostServed, NothingIsAnsweredAfterTheChildWriterShutDown) {
  base::log::Capture capture;
  input_.reset();  // the transport's lasting sender is gone: the queue closes
  EXPECT_EQ(child(request("1", "fs/read_text_file", R"({"path":"/etc/hostname"})")), std::nullopt);
  EXPECT_EQ(capture.find("pod capability request served after child shutdown").size(), 1u);
  auto got = runtime_.block_on(rx_->recv());
  EXPECT_FALSE(got);
}

}  // namespace
}  // namespace bridge::capabilities
