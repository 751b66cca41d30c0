#pragma once
// The MCP router: the request guard (exact bearer check, then the capture of a POST body) in front
// of the streamable HTTP transport at /mcp; other paths get 404. Built once by `runtime_router`.

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/net/http_listener.hpp"
#include "bridge/context/env.hpp"
#include "bridge/mcp/service.hpp"
#include "bridge/mcp/transport.hpp"

namespace bridge::mcp {

// The request body the guard reads at most.
inline constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

class Router {
 public:
  Router(ChatService service, std::string authorization);

  boost::asio::awaitable<void> handle(base::net::HttpExchange& exchange);
  // The exact bytes compared, in time independent of where they differ.
  bool authorized(std::string_view value) const;
  const StreamableHttp& transport() const { return transport_; }

 private:
  std::string authorization_;
  StreamableHttp transport_;
};

// Builds the service state from the environment and what the backend link hands over, then the
// router. `relay_base` is the backend WebSocket URL.
base::Result<std::shared_ptr<Router>> runtime_router(std::string_view relay_base,
                                                     std::shared_ptr<::bridge::attachments::Attachments> attachments,
                                                     std::string_view key, const context::Lookup& lookup);

std::shared_ptr<Router> service_router(ChatService service, std::string authorization);

}  // namespace bridge::mcp
