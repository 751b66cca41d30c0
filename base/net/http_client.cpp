/*
 * Performs HTTP/1.1 requests that read the whole response, with a new connection for each
 * exchange. fetch fixes one deadline, joins the body pieces and calls exchange in a loop,
 * rewriting URL, method and headers for each redirect it follows. exchange checks the input,
 * connects, then writes and reads under a Watchdog that closes the socket when the deadline
 * passes.
 */
#include "base/net/http_client.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>

#include "base/net/http_parse.hpp"
#include "base/net/stream_impl.hpp"

namespace base::net {

namespace http = boost::beast::http;
using detail::use_tuple;

namespace {

// For these methods the payload is prepared even when the body is empty, so that an empty POST
// still states Content-Length: 0.
bool method_allows_body(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

std::expected<std::string, NetError> resolve_location(const std::string& base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::unexpected(detail::invalid_input("invalid redirect location"));
  boost::urls::url out;
  auto r = boost::urls::resolve(*b, *ref, out);
  if (!r) return std::unexpected(detail::invalid_input("invalid redirect location"));
  return std::string(out.buffer());
}

// One exchange on a fresh connection.
asio::awaitable<std::expected<HttpResponse, NetError>> exchange(const HttpRequest& request, const HttpOptions& options,
                                                               std::chrono::steady_clock::time_point deadline) {
  auto url = detail::parse_url(request.url);
  if (!url) co_return std::unexpected(url.error());
  if (url->scheme != "http" && url->scheme != "https")
    co_return std::unexpected(detail::invalid_input("unsupported URL scheme " + url->scheme));
  // These checks come before connecting, so bad input fails with request_sent still false.
  if (auto checked = detail::check_headers(request.headers); !checked) co_return std::unexpected(checked.error());
  if (!valid_header_value(options.user_agent)) co_return std::unexpected(detail::invalid_input("invalid User-Agent"));

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(url->target);
  req.version(11);
  req.set(http::field::host, url->host_header());
  if (!request.headers.contains("User-Agent")) req.set(http::field::user_agent, options.user_agent);
  // insert keeps repeated names as separate headers, where set would leave only the last.
  for (const auto& h : request.headers) req.insert(h.name, h.value);
  if (!request.body.empty() || method_allows_body(request.method)) {
    req.body() = request.body;
    req.prepare_payload();
  }
  // The connection serves this one exchange, so the server is asked to close it afterwards.
  req.keep_alive(false);

  Target target{.host = url->host, .port = url->port, .tls = url->tls, .unix_path = options.unix_path};
  ConnectOptions copts;
  copts.ca_file = options.ca_file;
  copts.proxy = options.proxy;
  copts.proxy_exceptions = options.proxy_exceptions;
  copts.proxy_from_environment = options.proxy_from_environment;
  copts.environment = options.environment;
  auto connect_deadline = deadline;
  if (options.connect_timeout) {
    // Whichever comes first: with 30 s left and a connect limit of 5 s, connecting gets 5 s; with
    // 4 s left after redirects, it gets 4 s.
    connect_deadline = std::min(deadline, std::chrono::steady_clock::now() + *options.connect_timeout);
  }
  auto conn = co_await detail::connect_until(target, copts, connect_deadline);
  if (!conn) co_return std::unexpected(conn.error());
  auto& impl = conn->impl();

  auto ex = co_await asio::this_coro::executor;
  auto* lowest = &impl.lowest();
  // The handler holds a bare pointer into conn, so the watchdog must be declared after conn and
  // thus destroyed before it.
  detail::Watchdog watchdog(ex, deadline, [lowest] {
    boost::system::error_code ignored;
    lowest->close(ignored);
  });
  auto fail = [&](std::string what, boost::system::error_code ec) {
    NetError e;
    // Asked first, because the watchdog's close shows up as an ordinary I/O error.
    if (watchdog.expired()) {
      e.kind = NetErrorKind::Timeout;
      e.message = fmt::format("request to {} timed out after {}", url->host_header(), detail::format_duration(options.timeout));
    } else {
      e = detail::io_error(std::move(what), ec);
    }
    e.request_sent = true;
    return std::unexpected(std::move(e));
  };

  // visit only builds the operation for the stream type in use; it is awaited outside, as the
  // lambda is not a coroutine.
  auto write_op = std::visit([&](auto& s) { return http::async_write(s, req, use_tuple); }, impl.stream);
  auto [wec, written] = co_await std::move(write_op);
  (void)written;
  if (wec) co_return fail("send request", wec);

  boost::beast::flat_buffer buffer(detail::kUnparsedLimit);
  http::response_parser<http::string_body> parser;
  parser.body_limit(options.body_limit);
  // Lets the parser go on into the body instead of stopping after the head.
  parser.eager(true);
  // A reply to HEAD may state a Content-Length with no body following; without this the read would
  // wait for those bytes.
  if (request.method == "HEAD") parser.skip(true);
  auto read_op = std::visit(
      [&](auto& s) { return detail::read_parsed(s, buffer, parser, [](const auto& p) { return p.is_done(); }); },
      impl.stream);
  auto rec = co_await std::move(read_op);
  // Handled apart from other read errors to give it its own kind, with the status if the head was
  // parsed.
  if (rec == http::error::body_limit) {
    NetError e;
    e.kind = NetErrorKind::BodyTooLarge;
    e.message = fmt::format("response body exceeds the limit of {} bytes", options.body_limit);
    e.status = parser.is_header_done() ? parser.get().result_int() : 0;
    e.request_sent = true;
    co_return std::unexpected(std::move(e));
  }
  if (rec) co_return fail("read response", rec);

  auto& res = parser.get();
  HttpResponse out;
  out.status = res.result_int();
  out.reason = std::string(res.reason());
  for (const auto& f : res) out.headers.add(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  out.url = request.url;
  conn->close();
  co_return out;
}

}  // namespace

asio::awaitable<std::expected<HttpResponse, NetError>> fetch(HttpRequest request, HttpOptions options) {
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // Joined once, so a redirect that repeats the request sends the full body again.
  for (auto& piece : request.body_pieces) request.body += piece;
  request.body_pieces.clear();
  for (int redirects = 0;; ++redirects) {
    auto response = co_await exchange(request, options, deadline);
    if (!response) co_return response;
    bool redirect = response->status == 301 || response->status == 302 || response->status == 303 ||
                    response->status == 307 || response->status == 308;
    auto location = response->headers.get("Location");
    // At the limit the redirect itself is the result, not an error: with max_redirects at 2, two
    // are followed and a third is returned.
    if (!redirect || !location || redirects >= options.max_redirects) co_return response;
    auto next = resolve_location(request.url, *location);
    if (!next) co_return std::unexpected(next.error());
    // Credentials go only to the origin they were meant for.
    auto from = detail::parse_url(request.url);
    auto to = detail::parse_url(*next);
    // Scheme, host and port must all match, so going from https to http on one host also drops
    // them. They are not restored if a later redirect leads back.
    if (!from || !to || from->scheme != to->scheme || from->host != to->host || from->port != to->port) {
      request.headers.remove("Authorization");
      request.headers.remove("Cookie");
    }
    request.url = std::move(*next);
    // 303 turns any method into GET, 301 and 302 only POST; 307 and 308 repeat the method and
    // body. The headers describing the dropped body go with it.
    if (response->status == 303 || ((response->status == 301 || response->status == 302) && request.method == "POST")) {
      request.method = "GET";
      request.body.clear();
      request.headers.remove("Content-Type");
      request.headers.remove("Content-Length");
    }
  }
}

}  // namespace base::net
