// vrell-acp: hosts an ACP agent child and joins it to its caller.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/text/duration_overrides.hpp"
#include "base/text/text.hpp"
#include "adapters/slack/adapter.hpp"
#include "adapters/slack/socket.hpp"
#include "bridge/args.hpp"
#include "bridge/backend/supervisor.hpp"
#include "bridge/chat/core.hpp"
#include "bridge/chat/launch.hpp"
#include "bridge/local/hub.hpp"
#include "bridge/pool/workers.hpp"
#include "bridge/stdio/stdio.hpp"
#include "bridge/telegram/telegram.hpp"

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "vrell_acp";

int g_argc = 0;
const char* const* g_argv = nullptr;

// The file status flags of the standard streams as inherited. Their descriptions are shared with
// the caller (a terminal, a shell pipeline) and must be left as found, O_NONBLOCK above all.
int g_std_flags[3] = {-1, -1, -1};

void save_std_flags() {
  for (int fd = 0; fd < 3; ++fd) g_std_flags[fd] = ::fcntl(fd, F_GETFL);
}

void restore_std_flags() {
  for (int fd = 0; fd < 3; ++fd) {
    if (g_std_flags[fd] >= 0 && ::fcntl(fd, F_GETFL) != g_std_flags[fd]) (void)::fcntl(fd, F_SETFL, g_std_flags[fd]);
  }
}

// A variable counts as set when it holds Unicode text that is not blank after trimming.
bool configured(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return false;
  std::string_view text(value);
  return base::text::is_valid_utf8(text) && !base::text::trim(text).empty();
}


void init_logging(bool to_stdout) {
  base::log::Options options;
  options.filter_variable = "VRELL_LOG";
  options.default_filter = "vrell_acp=info";
  options.writer = to_stdout ? base::log::Writer::stdout_stream : base::log::Writer::stderr_stream;
  // Tests that count records see each one: `log_fold_window=0` turns folding off.
  if (const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS"))
    base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
      if (name == "log_fold_window") options.fold_window = value;
    });
  base::log::init(options);
}

// The chat callers allowed by their gates.
struct Gates {
  bool telegram = false;
  bool slack = false;
};

// Gates of the chat callers, with a record for each setting that cannot work.
Gates gate_connectors(bool hosted_or_ws) {
  Gates gates;
  auto telegram = bridge::telegram::configured();
  if (!telegram) {
    base::log::warn(kTarget, "Telegram requires polling mode; connector not started; host continues");
  } else if (*telegram && !hosted_or_ws) {
    base::log::warn(kTarget,
                    "Telegram requires the hosted WebSocket local caller seam; connector not started; stdio remains "
                    "ordinary ACP");
  } else {
    gates.telegram = *telegram;
  }
  const bool slack_bot = configured("SLACK_BOT_TOKEN");
  const bool slack_app = configured("SLACK_APP_TOKEN");
  if ((slack_bot || slack_app) && !(slack_bot && slack_app && hosted_or_ws)) {
    base::log::warn(kTarget,
                    "Slack Socket Mode requires bot/app credentials and the hosted local caller seam; connector not "
                    "started; host continues");
  }
  gates.slack = slack_bot && slack_app && hosted_or_ws;
  if (configured("TEAMS_APP_ID") || configured("TEAMS_APP_SECRET") || configured("TEAMS_TENANT_ID")) {
    base::log::warn(kTarget, "Teams local handler has no reachable bot endpoint; connector not started; host continues");
  }
  return gates;
}

// A variable's value as Unicode text, or the error of reading it.
base::Result<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return base::fail(std::string(name) + " is not set");
  if (!base::text::is_valid_utf8(value)) return base::fail(std::string(name) + " is not valid Unicode");
  return std::string(value);
}

// The Slack caller: the bot's adapter, its Socket Mode client and the Slack inbox of the chat core.
asio::awaitable<base::Result<void>> run_slack(bridge::chat::ChatIngress ingress) {
  auto app_token = environment("SLACK_APP_TOKEN");
  if (!app_token) co_return std::unexpected(std::move(app_token.error()));
  auto bot_token = environment("SLACK_BOT_TOKEN");
  if (!bot_token) co_return std::unexpected(std::move(bot_token.error()));
  std::string api_base = adapters::slack::configured_api_base();
  auto adapter = co_await adapters::slack::SlackAdapter::connect(std::move(*bot_token), std::move(api_base));
  if (!adapter) co_return base::fail(adapter.error().display());
  auto mode = co_await adapters::slack::SocketMode::create(*adapter, std::move(*app_token));
  if (!mode) co_return base::fail(mode.error().display());
  auto inbox = ingress.slack(*adapter);
  auto ran = co_await mode->run(std::move(inbox));
  if (!ran) co_return base::fail(ran.error().display());
  co_return base::Result<void>{};
}

// A chat caller that ends on an error starts again after a back-off of 1, 2, 4 … 30 s (in units of
// `VRELL_ACP_TEST_DURATIONS` `chat_caller_restart_unit`, ms, for tests), back to 1 s after a run
// that lasted longer than the longest wait: one bad answer of a platform must not silence it.
constexpr std::uint64_t kLongestRestart = 30;

std::chrono::milliseconds restart_unit() {
  std::chrono::milliseconds unit{1000};
  if (const char* text = std::getenv("VRELL_ACP_TEST_DURATIONS"))
    base::text::for_each_duration_override(text, [&](std::string_view name, std::chrono::milliseconds value) {
      if (name == "chat_caller_restart_unit" && value.count() > 0) unit = value;
    });
  return unit;
}

// Runs a chat caller until it ends without error or its platform refuses its token; each end is
// logged with `ended` (the branch's record), at error level when it failed.
template <class Run, class Refused>
asio::awaitable<void> supervise_caller(std::string_view ended, std::string_view refused_text, Run run,
                                       Refused refused) {
  const std::chrono::milliseconds unit = restart_unit();
  std::uint64_t backoff = 1;
  for (;;) {
    const auto began = std::chrono::steady_clock::now();
    auto result = co_await run();
    if (result) {
      base::log::warn(kTarget, ended, {{"failed", false}});
      break;
    }
    const base::Error& error = result.error();
    if (refused(error)) {
      base::log::error(kTarget, ended, {{"failed", true}, {"error", error.message()}});
      base::log::error(kTarget, refused_text, {{"error", error.message()}});
      break;
    }
    if (std::chrono::steady_clock::now() - began > unit * static_cast<std::int64_t>(kLongestRestart)) backoff = 1;
    base::log::error(kTarget, ended, {{"failed", true}, {"error", error.message()}, {"restart_in_s", backoff}});
    co_await base::async::sleep(unit * static_cast<std::int64_t>(backoff));
    backoff = std::min(backoff * 2, kLongestRestart);
  }
}

// A branch that has ended stays pending until the process ends.
asio::awaitable<void> pending_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await never.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// `ingress` is the host's own, held for as long as the branch lives: the job channel closes only
// when the host releases it, which is when the run ends and this branch is dropped with it.
asio::awaitable<void> chat_branch(bridge::chat::Chat chat, bridge::local::LocalConnector connector, std::string cwd,
                                  bridge::chat::ChatIngress ingress) {
  (void)ingress;
  co_await bridge::chat::Chat::run(std::move(chat), std::move(connector), std::move(cwd));
  base::log::warn(kTarget, "Chat core ended; host remains running", {{"failed", false}});
  co_await pending_forever();
}

asio::awaitable<void> slack_branch(bridge::chat::ChatIngress ingress) {
  co_await supervise_caller(
      "Slack caller ended; host remains running", "Slack refused the bot or app token; Slack caller stopped",
      [&ingress] { return run_slack(ingress); },
      [](const base::Error& e) { return adapters::slack::token_refused(e.message()); });
  co_await pending_forever();
}

// The Telegram caller, with a cancellation token that nothing cancels: it ends on its own or with the
// runtime.
asio::awaitable<void> telegram_branch(bridge::chat::ChatIngress ingress) {
  auto [cancel_tx, cancel_rx] = base::async::watch::make<bool>(false);
  co_await supervise_caller(
      "Telegram caller ended; host remains running", "Telegram refused the bot token; Telegram caller stopped",
      [&ingress, &cancel_rx] { return bridge::telegram::run_from_env(ingress, cancel_rx); },
      [](const base::Error& e) { return bridge::telegram::token_refused(e); });
  co_await pending_forever();
}

asio::awaitable<base::Result<void>> run_host() {
  const bool hosted = bridge::chat::launch::configured();
  std::optional<bridge::Args> args;
  if (!hosted) args = bridge::Args::parse(g_argc, g_argv);
  const bool ws_mode = args && args->ws_url.has_value();
  init_logging(hosted || ws_mode);
  const Gates gates = gate_connectors(hosted || ws_mode);

  std::string cwd;
  {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) co_return std::unexpected(base::Error::from_errno(errno));
      buffer.resize(buffer.size() * 2);
    }
    cwd = base::text::from_utf8_lossy(buffer.c_str());
  }

  // Stdio mode has no chat caller (the gates need hosted or WebSocket mode), so it builds neither
  // the chat core nor the local seam: their code and data stay out of its resident memory.
  if (!hosted && !ws_mode) {
    auto command = bridge::child_command(*args);
    if (!command) co_return std::unexpected(std::move(command.error()));
    co_return co_await bridge::stdio::run(std::move(*command));
  }

  auto [connector, host] = bridge::local::LocalConnector::pair();
  bridge::chat::Chat chat;
  bridge::chat::ChatIngress ingress = chat.ingress();

  // The chat core and the Slack caller run beside the caller branch, which alone decides the end of
  // the run; they are dropped with the runtime when it ends. So is the Telegram caller.
  // Without a chat caller nothing can reach the core, so it is not started.
  auto executor = co_await asio::this_coro::executor;
  if (hosted || gates.slack || gates.telegram)
    asio::co_spawn(executor, chat_branch(std::move(chat), connector, cwd, ingress), asio::detached);
  if (gates.telegram) asio::co_spawn(executor, telegram_branch(ingress), asio::detached);
  if (gates.slack) asio::co_spawn(executor, slack_branch(ingress), asio::detached);

  if (hosted) {
    auto launching = bridge::chat::launch::run_with_chat(std::move(host), ingress, g_argc, g_argv);
    co_return co_await std::move(launching);
  }
  auto command = bridge::child_command(*args);
  if (!command) co_return std::unexpected(std::move(command.error()));
  // Local sessions are trusted, and the hub served, only when a chat caller may use them.
  const bool chat_callers = gates.telegram || gates.slack;
  std::optional<bridge::local::LocalHost> local;
  if (chat_callers) local.emplace(std::move(host));
  auto error = co_await bridge::backend::run_with_local(*args->ws_url, std::move(*command), std::nullopt,
                                                        std::move(local), chat_callers);
  co_return std::unexpected(std::move(error));
}

// The signal the program ends on, once one has come; 0 before.
std::atomic<int> g_ending_signal{0};

[[noreturn]] void end_on(int signal) {
  base::process::kill_guarded_groups();
  restore_std_flags();
  std::signal(signal, SIG_DFL);
  ::raise(signal);
  std::_Exit(128 + signal);
}

// Agent children run in process groups of their own, out of reach of a signal sent to ours. They
// get the end of their input first, as when the program ends on its own, so they can save what
// they hold; those still running after the pool's exit grace are killed. A second signal ends it
// at once.
asio::awaitable<void> end_on_signal(int signal, std::chrono::milliseconds grace) {
  base::process::end_inputs();
  (void)co_await base::process::guarded_groups_ended(grace);
  end_on(signal);
}

void await_signal(asio::signal_set& endings, std::chrono::milliseconds grace) {
  endings.async_wait([&endings, grace](const boost::system::error_code& ec, int signal) {
    if (ec) return;
    if (g_ending_signal.exchange(signal) != 0) end_on(signal);
    asio::co_spawn(endings.get_executor(), end_on_signal(signal, grace), asio::detached);
    await_signal(endings, grace);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Agents run as the same user: without this they could read our environment (the agents API
  // key, the relay's private key, bot tokens) or memory through /proc/<pid>.
  ::prctl(PR_SET_DUMPABLE, 0);
  g_argc = argc;
  g_argv = argv;
  save_std_flags();
  std::atexit(restore_std_flags);
  base::process::ignore_sigpipe();
  base::Result<void> result;
  try {
    // One thread runs every frame of the program: a frame's hand-offs between tasks then cost a
    // queue entry, not a wake-up of another thread. Blocking work has its own pool.
    base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 1});
    asio::signal_set endings(runtime.executor(), SIGTERM, SIGINT, SIGHUP);
    await_signal(endings, bridge::pool::Durations::from_env().exit_grace);
    result = runtime.block_on(run_host());
  } catch (const std::exception& e) {
    result = base::fail(e.what());
  }
  // A run that ended while a signal's grace ran (the stdio child finished) still ends on the signal.
  if (const int signal = g_ending_signal.load()) end_on(signal);
  if (result) return 0;
  std::string text = "Error: " + result.error().report() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return 1;
}
