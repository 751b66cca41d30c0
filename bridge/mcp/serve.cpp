#include "bridge/mcp/serve.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/net/http_listener.hpp"
#include "bridge/attachments/service.hpp"
#include "bridge/mcp/router.hpp"
#include "bridge/mcp/setup.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> pending_forever() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_at(asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void unavailable() { base::log::error(kListenerLogTarget, "local attachment listener unavailable"); }

}  // namespace

asio::awaitable<void> serve_attachments(std::string ws_url, std::shared_ptr<::bridge::attachments::Attachments> attachments) {
  auto key = outbound_auth_token();
  if (!key) {
    co_await pending_forever();
    co_return;
  }
  auto endpoint = LocalEndpoint::from_env();
  if (!endpoint) {
    unavailable();
    co_await pending_forever();
    co_return;
  }
  auto router = runtime_router(ws_url, attachments, *key, context::process_env());
  if (!router) {
    unavailable();
    co_await pending_forever();
    co_return;
  }
  auto executor = co_await asio::this_coro::executor;
  auto listener = base::net::HttpListener::bind(executor, "127.0.0.1", endpoint->port);
  if (!listener) {
    if (listener.error().code() == std::errc::address_in_use)
      base::log::warn(kMcpLogTarget, fmt::format("local MCP port {} already in use", endpoint->port));
    unavailable();
    co_await pending_forever();
    co_return;
  }
  if (attachments) attachments->serving.store(true);
  std::shared_ptr<Router> served = std::move(*router);
  auto ended = co_await listener->serve([served](base::net::HttpExchange& exchange) { return served->handle(exchange); });
  (void)ended;
  if (attachments) attachments->serving.store(false);
  unavailable();
  co_await pending_forever();
}

}  // namespace bridge::mcp
