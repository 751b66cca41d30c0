// The host tools: `host_request`, `host_exec` and `host_connect` on the host-access client. A
// tunnel outlives its call: a detached watcher holds it until it ends.

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/log/log.hpp"
#include "bridge/mcp/tool_seams.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;
namespace host_access = sdk::host_access;

namespace {

constexpr std::string_view kHostLogTarget = "vrell_acp::mcp";

// Waits for the tunnel to end, then lets it go; its end reaches only the debug log.
asio::awaitable<void> watch_forward(host_access::Forward forward) {
  auto ended = co_await forward.closed();
  if (!ended) base::log::debug(kHostLogTarget, "host forward control closed");
}

}  // namespace

asio::awaitable<HostOutcome> run_host_request(const host_access::HostRuntime& host, host_access::HostAccessRequest request) {
  auto asking = host_access::request_access(host, std::move(request));
  auto choice = co_await std::move(asking);
  if (!choice) co_return std::unexpected(std::move(choice.error()));
  co_return host_access::write_host_choice(*choice);
}

asio::awaitable<HostOutcome> run_host_exec(const host_access::HostRuntime& host, host_access::ExecRequest request) {
  auto running = host_access::exec(host, std::move(request));
  auto result = co_await std::move(running);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return host_access::write_exec_result(*result);
}

asio::awaitable<HostOutcome> run_host_connect(const host_access::HostRuntime& host, host_access::ConnectRequest request) {
  auto connecting = host_access::connect(host, std::move(request));
  auto opened = co_await std::move(connecting);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, watch_forward(std::move(opened->second)), asio::detached);
  co_return host_access::write_connect_result(opened->first);
}

}  // namespace bridge::mcp
