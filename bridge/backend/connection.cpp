/*
 * Opens the WebSocket link to the backend and prepares its upgrade request. connect_socket reads
 * the key once, places it in the URL and in a header, dials, and sends the hello before it hands
 * the socket over. Errors found before dialling carry no client failure; those from the dial or
 * the hello do, and dial_failure looks there for an HTTP status. validate_ws_url is a separate
 * check that connect_socket does not run itself.
 */
#include "bridge/backend/connection.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/net/headers.hpp"
#include "base/text/text.hpp"
#include "base/url/url.hpp"

namespace bridge::backend {

namespace {

constexpr std::string_view kParseContext = "parse ACP WebSocket URL";
constexpr std::string_view kInvalidHeaderValue = "failed to parse header value";

base::Result<base::url::Url> parse_url(std::string_view url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()).context(std::string(kParseContext)));
  return parsed;
}

// For failures that have no NetError behind them; dial_failure gives its general text for these.
DialError plain(base::Error error) { return DialError{std::move(error), std::nullopt}; }

}  // namespace

base::Result<void> validate_ws_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (parsed->scheme() != "ws" && parsed->scheme() != "wss")
    return base::fail(fmt::format("ACP WebSocket URL must use ws:// or wss://, got {}://", parsed->scheme()));
  // The comparison is exact: /ws/ is refused, while /ws?a=1 passes because the query is not part
  // of the path.
  if (parsed->path() != "/ws") return base::fail("ACP WebSocket URL path must be /ws");
  return {};
}

std::optional<std::string> outbound_auth_token() {
  const char* value = std::getenv("VRELL_AGENTS_API_KEY");
  if (!value) return std::nullopt;
  std::string_view text(value);
  if (!base::text::is_valid_utf8(text)) return std::nullopt;
  auto trimmed = base::text::trim(text);
  if (trimmed.empty()) return std::nullopt;
  // The views point into the environment's own storage, so the caller gets a copy.
  return std::string(trimmed);
}

base::Result<std::string> authenticated_request_url(std::string_view url, const std::optional<std::string>& key) {
  // The URL is not parsed on this path, so a malformed one is returned as it came.
  if (!key) return std::string(url);
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  parsed->append_query_param("token", *key);
  return parsed->href();
}

boost::asio::awaitable<std::expected<base::net::WsClient, DialError>> connect_socket(std::string url,
                                                                                     std::string launch_cwd,
                                                                                     Millis timeout) {
  // Read once, so that the query parameter and the Authorization header carry the same key even if
  // the environment changes.
  const auto key = outbound_auth_token();
  auto dial_url = authenticated_request_url(url, key);
  if (!dial_url) co_return std::unexpected(plain(std::move(dial_url.error())));
  // Without a key this is the first time the URL is parsed, so a malformed one fails here with its
  // own context and not inside the dial.
  if (auto request = base::url::Url::parse(*dial_url); !request)
    co_return std::unexpected(plain(std::move(request.error()).context("build ACP WebSocket request")));

  base::net::WsOptions options;
  options.connect.timeout = timeout;
  // The backend is dialled directly, as given; no proxy settings apply to it.
  options.connect.proxy_from_environment = false;
  options.max_message_size = kMaxBackendMessage;
  options.user_agent = std::string(kUserAgent);
  // Checked before the dial, so a directory name that cannot stand in a header, such as one with a
  // line break, fails without opening a connection.
  if (!base::net::valid_header_value(launch_cwd)) co_return std::unexpected(plain(base::Error(std::string(kInvalidHeaderValue))));
  options.headers.set(std::string(kLaunchCwdHeader), launch_cwd);
  if (key) {
    std::string bearer = "Bearer " + *key;
    if (!base::net::valid_header_value(bearer))
      co_return std::unexpected(
          plain(base::Error("build ACP WebSocket authorization header", base::Error(std::string(kInvalidHeaderValue)))));
    options.headers.set("Authorization", std::move(bearer));
  }

  auto socket = co_await base::net::WsClient::dial(*dial_url, std::move(options));
  if (!socket) {
    auto failure = std::move(socket.error());
    // A timeout is reported with the duration that was allowed; other kinds keep the client's own
    // error under a context. In both cases the client's failure is moved last, after its kind and
    // text have been used.
    if (failure.kind == base::net::NetErrorKind::Timeout) {
      base::Error error(fmt::format("connect ACP WebSocket timed out after {}", debug_duration(timeout)));
      co_return std::unexpected(DialError{std::move(error), std::move(failure)});
    }
    base::Error error = failure.to_error().context("connect ACP WebSocket");
    co_return std::unexpected(DialError{std::move(error), std::move(failure)});
  }
  // If the hello cannot be sent, the open socket is given up and the whole dial counts as failed.
  if (auto sent = co_await socket->send_text(kHello); !sent) {
    base::Error error = sent.error().to_error().context("announce ACP product connection");
    co_return std::unexpected(DialError{std::move(error), std::move(sent.error())});
  }
  co_return std::move(*socket);
}

std::string redacted_ws_url(std::string_view url) {
  auto parsed = base::url::Url::parse(url);
  if (!parsed) return "<invalid ws url>";
  parsed->clear_credentials();
  parsed->set_query(std::nullopt);
  parsed->set_fragment(std::nullopt);
  return parsed->href();
}

std::string dial_failure(const DialError& error) {
  // A status of 0 counts as no answer. An upgrade answered with 401 gives "HTTP 401", a timeout
  // the general text.
  if (error.client && error.client->kind == base::net::NetErrorKind::HttpStatus && error.client->status != 0)
    return fmt::format("HTTP {}", error.client->status);
  return "connection/handshake failed";
}

}  // namespace bridge::backend
