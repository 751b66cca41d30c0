// Hosted relay mode: the mode test, the agent launch command and the launch itself.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/chat/launch.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <boost/asio/this_coro.hpp>

#include "adapters/mirel/publish.hpp"
#include "adapters/mirel/relay.hpp"
#include "base/async/task_set.hpp"
#include "base/async/time.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "bridge/backend/supervisor.hpp"

namespace bridge::chat::launch {

namespace {

namespace asio = boost::asio;
namespace mirel = adapters::mirel;
constexpr std::string_view kTarget = "vrell_acp::chat::launch";

bool set_and_not_blank(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return false;
  std::string_view text(value);
  return base::text::is_valid_utf8(text) && !base::text::trim(text).empty();
}

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Identity secrets of the relay connector never reach an agent child.
constexpr std::array<std::string_view, 6> kSecretNames = {"MIREL_AUTH_TAG", "MIREL_API_TOKEN", "MIREL_PRIVATE_KEY",
                                                          "NOSTR_PRIVATE_KEY", "MIREL_ACP_PRIVATE_KEY",
                                                          "MIREL_ACP_AGENTS_FILE"};
constexpr std::array<std::string_view, 6> kRemovedNames = {"MIREL_PRIVATE_KEY", "MIREL_AUTH_TAG",
                                                           "MIREL_ACP_PRIVATE_KEY", "NOSTR_PRIVATE_KEY",
                                                           "MIREL_ACP_AGENTS_FILE", "MIREL_API_TOKEN"};
constexpr std::array<std::string_view, 7> kAcpOptional = {"codex", "codex-acp", "claudecode", "mirel-agent",
                                                          "claude-code", "claude-code-acp", "claude-agent-acp"};

// The relay loop beside the backend link: its end is logged and the host goes on. Cancelled, it
// ends without a record.
asio::awaitable<void> relay_branch(asio::awaitable<base::Result<void>> relay) {
  auto ended = co_await std::move(relay);
  base::log::warn(kTarget, "Mirel caller ended; host remains running", {{"failed", !ended.has_value()}});
}

// How long the link's end waits for the cancelled loop to unwind; its operations end at once.
constexpr std::chrono::seconds kRelayUnwind{2};

}  // namespace

bool configured() { return set_and_not_blank("MIREL_PRIVATE_KEY") && set_and_not_blank("MIREL_RELAY_URL"); }

std::string agent_name(std::string_view command) {
  std::string name(command);
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == ' ' || c == '_') c = '-';
  }
  for (std::string_view ending : {".exe", ".cmd", ".bat"}) {
    if (name.ends_with(ending)) {
      name.erase(name.size() - ending.size());
      break;
    }
  }
  return name;
}

base::process::Command child_command(const mirel::Args& args, const mirel::Environment& env) {
  const std::string name = agent_name(args.agent_command);
  std::vector<std::string> arguments;
  if (args.agent_args)
    for (const auto& a : *args.agent_args)
      if (!a.empty()) arguments.push_back(a);
  if (name == "goose") {
    if (arguments.empty()) arguments.push_back("acp");
  } else if (std::find(kAcpOptional.begin(), kAcpOptional.end(), name) != kAcpOptional.end()) {
    if (arguments.size() == 1 && ascii_iequal(arguments.front(), "acp")) arguments.clear();
  }

  base::process::Command command(args.agent_command);
  command.args = std::move(arguments);
  command.inherit_env = true;
  auto remove = [&command](std::string variable) {
    if (std::find(command.env_remove.begin(), command.env_remove.end(), variable) == command.env_remove.end())
      command.env_remove.push_back(std::move(variable));
  };
  for (const auto& [variable, value] : env) {
    const std::string upper = ascii_upper(base::text::from_utf8_lossy(variable));
    if (std::find(kSecretNames.begin(), kSecretNames.end(), upper) != kSecretNames.end()) remove(variable);
  }
  for (std::string_view variable : kRemovedNames) remove(std::string(variable));
  if (name == "mirel-agent") command.set_env("MIREL_AGENT_REQUIRE_REPLY", "0");
  if (name == "hermes" || name == "hermes-acp" || name == "hermes-agent") {
    const bool present = std::any_of(env.begin(), env.end(),
                                     [](const auto& entry) { return entry.first == "HERMES_ACP_SKIP_CONFIGURED_MCP"; });
    if (!present) command.set_env("HERMES_ACP_SKIP_CONFIGURED_MCP", "1");
  }
  return command;
}

base::process::Command child_command(const mirel::Args& args) {
  return child_command(args, mirel::process_environment());
}

asio::awaitable<base::Error> drive(asio::awaitable<base::Error> backend, asio::awaitable<base::Result<void>> relay) {
  // The task set holds the loop's cancellation signal for as long as the loop runs, however long
  // its pending operations take to let go of it after this returns.
  base::async::TaskSet relay_task(co_await asio::this_coro::executor);
  relay_task.spawn(relay_branch(std::move(relay)));
  base::Error ended = co_await std::move(backend);
  relay_task.abort_all();
  auto unwinding = base::async::timeout(kRelayUnwind, relay_task.wait_all());
  (void)co_await std::move(unwinding);
  co_return ended;
}

asio::awaitable<base::Result<void>> run_with_chat(local::LocalHost host, ChatIngress ingress, int argc,
                                                  const char* const* argv) {
  // 1. The relay connector's command line, under this program's name.
  std::vector<std::string> texts{"vrell-acp"};
  for (int i = 1; i < argc; ++i) texts.push_back(base::text::from_utf8_lossy(argv[i]));
  std::vector<const char*> pointers;
  for (const auto& t : texts) pointers.push_back(t.c_str());
  mirel::Args args = mirel::Args::parse(static_cast<int>(pointers.size()), pointers.data());

  // 2. The configuration.
  auto created = mirel::Config::from_process(std::move(args));
  if (!created) co_return std::unexpected(std::move(created.error()));
  auto config = std::make_shared<const mirel::Config>(std::move(*created));

  // 3, 4. The backend settings; the link reads the key itself.
  std::string ws_url;
  if (const char* value = std::getenv("VRELL_ACP_WS_URL"); !value) {
    co_return std::unexpected(base::Error("VRELL_ACP_WS_URL is required", base::Error("environment variable not found")));
  } else if (!base::text::is_valid_utf8(value)) {
    co_return std::unexpected(
        base::Error("VRELL_ACP_WS_URL is required", base::Error("environment variable was not valid unicode")));
  } else {
    ws_url = value;
  }
  {
    const char* key = std::getenv("VRELL_AGENTS_API_KEY");
    if (!key || !base::text::is_valid_utf8(key) || *key == '\0') co_return base::fail("VRELL_AGENTS_API_KEY is required");
  }

  // 5. The agent command of every worker.
  base::process::Command command = child_command(config->args());

  // 6. The relay connector; its copies share one HTTP client.
  auto adapter = mirel::MirelAdapter::from_identity(config->relay(), config->identity(), config->auth_tag());
  if (!adapter) co_return std::unexpected(std::move(adapter.error()));

  // 7, 8. The publication channel (room for one) and the relay inbox of the chat core.
  auto [publications_tx, publications_rx] = base::async::mpsc::channel<mirel::relay::Publication>(1);
  mirel::relay::Inbox inbox = ingress.mirel(config, *adapter, std::move(publications_tx));
  { ChatIngress released = std::move(ingress); }

  // 9, 10. The backend link and the relay loop, driven together until the link ends.
  std::optional<local::LocalHost> local(std::move(host));
  auto linking = backend::run_with_local(std::move(ws_url), std::move(command), std::nullopt, std::move(local), true);
  auto relaying = mirel::relay::run(config, std::move(*adapter), std::move(inbox), std::move(publications_rx));
  auto driving = drive(std::move(linking), std::move(relaying));
  base::Error ended = co_await std::move(driving);
  co_return std::unexpected(std::move(ended));
}

}  // namespace bridge::chat::launch
