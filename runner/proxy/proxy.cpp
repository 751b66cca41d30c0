#include "runner/proxy/proxy.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "base/log/log.hpp"

namespace runner::proxy {

namespace {

DialError plain(std::string message) { return DialError{true, std::move(message), {}}; }

DialError url_error(std::string message) {
  base::net::NetError e;
  e.kind = base::net::NetErrorKind::InvalidInput;
  e.message = std::move(message);
  return DialError{false, {}, std::move(e)};
}

// A quoted literal: double quotes, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) { return base::log::quote(s); }

}  // namespace

std::expected<std::optional<Proxy>, std::string> proxy_from_vars(bool wss, std::string_view host, std::uint16_t port,
                                                                 const Environment& env) {
  return base::net::proxy_from_env(wss, host, port, env);
}

base::net::NetError proxy_rejected(std::string_view reason) {
  base::net::NetError e;
  e.kind = base::net::NetErrorKind::ProxyRejected;
  e.message = fmt::format("proxy {}", reason);
  return e;
}

std::expected<ControlTarget, DialError> check_control_url(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return std::unexpected(url_error("invalid control URL"));
  const boost::urls::url_view& u = *parsed;
  ControlTarget t;
  t.host = std::string(u.encoded_host());
  if (!u.has_authority() || t.host.empty()) return std::unexpected(plain("control URL has no host"));
  t.scheme = std::string(u.scheme());
  if (t.scheme != "ws" && t.scheme != "wss")
    return std::unexpected(plain(fmt::format("control URL scheme must be ws or wss, got {}", quoted(t.scheme))));
  t.port = t.wss() ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    auto text = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
      return std::unexpected(url_error("invalid control URL: invalid port"));
    t.port = static_cast<std::uint16_t>(value);
  }
  return t;
}

boost::asio::awaitable<std::expected<base::net::WsClient, DialError>> connect(std::string control_url,
                                                                             DialOptions options) {
  auto target = check_control_url(control_url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  Environment env = options.environment ? std::move(*options.environment) : base::net::process_environment();
  auto decided = proxy_from_vars(target->wss(), target->host, target->port, env);
  if (!decided) co_return std::unexpected(plain(std::move(decided.error())));

  base::net::WsOptions ws;
  ws.max_message_size = options.max_message;
  ws.connect.timeout = options.connect_timeout;
  ws.connect.proxy = *decided;
  ws.connect.proxy_from_environment = false;
  auto dial = base::net::WsClient::dial(std::move(control_url), std::move(ws));
  auto client = co_await std::move(dial);
  if (!client) co_return std::unexpected(DialError{false, {}, std::move(client.error())});
  co_return std::move(*client);
}

}  // namespace runner::proxy
