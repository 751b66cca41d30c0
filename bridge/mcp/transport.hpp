#pragma once
// MCP over streamable HTTP at /mcp, in stateful mode: `initialize` opens a session named by the
// `Mcp-Session-Id` header, requests are answered as one-event streams, client notifications and
// responses with 202, DELETE ends a session. A request of protocol version 2026-07-28 without a
// session is served directly and answered with plain JSON.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "base/json/value.hpp"
#include "base/net/headers.hpp"
#include "bridge/mcp/service.hpp"

namespace bridge::mcp {

// The known protocol versions, oldest first.
inline constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
                                                      "2026-07-28"};
inline constexpr std::string_view kSessionlessVersion = "2026-07-28";
inline constexpr std::string_view kFallbackVersion = "2025-11-25";
// Requests one session may have in progress at once; further ones wait their turn.
inline constexpr std::size_t kSessionChannel = 16;

// Sessions at once, and how long one may stay unused before it ends. Beyond the count the session
// unused longest (with no request in progress) ends to make room.
struct SessionLimits {
  std::size_t max_sessions = 1024;
  std::chrono::milliseconds idle{std::chrono::hours(1)};
  // The defaults, with `idle` changed by `mcp_session_idle=<ms>` of VRELL_ACP_TEST_DURATIONS (tests).
  static SessionLimits from_env();
};

// The version `initialize` answers for the one the client asks.
std::string negotiate_version(std::string_view requested);
bool known_version(std::string_view version);

struct HttpAnswer {
  unsigned status = 200;
  base::net::Headers headers;
  std::string body;
};

class StreamableHttp {
 public:
  explicit StreamableHttp(ChatService service, SessionLimits limits = {})
      : service_(std::move(service)), limits_(limits) {}

  // One request on /mcp: its head, and the body (as rebuilt by the capture) for a POST.
  boost::asio::awaitable<HttpAnswer> handle(const RequestHead& head, std::string body);

  std::size_t session_count() const;
  const ChatService& service() const { return service_; }

 private:
  struct Session;
  boost::asio::awaitable<HttpAnswer> post(const RequestHead& head, std::string body);
  HttpAnswer remove(const RequestHead& head);
  // The live session of that name, marked as used now; an expired one ends here.
  std::shared_ptr<Session> find(std::string_view id);
  // Ends expired sessions, then, at the cap, the one unused longest that has no request in
  // progress. False when every session is busy. Under `mutex_`.
  bool make_room();
  // The JSON-RPC result or error of one request at `version`.
  boost::asio::awaitable<base::json::Value> answer(const ChatService& service, base::json::Value request,
                                                   std::string_view version, const RequestHead& head);

  ChatService service_;
  SessionLimits limits_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace bridge::mcp
