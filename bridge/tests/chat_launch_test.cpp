// The agent launch command of hosted relay mode: the agent name, the argument rules by name and
// the environment edits over the bridge's environment. Then the running launch: the relay loop's
// end beside the backend link, and the link's end cancelling the loop in the middle of its
// connection.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/mirel/publish.hpp"
#include "adapters/mirel/relay.hpp"
#include "base/async/semaphore.hpp"
#include "base/async/time.hpp"
#include "base/async/watch.hpp"
#include "base/encode/encode.hpp"
#include "base/log/log.hpp"
#include "bridge/chat/launch.hpp"
#include "tests/support/coro.hpp"

namespace {

using bridge::chat::launch::agent_name;
using bridge::chat::launch::child_command;
using Strings = std::vector<std::string>;

// Tests the launch helpers in two halves. agent_name and child_command are called with a command,
// arguments and an environment passed in, and their program, argument and environment lists are
// compared. drive is then given two awaitables, the backend link and the relay loop: the link's
// end decides when it returns and with which error, while the loop's end is only logged. RelayLoop
// builds a real loop for that, and link_ending_after and ending_with supply ends with a chosen
// time or result.
adapters::mirel::Args args(std::string command, std::optional<Strings> agent_args = std::nullopt) {
  adapters::mirel::Args a;
  a.agent_command = std::move(command);
  a.agent_args = std::move(agent_args);
  return a;
}

TEST(ChatLaunch, AgentNamesComeFromTheCommandsLastPathPart) {
  // Either kind of slash separates parts, and slashes at the end are skipped before the last part
  // is taken. The name is put in lower case, and underscores and spaces become hyphens. One .exe,
  // .cmd or .bat ending is cut, so "tool.exe.bat" keeps its ".exe", while ".sh" is left alone. A
  // command with no part left gives an empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/bin/Goose.EXE", "goose"},
      {"C:\\Agents\\Claude_Code.cmd", "claude-code"},
      {"/srv/hermes-acp/", "hermes-acp"},
      {"/usr/local/bin/hermes-agent/", "hermes-agent"},
      {"Mirel Agent.BAT", "mirel-agent"},
      {"tool.exe.bat", "tool.exe"},
      {"a.sh", "a.sh"},
      {"", ""},
      {"///", ""},
  };
  for (const auto& [command, name] : cases) EXPECT_EQ(agent_name(command), name) << command;
}

TEST(ChatLaunch, ArgumentsFollowTheAgentsRules) {
  struct Case {
    std::string command;
    std::optional<Strings> given;
    Strings expected;
  };
  // Empty arguments are discarded first, so {"", ""} counts as none and goose falls back to "acp".
  // For codex, claude-agent-acp and mirel-agent a lone "acp" in any case is removed, but {"acp",
  // "--x"} stays whole because it is not alone. An agent without a rule, such as "other", keeps
  // its "acp".
  const std::vector<Case> cases = {
      {"goose", std::nullopt, {"acp"}},
      {"goose", Strings{"", ""}, {"acp"}},
      {"goose", Strings{"serve"}, {"serve"}},
      {"goose", Strings{"acp"}, {"acp"}},
      {"codex", Strings{"ACP"}, {}},
      {"codex", Strings{"acp", "--x"}, {"acp", "--x"}},
      {"/bin/claude-agent-acp", Strings{"", "Acp"}, {}},
      {"Mirel Agent.BAT", Strings{"acp"}, {}},
      {"other", Strings{"acp"}, {"acp"}},
      {"", Strings{"", "a", "", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) {
    auto command = child_command(args(c.command, c.given), {});
    // The program is the command as given; the normalised name serves only to pick the rules.
    EXPECT_EQ(command.program, c.command);
    EXPECT_EQ(command.args, c.expected) << c.command;
  }
}

TEST(ChatLaunch, TheRelaySecretsAreRemovedWhateverTheirCase) {
  const adapters::mirel::Environment env = {
      {"mirel_api_token", "a"},   {"Nostr_Private_Key", "b"}, {"MIREL_ACP_AGENTS_FILE", "c"},
      {"MIREL_RELAY_URL", "ws://r/"}, {"mirel_auth_tag_extra", "kept"}, {"PATH", "/bin"},
  };
  auto command = child_command(args("goose"), env);
  // The child starts from the bridge's own environment, so a secret stays out of it only by being
  // listed in env_remove.
  EXPECT_TRUE(command.inherit_env);
  // Sorted on a copy because the order of the removals is not part of what is checked.
  Strings removed = command.env_remove;
  std::sort(removed.begin(), removed.end());
  // Six upper-case names are listed whether or not they are set, and the spellings found in the
  // environment, "Nostr_Private_Key" and "mirel_api_token", are added to them. A name has to match
  // in full: "mirel_auth_tag_extra" merely begins like MIREL_AUTH_TAG and is kept.
  // MIREL_ACP_AGENTS_FILE, present in its exact form, is listed once.
  const Strings expected = {"MIREL_ACP_AGENTS_FILE", "MIREL_ACP_PRIVATE_KEY", "MIREL_API_TOKEN", "MIREL_AUTH_TAG",
                            "MIREL_PRIVATE_KEY",     "NOSTR_PRIVATE_KEY",     "Nostr_Private_Key", "mirel_api_token"};
  EXPECT_EQ(removed, expected);
  EXPECT_TRUE(command.env.empty());
}

TEST(ChatLaunch, MirelAgentAndHermesGetTheirSettings) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The setting is chosen by the normalised name, so "Mirel Agent.BAT" counts as mirel-agent.
  EXPECT_EQ(child_command(args("Mirel Agent.BAT"), {}).env, (Env{{"MIREL_AGENT_REQUIRE_REPLY", "0"}}));
  EXPECT_EQ(child_command(args("/usr/local/bin/hermes-agent/"), {}).env,
            (Env{{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}}));
  EXPECT_EQ(child_command(args("hermes"), {}).env, (Env{{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}}));
  // Present under its exact name, even empty: the child inherits the bridge's value.
  EXPECT_TRUE(child_command(args("hermes-acp"), {{"HERMES_ACP_SKIP_CONFIGURED_MCP", ""}}).env.empty());
  // Unlike the removal of secrets, this lookup respects case: the lower-case variable does not
  // count as set, and the default of 1 is added.
  EXPECT_EQ(child_command(args("hermes-acp"), {{"hermes_acp_skip_configured_mcp", "0"}}).env,
            (Env{{"HERMES_ACP_SKIP_CONFIGURED_MCP", "1"}}));
  EXPECT_TRUE(child_command(args("goose"), {}).env.empty());
}

}  // namespace

namespace {

namespace asio = boost::asio;
namespace mirel = adapters::mirel;
using Clock = std::chrono::steady_clock;

// One relay loop of a fresh identity against `relay_url`, feeding an inbox that is closed (the chat
// core has stopped) or open.
struct RelayLoop {
  // Shared because the relay loop is handed its own pointer to the configuration. The members
  // below are optionals so that the constructor's body can fill them one after another.
  std::shared_ptr<const mirel::Config> config;
  std::optional<mirel::MirelAdapter> adapter;
  // Holds a value only for an open inbox. While this sender lives, the inbox's stop channel stays
  // open.
  std::optional<base::async::watch::Sender<bool>> stop;
  std::optional<mirel::relay::Inbox> inbox;
  std::optional<mirel::relay::Publications> publications;
  // Never used to send; it is kept so that the publication channel has a live sender while the
  // loop runs.
  std::optional<base::async::mpsc::Sender<mirel::relay::Publication>> publisher;

  RelayLoop(const std::string& relay_url, bool closed, mirel::Durations durations) {
    std::array<std::uint8_t, 32> secret{};
    base::encode::random_bytes(secret);
    mirel::Args args;
    args.private_key = mirel::SecretText(base::encode::hex_encode(secret));
    // The relay URL comes from the map given here rather than from the process environment, so the
    // tests do not depend on the machine's settings.
    auto created = mirel::Config::create(std::move(args), {{"MIREL_RELAY_URL", relay_url}});
    // Failures are thrown because GoogleTest's ASSERT macros return from the function and cannot
    // be used in a constructor.
    if (!created) throw std::runtime_error(created.error().message());
    config = std::make_shared<const mirel::Config>(std::move(*created));
    auto made = mirel::MirelAdapter::from_identity(config->relay(), config->identity(), config->auth_tag(), durations);
    if (!made) throw std::runtime_error(made.error().message());
    adapter.emplace(std::move(*made));
    auto [stop_tx, stop_rx] = base::async::watch::make<bool>(false);
    // The handler drops each input, as these tests look at the loop's life and not at what it
    // receives.
    inbox.emplace(base::async::Semaphore(17), std::move(stop_rx),
                  [](mirel::relay::Input) { return adapters::core::inbox::SendOutcome<mirel::relay::Input>::dropped(); });
    // For a closed inbox stop_tx is left where it is and destroyed at the end of the constructor,
    // which closes the stop channel before the loop starts.
    if (!closed) stop.emplace(std::move(stop_tx));
    auto [tx, rx] = base::async::mpsc::channel<mirel::relay::Publication>(1);
    publisher.emplace(std::move(tx));
    publications.emplace(std::move(rx));
  }

  // Can be called once per object, because it moves the inbox and the publications out of their
  // optionals. The object should stay alive while the returned awaitable runs.
  asio::awaitable<base::Result<void>> run() {
    return mirel::relay::run(config, *adapter, std::move(*inbox), std::move(*publications));
  }
};

// Plays the backend link: it lasts for d and then ends with an error carrying text, which drive is
// expected to return unchanged.
asio::awaitable<base::Error> link_ending_after(std::chrono::milliseconds d, std::string text) {
  co_await base::async::sleep(d);
  co_return base::Error(std::move(text));
}

// An awaitable that is finished as soon as it is awaited, for a loop that has already ended with a
// given result.
asio::awaitable<base::Result<void>> ending_with(base::Result<void> result) { co_return result; }

// Accepts connections and never answers them: a relay connection waits in its authentication.
asio::awaitable<void> silent_server(std::shared_ptr<asio::ip::tcp::acceptor> acceptor,
                                    std::shared_ptr<std::vector<asio::ip::tcp::socket>> held) {
  for (;;) {
    // The error is redirected into ec so that closing the acceptor ends the loop quietly instead
    // of throwing in a detached coroutine.
    boost::system::error_code ec;
    auto socket = co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The socket has to be kept: destroying it would close the connection, and the client would
    // see an end instead of silence.
    held->push_back(std::move(socket));
  }
}

}  // namespace

TEST(ChatLaunchDrive, TheRelayLoopsEndIsLoggedAndTheLinkGoesOn) {
  struct Case {
    std::string name;
    bool real_loop;
    base::Result<void> relay;
    bool failed;
  };
  std::vector<Case> cases;
  // The empty result in this row is not used, since the real loop supplies its own. The expected
  // failed=true says that a loop whose inbox has stopped ends with an error.
  cases.push_back({"the loop ends once the chat core has stopped", true, {}, true});
  cases.push_back({"an ended loop that failed", false, base::fail("relay gone"), true});
  cases.push_back({"an ended loop that succeeded", false, {}, false});
  for (auto& c : cases) {
    base::log::Capture capture;
    mirel::Durations quick;
    // With a pause of 50 ms a loop that wrongly went on would reconnect well within the link's 800
    // ms, and the check for the reconnecting record below would catch it.
    quick.reconnect_pause = std::chrono::milliseconds(50);
    // Nothing listens on port 1: each connection fails at once.
    RelayLoop loop("ws://127.0.0.1:1/", true, quick);
    auto relay = c.real_loop ? loop.run() : ending_with(std::move(c.relay));
    const auto started = Clock::now();
    base::Error ended = base::async::testing::run(
        bridge::chat::launch::drive(link_ending_after(std::chrono::milliseconds(800), "link ended"), std::move(relay)));
    EXPECT_EQ(ended.message(), "link ended") << c.name;
    // The loop ends long before the link does, so the elapsed time shows that drive waited for the
    // link. The bound is 750 ms instead of 800 to leave some room for the timer.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(750)) << c.name << ": the link went on";
    auto records = capture.find("Mirel caller ended; host remains running");
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].target, "vrell_acp::chat::launch");
    bool failed_field = false;
    // The failed field is looked up in the rendered line, and only in lines with this message, so
    // another record's field cannot satisfy the check.
    for (const auto& line : capture.lines())
      if (line.find("Mirel caller ended; host remains running") != std::string::npos)
        failed_field = line.find(c.failed ? "failed=true" : "failed=false") != std::string::npos;
    EXPECT_TRUE(failed_field) << c.name;
    // The closed inbox stops the loop: no reconnection after the connection that ended.
    if (c.real_loop) {
      EXPECT_TRUE(capture.find("Relay connection ended; reconnecting").empty()) << c.name;
    }
  }
}

TEST(ChatLaunchDrive, TheLinksEndCancelsTheLoopInTheMiddleOfItsConnection) {
  // Repeated: the loop is cut off at different points of its connection and its waits.
  for (int round = 0; round < 15; ++round) {
    base::log::Capture capture;
    // This coroutine lambda captures round, and a coroutine reads its captures through the closure
    // object. The closure is a temporary that lives to the end of the full expression; the call to
    // run is part of that expression, so the closure outlasts the coroutine.
    auto result = base::async::testing::run([round]() -> asio::awaitable<std::pair<std::string, Clock::duration>> {
      auto executor = co_await asio::this_coro::executor;
      // Port 0 lets the system pick a free port, which the URL below reads back from the acceptor.
      auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
          executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto held = std::make_shared<std::vector<asio::ip::tcp::socket>>();
      asio::co_spawn(executor, silent_server(acceptor, held), asio::detached);
      const std::string url = "ws://127.0.0.1:" + std::to_string(acceptor->local_endpoint().port()) + "/";
      mirel::Durations d;  // the connection would wait 40 s for its authentication
      // The inbox is open here, so the loop has no reason of its own to stop and only the link's
      // end can finish drive.
      RelayLoop loop(url, false, d);
      const auto started = Clock::now();
      // The link's life grows by 13 ms a round, from 20 ms in round 0 to 20 + 13 * 14 = 202 ms in
      // round 14, which moves the point of the cut.
      auto driving = bridge::chat::launch::drive(
          link_ending_after(std::chrono::milliseconds(20 + 13 * round), "link failed"), loop.run());
      base::Error ended = co_await std::move(driving);
      const auto took = Clock::now() - started;
      // Makes the pending accept fail, so that the detached silent_server coroutine returns.
      acceptor->close();
      co_return std::pair{ended.message(), took};
    }(), 1);
    EXPECT_EQ(result.first, "link failed") << round;
    EXPECT_LT(result.second, std::chrono::seconds(5)) << round << ": the link's end returns at once";
    // Cancelled, not ended: the loop leaves no record of its end.
    EXPECT_TRUE(capture.find("Mirel caller ended; host remains running").empty()) << round;
  }
}
