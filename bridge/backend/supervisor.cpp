#include "bridge/backend/supervisor.hpp"
#include "bridge/backend/era_link.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <utility>
#include <variant>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/time.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "base/text/text.hpp"
#include "base/url/url.hpp"
#include "bridge/attachments/service.hpp"
#include "bridge/mcp/serve.hpp"
#include "bridge/backend/connection.hpp"
#include "bridge/backend/local_client.hpp"
#include "bridge/backend/socket_era.hpp"

namespace bridge::backend {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kWorkersTarget = "vrell_acp::transport::workers";

// A branch that never becomes ready; it ends only when the supervisor drops it.
asio::awaitable<void> never_ready() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Branch (d): the loopback MCP and attachment listener; it never becomes ready.
asio::awaitable<void> mcp_listener_seam(std::string url, std::shared_ptr<attachments::Attachments> attachments) {
  co_await mcp::serve_attachments(std::move(url), std::move(attachments));
}

// Branch (a): era passes one after the other, each after its wait.
asio::awaitable<base::Error> era_loop(const EraContext& context, std::optional<base::net::WsClient>& initial,
                                      LentOutput& output) {
  ReconnectBackoff backoff(context.durations, Clock::now());
  Millis delay{0};
  for (;;) {
    if (delay.count() > 0) co_await base::async::sleep(delay);
    auto ended = co_await run_socket_era(context, initial, output);
    if (!ended) co_return std::move(ended.error());
    delay = backoff.after_pass(Clock::now());
  }
}

// Branch (b): the local host server, or nothing without a local host. An end without error is
// reported as the unexpected close it is.
asio::awaitable<base::Result<void>> local_branch(std::optional<local::LocalHost> host,
                                                 std::shared_ptr<pool::Workers> pool, bool trusted) {
  if (!host) {
    co_await never_ready();
    co_return base::Result<void>{};
  }
  co_return co_await serve_local(std::move(*host), std::move(pool), trusted);
}

// The first connection without a local host: dial until it works.
asio::awaitable<base::net::WsClient> first_dial(const std::string& url, const std::string& launch_cwd,
                                                const LinkDurations& d) {
  Millis backoff = d.backoff_initial;
  for (;;) {
    auto dialled = co_await connect_socket(url, launch_cwd, d.dial_timeout);
    if (dialled) co_return std::move(*dialled);
    base::log::warn(kLinkTarget, "ACP WebSocket dial failed; retrying after backoff",
                    {{"url", base::log::display(redacted_ws_url(url))},
                     {"backoff", base::log::display(debug_duration(backoff))},
                     {"error", base::log::display(dial_failure(dialled.error()))}});
    co_await base::async::sleep(backoff);
    backoff = std::min(backoff * 2, d.backoff_max);
  }
}

}  // namespace

Millis ReconnectBackoff::after_pass(Clock::time_point now) {
  if (now - reference_ >= durations_.backoff_reset) backoff_ = durations_.backoff_initial;
  reference_ = now;
  const Millis delay = backoff_;
  backoff_ = std::min(backoff_ * 2, durations_.backoff_max);
  return delay;
}

base::Result<LaunchDirectory> resolve_launch_directory(const std::optional<std::string>& cwd) {
  std::string directory;
  if (cwd) {
    directory = *cwd;
  } else {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
      if (errno != ERANGE) return std::unexpected(base::Error::from_errno(errno));
      buffer.resize(buffer.size() * 2);
    }
    directory = buffer.c_str();
  }
  char* resolved = ::realpath(directory.c_str(), nullptr);
  if (!resolved) return std::unexpected(base::Error::from_errno(errno).context("resolve ACP child launch directory"));
  std::string path(resolved);
  std::free(resolved);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return base::fail("ACP child launch directory must be a directory");
  if (!base::text::is_valid_utf8(path)) return base::fail("ACP child launch directory must be UTF-8");
  return LaunchDirectory{path, base::url::form_urlencode(path)};
}

asio::awaitable<base::Error> shared_settlements(std::shared_ptr<pool::Workers> pool,
                                                std::shared_ptr<local::LocalRouting> local) {
  if (!local) {
    co_await never_ready();
    co_return base::Error("shared permission settlements closed");
  }
  auto settlements = local->permissions()->take_settlements();
  for (;;) {
    auto settlement = co_await settlements.recv();
    if (!settlement) co_return base::Error("shared permission settlements closed");
    auto value = base::json::parse(settlement->frame);
    if (!value) co_return base::Error(value.error().message);
    const bool batch = value->is_array();
    base::json::Array elements;
    if (batch) elements = std::move(value->as_array());
    else elements.push_back(std::move(*value));
    for (auto& element : elements) {
      auto worker = pool->callback_target(element);
      if (!worker) continue;
      std::string text = batch ? base::json::write_compact(base::json::Value(base::json::Array{std::move(element)}))
                               : base::json::write_compact(element);
      auto written = co_await worker->write(std::move(text));
      if (!written) base::log::warn(kWorkersTarget, "permission recipient native pipe unavailable");
    }
  }
}

asio::awaitable<base::Error> run_with_local(std::string url, agent::AgentCommand command,
                                            std::optional<agent::AcpFrameObserver> observer,
                                            std::optional<local::LocalHost> host, bool trusted) {
  co_return co_await run_host(std::move(url), std::move(command), std::move(observer), std::move(host), trusted,
                              LinkDurations::from_env());
}

asio::awaitable<base::Error> run_host(std::string url, agent::AgentCommand command, std::optional<agent::AcpFrameObserver> observer,
                                      std::optional<local::LocalHost> host, bool trusted, LinkDurations durations) {
  if (auto valid = validate_ws_url(url); !valid) co_return std::move(valid.error());
  auto launch = resolve_launch_directory(command.cwd);
  if (!launch) co_return std::move(launch.error());
  command.cwd = launch->path;

  auto executor = co_await asio::this_coro::executor;
  // The era writer sends what is waiting in one write: a worker's reader queues a whole read's
  // frames before the writer runs.
  auto output_channel = base::async::mpsc::channel<pool::ChildOutput>(256, base::async::mpsc::Wake::Posted);
  std::shared_ptr<local::LocalRouting> routing = host ? host->routing : nullptr;
  auto settings = pool::Settings::from_process_env();
  if (!settings) co_return std::move(settings.error());
  // One attachment service for the process: the pool's interposers read the flag the listener sets.
  auto attachments = routing ? attachments::Attachments::with_local(routing) : std::make_shared<attachments::Attachments>();
  auto pool = pool::Workers::create(executor, command, std::move(output_channel.first), *settings,
                                       pool::Durations::from_env(), routing, attachments);
  if (!pool) co_return std::move(pool.error());
  EraLink::attach(*pool, durations);

  EraContext context{url, launch->header_value, std::move(observer), *pool, routing, durations,
                     &pump_socket_with_routing};
  LentOutput output{std::move(output_channel.second), true};
  std::optional<base::net::WsClient> initial;
  if (!host) initial.emplace(co_await first_dial(url, launch->header_value, durations));

  using namespace asio::experimental::awaitable_operators;
  auto branches = era_loop(context, initial, output) || local_branch(std::move(host), *pool, trusted) ||
                  shared_settlements(*pool, routing) || mcp_listener_seam(url, attachments);
  auto ended = co_await std::move(branches);
  switch (ended.index()) {
    case 0:
      (*pool)->shutdown();
      co_return std::move(std::get<0>(ended));
    case 1:
      if (auto& served = std::get<1>(ended); !served) co_return std::move(served.error());
      (*pool)->shutdown();
      co_return base::Error("local ACP host closed unexpectedly");
    case 2:
      co_return std::move(std::get<2>(ended));
    default:
      co_return base::Error("local attachment listener ended");
  }
}

}  // namespace bridge::backend
