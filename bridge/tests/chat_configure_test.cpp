// The option step of a relay conversation (Client::configure) against a scripted peer: which
// advertised option each launch option matches, when nothing is sent, session/set_mode through
// availableModes, and the Configuration failure for an option the agent does not advertise.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.hpp"
#include "bridge/chat/acp.hpp"
#include "tests/support/coro.hpp"

namespace {

using base::json::Value;
using bridge::chat::AcpError;
using bridge::chat::Client;
using bridge::chat::Result;

// Throws on text that is not JSON. Called from Answerer::run the exception would leave a thread
// and end the process, so a malformed request line cannot go unnoticed.
Value parse(const std::string& text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("not JSON: " + text);
  return *v;
}

// Reads each request line and answers it with an empty result, or with an error for the method
// named `refuse`; the requests seen, in order.
struct Answerer {
  // Borrowed: configure() opens this descriptor and closes it after the thread has ended.
  int fd;
  std::string refuse;
  std::vector<std::string> seen;

  // Runs on its own thread until the stream ends or a write fails. It reads only when the buffer
  // holds no complete line, so two requests that arrive together are still answered one after the
  // other.
  void run() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl == std::string::npos) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      // Recorded before the answer is written, so a refused request counts as seen as well.
      seen.push_back(line);
      Value request = parse(line);
      // The id is put back in its serialized form, so a number stays a number. Both lookups are
      // dereferenced unchecked: each line has to be a request with an id and a method.
      const std::string id = base::json::write_compact(*request.find("id"));
      const bool refused = request.find("method")->as_string() == refuse;
      std::string answer = refused ? R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32602,"message":"no"}})"
                                   : R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})";
      answer += "\n";
      if (::write(fd, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) return;
    }
  }
};

struct Outcome {
  Result<void> result;
  std::vector<std::string> seen;
};

// Runs Client::configure once for session "s1" on a new client. `created` is the session/new
// result whose advertised options are matched, and `refuse` names a method that the peer answers
// with an error.
Outcome configure(Client::OptionPairs options, const std::string& created, std::string refuse = "") {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  Answerer answerer{fds[1], std::move(refuse), {}};
  std::thread thread([&] { answerer.run(); });
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  // Kept outside the coroutine, which takes it by reference, so it has to live until block_on has
  // returned.
  const Value result = parse(created);
  Result<void> done = runtime.block_on(
      [](int fd, Client::OptionPairs options, const Value& result) -> boost::asio::awaitable<Result<void>> {
        Client client(Client::Stream(co_await boost::asio::this_coro::executor, fd));
        auto configuring = client.configure("s1", std::move(options), result);
        // An awaitable can be moved but not copied, hence the move when it is awaited through a
        // name.
        co_return co_await std::move(configuring);
      }(fds[0], std::move(options), result));
  ::shutdown(fds[1], SHUT_RDWR);
  // The shutdown above makes a waiting read return zero, which lets the thread finish. The
  // descriptor is closed only after the join, so its number cannot be reused while the thread may
  // still read from it.
  thread.join();
  ::close(fds[1]);
  return {std::move(done), std::move(answerer.seen)};
}

// `config_id` is inserted as raw JSON, so a string id comes with its own quotes, while 7 gives
// "configId":7. `value` is put between quotes without escaping and must hold no character that
// needs it.
std::string config_request(int id, const std::string& config_id, const std::string& value) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"session/set_config_option","params":{"sessionId":"s1","configId":)" + config_id +
         R"(,"value":")" + value + R"("}})";
}

// Each mode value has one place of its own: "ask" is current in the entry "other", "plan" sits in
// a group under the numeric id 7, "deep" belongs to an entry with no category, and "code" appears
// only in availableModes. The effort entry has the id "effort" but the category "thought_level",
// which tells matching by category from matching by id.
const std::string kAdvertised = R"({"sessionId":"s1","configOptions":[
  {"id":"model","category":"model","currentValue":"m1","options":[{"value":"m1"},{"value":"m2"}]},
  {"id":"effort","category":"thought_level","currentValue":"low","options":[]},
  {"id":"other","category":"mode","currentValue":"ask","options":[{"value":"ask"}]},
  {"id":7,"name":"Mode","options":[{"group":"g","options":[{"value":"plan"}]}],"category":"mode"},
  {"id":"mode","options":[{"value":"deep"}]}],
  "modes":{"currentModeId":"ask","availableModes":[{"id":"ask"},{"id":"code"}]}})";

TEST(ChatConfigure, MatchesAdvertisedOptionsAndSendsOnlyWhatIsNeeded) {
  struct Case {
    std::string name;
    Client::OptionPairs options;
    std::vector<std::string> expected;
  };
  // A value equal to the current one sends nothing, so the first row expects no requests. In the
  // row with two options, "m9" and "high" are sent though neither is among the offered values, in
  // the order of the options and with ids 1 and 2.
  const std::vector<Case> cases = {
      {"all current", {{"model", "m1"}, {"thought_level", "low"}, {"mode", "ask"}}, {}},
      {"absent values skipped", {{"model", std::nullopt}, {"thought_level", std::nullopt}, {"mode", std::nullopt}}, {}},
      // The category comes before the id; the offered values of a non-mode option are not examined.
      {"model and effort", {{"model", "m9"}, {"thought_level", "high"}}, {config_request(1, R"("model")", "m9"),
                                                                           config_request(2, R"("effort")", "high")}},
      // Entries named mode that do not offer the value are passed over; one level of grouping
      // counts; the entry's id goes back unchanged, whatever its JSON type.
      {"grouped mode", {{"mode", "plan"}}, {config_request(1, "7", "plan")}},
      {"mode by id", {{"mode", "deep"}}, {config_request(1, R"("mode")", "deep")}},
      {"mode through availableModes", {{"mode", "code"}},
       {R"({"jsonrpc":"2.0","id":1,"method":"session/set_mode","params":{"sessionId":"s1","modeId":"code"}})"}},
  };
  for (const auto& c : cases) {
    auto outcome = configure(c.options, kAdvertised);
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(outcome.result.has_value()) << c.name << ": " << outcome.result.error().display();
    EXPECT_EQ(outcome.seen, c.expected) << c.name;
  }
}

TEST(ChatConfigure, AnOptionNotAdvertisedFailsAsConfigurationAndStopsThere) {
  struct Case {
    std::string name;
    Client::OptionPairs options;
    std::string created;
    std::string option;
    // Requests the peer saw before the failure. In "mode nowhere" the model changes from m1 to m2
    // with one request, "fly" is then found neither in the options nor in availableModes, and the
    // effort after it is not sent.
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"no configOptions", {{"model", "m1"}}, R"({"sessionId":"s1"})", "model", 0},
      {"empty configOptions", {{"thought_level", "x"}}, R"({"sessionId":"s1","configOptions":[]})", "thought_level", 0},
      {"mode nowhere", {{"model", "m2"}, {"mode", "fly"}, {"thought_level", "high"}}, kAdvertised, "mode", 1},
      {"mode without availableModes", {{"mode", "code"}}, R"({"sessionId":"s1","modes":{"currentModeId":"a"}})", "mode", 0},
  };
  for (const auto& c : cases) {
    auto outcome = configure(c.options, c.created);
    ASSERT_FALSE(outcome.result.has_value()) << c.name;
    EXPECT_TRUE(outcome.result.error().is(AcpError::Kind::Configuration)) << c.name;
    // For this kind the message is the bare option name as the caller gave it.
    EXPECT_EQ(outcome.result.error().acp->message, c.option) << c.name;
    EXPECT_EQ(outcome.seen.size(), c.sent) << c.name;
  }
}

TEST(ChatConfigure, ARefusedRequestEndsTheStepBeforeLaterOptions) {
  // "m2" differs from the current "m1", so a request is really sent and refused. The effort would
  // need one too, and its absence from the list shows that the step ended at the first refusal.
  auto outcome = configure({{"model", "m2"}, {"thought_level", "high"}}, kAdvertised, "session/set_config_option");
  ASSERT_FALSE(outcome.result.has_value());
  EXPECT_TRUE(outcome.result.error().is(AcpError::Kind::Rpc));
  EXPECT_EQ(outcome.seen.size(), 1u);
}

}  // namespace
