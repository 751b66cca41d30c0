#include "bridge/mcp/router.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/context/agents_base.hpp"
#include "bridge/mcp/capture.hpp"
#include "bridge/mcp/chat_tools.hpp"
#include "bridge/mcp/context_service.hpp"
#include "sdk/host_access/runtime.hpp"

namespace bridge::mcp {

namespace asio = boost::asio;

Router::Router(ChatService service, std::string authorization)
    : authorization_(std::move(authorization)), transport_(std::move(service), SessionLimits::from_env()) {}

bool Router::authorized(std::string_view value) const {
  // Every byte of the expected value is looked at whatever the input holds.
  const std::string_view expected = authorization_;
  unsigned char difference = value.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const unsigned char given = i < value.size() ? static_cast<unsigned char>(value[i]) : 0;
    difference |= static_cast<unsigned char>(given ^ static_cast<unsigned char>(expected[i]));
  }
  return difference == 0;
}

asio::awaitable<void> Router::handle(base::net::HttpExchange& exchange) {
  const auto& head = exchange.head();
  auto authorization = head.headers.get("authorization");
  if (!authorization || !authorized(*authorization)) {
    // Closed at once: a caller without the credential holds no connection while its body drips.
    co_await exchange.refuse(401);
    co_return;
  }
  exchange.vouch();
  RequestHead request{head.method, head.target, head.headers, nullptr};
  std::string body;
  if (head.method == "POST") {
    auto read = co_await exchange.read_body(kBodyLimit);
    if (!read) {
      co_await exchange.respond(read.error() == base::net::BodyError::Busy ? 503 : 413, {}, {});
      co_return;
    }
    auto captured = capture(*read);
    if (!captured) {
      co_await exchange.respond(400, {}, {});
      co_return;
    }
    if (*captured) {
      // The artifact's text gives way to "{}" in place: no second copy of the body.
      const Capture& found = **captured;
      read->replace(found.begin, found.end - found.begin, "{}");
      request.dictionary = found.dictionary;
      request.headers.remove("content-length");
    }
    body = std::move(*read);
  }
  if (head.path != "/mcp" && !head.path.starts_with("/mcp/")) {
    co_await exchange.respond(404, {}, {});
    co_return;
  }
  HttpAnswer answer = co_await transport_.handle(request, std::move(body));
  co_await exchange.respond(answer.status, std::move(answer.headers), std::move(answer.body));
}

std::shared_ptr<Router> service_router(ChatService service, std::string authorization) {
  return std::make_shared<Router>(std::move(service), std::move(authorization));
}

base::Result<std::shared_ptr<Router>> runtime_router(std::string_view relay_base,
                                                     std::shared_ptr<::bridge::attachments::Attachments> attachments,
                                                     std::string_view key, const context::Lookup& lookup) {
  auto base = context::agents_base(lookup);
  if (!base) return std::unexpected(std::move(base.error()));
  auto chats = std::make_shared<ChatAdapter>(*base, key);
  auto context = std::make_shared<ContextService>(ContextService::from_env(lookup, key));

  std::shared_ptr<const sdk::host_access::HostRuntime> host;
  if (auto proof = lookup("VRELL_HOST_RUNTIME_PROOF"); proof && !proof->empty()) {
    auto runtime = sdk::host_access::runtime_from(relay_base, sdk::config::SecretString(key),
                                                  sdk::config::SecretString(*proof),
                                                  sdk::host_access::HostDurations::from_env());
    if (!runtime) return std::unexpected(std::move(runtime.error()));
    host = std::make_shared<const sdk::host_access::HostRuntime>(std::move(*runtime));
  }

  if (key.empty()) return base::fail("MCP requires an existing bearer credential");
  std::string authorization = "Bearer " + std::string(key);
  for (unsigned char c : authorization)
    if ((c < 0x20 && c != 0x09) || c == 0x7F) return base::fail("Invalid MCP bearer credential");

  ChatService service{std::move(chats), std::move(attachments), std::move(context), std::move(host)};
  return service_router(std::move(service), std::move(authorization));
}

}  // namespace bridge::mcp
