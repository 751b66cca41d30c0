// The response-head-first form of an HTTP exchange: the caller sees status and headers before a
// byte of the body is read, then reads the body piece by piece under the request's deadline.
#include "base/net/http_client.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include <array>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <fmt/format.h>

#include "base/net/http_parse.hpp"
#include "base/net/stream_impl.hpp"

namespace base::net {

namespace http = boost::beast::http;
using detail::use_tuple;

namespace {

// A request body of several pieces, written one after another, so a large upload is never joined.
struct PiecesBody {
  using value_type = std::vector<std::string>;

  static std::uint64_t size(const value_type& pieces) {
    std::uint64_t n = 0;
    for (const auto& p : pieces) n += p.size();
    return n;
  }

  class writer {
   public:
    using const_buffers_type = asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& pieces) : pieces_(pieces) {}

    void init(boost::system::error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::system::error_code& ec) {
      ec = {};
      while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
      if (next_ >= pieces_.size()) return boost::none;
      const std::string& piece = pieces_[next_++];
      return std::pair{asio::const_buffer(piece.data(), piece.size()), next_ < pieces_.size()};
    }

   private:
    const value_type& pieces_;
    std::size_t next_ = 0;
  };
};

}  // namespace

namespace detail {

// Idle kept-alive connections of one client, by origin.
struct IdleConnections {
  explicit IdleConnections(std::size_t max) : max_per_host(max) {}
  std::size_t max_per_host;
  mutable std::mutex mutex;
  std::map<std::string, std::deque<Connection>> idle;
  std::atomic<std::uint64_t> opened{0};

  // An idle connection to `key` the peer has not closed, if any.
  std::optional<Connection> take(const std::string& key) {
    for (;;) {
      std::optional<Connection> conn;
      {
        std::lock_guard lock(mutex);
        auto it = idle.find(key);
        if (it == idle.end() || it->second.empty()) return std::nullopt;
        conn.emplace(std::move(it->second.back()));
        it->second.pop_back();
      }
      // Anything readable on an idle connection (its end, or bytes nobody asked for) spoils it.
      char probe = 0;
      const ssize_t n = ::recv(conn->impl().lowest().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return conn;
      conn->close();
    }
  }

  void give(const std::string& key, Connection conn) {
    std::lock_guard lock(mutex);
    auto& list = idle[key];
    if (list.size() >= max_per_host) return;
    list.push_back(std::move(conn));
  }

  std::size_t count() const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [k, list] : idle) n += list.size();
    return n;
  }
};

}  // namespace detail

struct HttpResponseStream::Impl {
  Impl(Connection c, std::chrono::steady_clock::time_point d, std::string h, std::chrono::milliseconds t)
      : conn(std::move(c)), deadline(d), host(std::move(h)), timeout(t) {}
  ~Impl() {
    // A response read to its end on a connection both sides keep open goes back for reuse.
    if (idle && done && parser.is_done() && parser.get().keep_alive() && buffer.size() == 0) {
      idle->give(idle_key, std::move(conn));
    }
  }
  std::shared_ptr<detail::IdleConnections> idle;
  std::string idle_key;
  Connection conn;
  std::chrono::steady_clock::time_point deadline;
  std::string host;
  std::chrono::milliseconds timeout;
  boost::beast::flat_buffer buffer{detail::kUnparsedLimit};
  http::response_parser<http::buffer_body> parser;
  unsigned status = 0;
  Headers headers;
  bool done = false;

  NetError failure(bool expired, std::string what, boost::system::error_code ec) const {
    NetError e;
    if (expired) {
      e.kind = NetErrorKind::Timeout;
      e.message = fmt::format("request to {} timed out after {}", host, detail::format_duration(timeout));
    } else {
      e = detail::io_error(std::move(what), ec);
    }
    e.request_sent = true;
    return e;
  }
};

HttpResponseStream::HttpResponseStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponseStream::HttpResponseStream(HttpResponseStream&&) noexcept = default;
HttpResponseStream& HttpResponseStream::operator=(HttpResponseStream&&) noexcept = default;
HttpResponseStream::~HttpResponseStream() = default;

unsigned HttpResponseStream::status() const { return impl_->status; }
const Headers& HttpResponseStream::headers() const { return impl_->headers; }

std::optional<std::uint64_t> HttpResponseStream::content_length() const {
  auto text = impl_->headers.get("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return n;
}

asio::awaitable<std::expected<std::string, NetError>> HttpResponseStream::read_chunk() {
  auto& impl = *impl_;
  if (impl.done || impl.parser.is_done()) {
    impl.done = true;
    co_return std::string();
  }
  std::array<char, 16 * 1024> piece;
  auto ex = co_await asio::this_coro::executor;
  auto* lowest = &impl.conn.impl().lowest();
  detail::Watchdog watchdog(ex, impl.deadline, [lowest] {
    boost::system::error_code ignored;
    lowest->close(ignored);
  });
  for (;;) {
    impl.parser.get().body().data = piece.data();
    impl.parser.get().body().size = piece.size();
    auto op = std::visit(
        [&](auto& s) {
          return detail::read_parsed(s, impl.buffer, impl.parser, [&piece](const auto& p) {
            return p.is_done() || p.get().body().size != piece.size();
          });
        },
        impl.conn.impl().stream);
    auto ec = co_await std::move(op);
    if (ec && ec != http::error::need_buffer) co_return std::unexpected(impl.failure(watchdog.expired(), "read response", ec));
    std::size_t got = piece.size() - impl.parser.get().body().size;
    if (impl.parser.is_done()) impl.done = true;
    if (got > 0) co_return std::string(piece.data(), got);
    if (impl.done) co_return std::string();
  }
}

asio::awaitable<std::expected<std::string, NetError>> HttpResponseStream::read_to_end(std::size_t limit) {
  std::string body;
  for (;;) {
    auto chunk = co_await read_chunk();
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return body;
    if (chunk->size() > limit - body.size()) {
      NetError e;
      e.kind = NetErrorKind::BodyTooLarge;
      e.message = fmt::format("response body exceeds the limit of {} bytes", limit);
      e.status = impl_->status;
      e.request_sent = true;
      co_return std::unexpected(std::move(e));
    }
    body += *chunk;
  }
}

namespace {

asio::awaitable<std::expected<HttpResponseStream, NetError>> open_with(
    HttpRequest request, const HttpOptions& options, std::shared_ptr<detail::IdleConnections> idle) {
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  auto url = detail::parse_url(request.url);
  if (!url) co_return std::unexpected(url.error());
  if (url->scheme != "http" && url->scheme != "https")
    co_return std::unexpected(detail::invalid_input("unsupported URL scheme " + url->scheme));
  if (auto checked = detail::check_headers(request.headers); !checked) co_return std::unexpected(checked.error());
  if (!valid_header_value(options.user_agent)) co_return std::unexpected(detail::invalid_input("invalid User-Agent"));

  // The head is the same for both body forms.
  auto fill = [&](auto& req) {
    req.method_string(request.method);
    req.target(url->target);
    req.version(11);
    req.set(http::field::host, url->host_header());
    if (!request.headers.contains("User-Agent")) req.set(http::field::user_agent, options.user_agent);
    for (const auto& h : request.headers) req.insert(h.name, h.value);
    req.keep_alive(idle != nullptr);
  };
  const bool pieces = !request.body_pieces.empty();
  http::request<http::string_body> req;
  http::request<PiecesBody> pieced;
  if (pieces) {
    fill(pieced);
    if (!request.body.empty()) request.body_pieces.insert(request.body_pieces.begin(), std::move(request.body));
    pieced.body() = std::move(request.body_pieces);
    pieced.prepare_payload();
  } else {
    fill(req);
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
      req.body() = std::move(request.body);
      req.prepare_payload();
    }
  }

  Target target{.host = url->host, .port = url->port, .tls = url->tls, .unix_path = options.unix_path};
  ConnectOptions copts;
  copts.ca_file = options.ca_file;
  copts.proxy = options.proxy;
  copts.proxy_exceptions = options.proxy_exceptions;
  copts.proxy_from_environment = options.proxy_from_environment;
  copts.environment = options.environment;
  const std::string key = url->scheme + "://" + url->host_header();
  std::optional<Connection> reused;
  if (idle && !options.unix_path) reused = idle->take(key);
  if (!reused) {
    auto connect_deadline = deadline;
    if (options.connect_timeout) {
      connect_deadline = std::min(deadline, std::chrono::steady_clock::now() + *options.connect_timeout);
    }
    auto conn = co_await detail::connect_until(target, copts, connect_deadline);
    if (!conn) co_return std::unexpected(conn.error());
    reused.emplace(std::move(*conn));
    if (idle) idle->opened.fetch_add(1);
  }

  auto impl = std::make_unique<HttpResponseStream::Impl>(std::move(*reused), deadline, url->host_header(), options.timeout);
  if (idle && !options.unix_path) {
    impl->idle = idle;
    impl->idle_key = key;
  }
  impl->parser.body_limit(boost::none);
  if (request.method == "HEAD") impl->parser.skip(true);
  auto ex = co_await asio::this_coro::executor;
  auto* lowest = &impl->conn.impl().lowest();
  detail::Watchdog watchdog(ex, deadline, [lowest] {
    boost::system::error_code ignored;
    lowest->close(ignored);
  });
  auto write_op = std::visit(
      [&](auto& s) { return pieces ? http::async_write(s, pieced, use_tuple) : http::async_write(s, req, use_tuple); },
      impl->conn.impl().stream);
  auto [wec, written] = co_await std::move(write_op);
  (void)written;
  if (wec) co_return std::unexpected(impl->failure(watchdog.expired(), "send request", wec));
  auto read_op = std::visit(
      [&](auto& s) {
        return detail::read_parsed(s, impl->buffer, impl->parser, [](const auto& p) { return p.is_header_done(); });
      },
      impl->conn.impl().stream);
  auto rec = co_await std::move(read_op);
  if (rec) co_return std::unexpected(impl->failure(watchdog.expired(), "read response", rec));
  auto& head = impl->parser.get();
  impl->status = head.result_int();
  for (const auto& f : head) impl->headers.add(std::string(f.name_string()), std::string(f.value()));
  if (impl->parser.is_done()) impl->done = true;
  co_return HttpResponseStream(std::move(impl));
}

}  // namespace

asio::awaitable<std::expected<HttpResponseStream, NetError>> open(HttpRequest request, HttpOptions options) {
  co_return co_await open_with(std::move(request), options, nullptr);
}

HttpClient::HttpClient(HttpOptions options, std::size_t max_idle_per_host)
    : options_(std::move(options)), idle_(std::make_shared<detail::IdleConnections>(max_idle_per_host)) {}

HttpClient::~HttpClient() = default;

asio::awaitable<std::expected<HttpResponseStream, NetError>> HttpClient::open(HttpRequest request) const {
  co_return co_await open_with(std::move(request), options_, idle_);
}

std::uint64_t HttpClient::connections_opened() const { return idle_->opened.load(); }

std::size_t HttpClient::idle_connections() const { return idle_->count(); }

void HttpClient::close_idle() {
  std::map<std::string, std::deque<Connection>> idle;
  {
    std::lock_guard lock(idle_->mutex);
    idle.swap(idle_->idle);
  }
}

}  // namespace base::net
