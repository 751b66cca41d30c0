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

// The connections of one client, by io_context and origin. Requests in flight are counted per
// origin: as many idle connections stay as were ever in use at once (up to the client's limit), so
// a burst of parallel requests finds its connections again next time.
struct IdleConnections : std::enable_shared_from_this<IdleConnections> {
  explicit IdleConnections(std::size_t max) : max_per_host(max) {}

  struct Idle {
    Connection conn;
    std::chrono::steady_clock::time_point since;
  };
  struct Origin {
    std::deque<Idle> idle;
    std::size_t busy = 0;
    std::size_t peak = 0;
  };
  using Key = std::pair<const void*, std::string>;  // io_context, origin (and proxy)

  std::size_t max_per_host;
  mutable std::mutex mutex;
  std::map<Key, Origin> origins;
  std::atomic<std::uint64_t> opened{0};
  std::atomic<std::uint64_t> resumed{0};
  std::shared_ptr<TlsSessions> tls = make_tls_sessions();

  // An idle connection to `key` the peer has not closed, if any; the request counts as in flight
  // either way, until give().
  std::optional<Connection> take(const Key& key, asio::execution_context& context) {
    std::vector<Connection> spoiled;  // closed outside the lock
    std::optional<Connection> found;
    {
      std::lock_guard lock(mutex);
      auto [it, added] = origins.try_emplace(key);
      // The context learns of this pool while it surely runs, so that its end (which may destroy
      // streams still holding connections) finds the pool and drops what belongs to it first.
      if (added) watch(context);
      auto& origin = it->second;
      origin.peak = std::max(origin.peak, ++origin.busy);
      const auto now = std::chrono::steady_clock::now();
      while (!origin.idle.empty()) {
        Idle idle = std::move(origin.idle.back());
        origin.idle.pop_back();
        // Anything readable on an idle connection (its end, or bytes nobody asked for) spoils it;
        // so does a long rest, after which servers tend to close without a word.
        char probe = 0;
        const ssize_t n = ::recv(idle.conn.impl().lowest().native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        const bool quiet = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (quiet && now - idle.since < kIdleLimit) {
          found.emplace(std::move(idle.conn));
          break;
        }
        spoiled.push_back(std::move(idle.conn));
      }
    }
    for (auto& c : spoiled) c.close();
    return found;
  }

  // A request done with its connection; a connection fit for another request stays idle.
  void give(const Key& key, std::optional<Connection> conn) {
    std::optional<Connection> surplus;
    {
      std::lock_guard lock(mutex);
      auto it = origins.find(key);
      if (it == origins.end()) return;  // the context ended meanwhile
      auto& origin = it->second;
      if (origin.busy > 0) --origin.busy;
      if (!conn) return;
      if (origin.idle.size() >= std::min(max_per_host, origin.peak)) {
        surplus = std::move(conn);
      } else {
        origin.idle.push_back(Idle{std::move(*conn), std::chrono::steady_clock::now()});
      }
    }
    if (surplus) surplus->close();
  }

  std::size_t count() const {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& [k, origin] : origins) n += origin.idle.size();
    return n;
  }

  // Drops what belongs to a context that shuts down: its sockets must go before it does.
  void forget(const void* context) {
    std::vector<Connection> gone;
    {
      std::lock_guard lock(mutex);
      for (auto it = origins.begin(); it != origins.end();) {
        if (it->first.first != context) {
          ++it;
          continue;
        }
        for (auto& idle : it->second.idle) gone.push_back(std::move(idle.conn));
        it = origins.erase(it);
      }
    }
  }

  void close_all() {
    std::vector<Connection> gone;
    {
      std::lock_guard lock(mutex);
      for (auto& [key, origin] : origins) {
        for (auto& idle : origin.idle) gone.push_back(std::move(idle.conn));
        origin.idle.clear();
      }
    }
  }

  static constexpr std::chrono::seconds kIdleLimit{60};

 private:
  void watch(asio::execution_context& context);
};

// Lives in every io_context a kept-alive client has sent from, and closes that client's idle
// connections of the context when it shuts down (before the context's socket machinery goes).
class IdleWatch : public asio::execution_context::service {
 public:
  using key_type = IdleWatch;
  inline static asio::execution_context::id id;
  explicit IdleWatch(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<IdleConnections>& pool) {
    std::lock_guard lock(mutex_);
    std::erase_if(pools_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : pools_)
      if (weak.lock() == pool) return;
    pools_.push_back(pool);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<IdleConnections>> pools;
    {
      std::lock_guard lock(mutex_);
      pools.swap(pools_);
    }
    for (const auto& weak : pools)
      if (auto pool = weak.lock()) pool->forget(&context());
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<IdleConnections>> pools_;
};

// Called under the pool's lock: IdleWatch never takes that lock while holding its own.
void IdleConnections::watch(asio::execution_context& context) {
  asio::use_service<IdleWatch>(context).add(shared_from_this());
}

}  // namespace detail

struct HttpResponseStream::Impl {
  Impl(Connection c, std::chrono::steady_clock::time_point d, std::string h, std::chrono::milliseconds t)
      : conn(std::move(c)), deadline(d), host(std::move(h)), timeout(t) {}
  ~Impl() {
    // A response read to its end on a connection both sides keep open goes back for reuse.
    if (!idle) return;
    if (done && parser.is_done() && parser.get().keep_alive() && buffer.size() == 0) {
      idle->give(idle_key, std::move(conn));
    } else {
      idle->give(idle_key, std::nullopt);
    }
  }
  std::shared_ptr<detail::IdleConnections> idle;
  detail::IdleConnections::Key idle_key;
  Connection conn;
  std::chrono::steady_clock::time_point deadline;
  std::string host;
  std::chrono::milliseconds timeout;
  boost::beast::flat_buffer buffer{detail::kUnparsedLimit};
  http::response_parser<http::buffer_body> parser;
  unsigned status = 0;
  std::string reason;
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
const std::string& HttpResponseStream::reason() const { return impl_->reason; }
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
  copts.tls_sessions = idle ? idle->tls : nullptr;
  auto ex = co_await asio::this_coro::executor;
  // Kept connections are told apart by the io_context they belong to and the proxy they go
  // through, so a changed proxy setting never rides on an old tunnel.
  std::optional<detail::IdleConnections::Key> key;
  asio::execution_context& context = asio::query(ex, asio::execution::context);
  if (idle && !options.unix_path) {
    auto proxy = choose_proxy(target, copts);
    if (!proxy) co_return std::unexpected(proxy.error());
    key.emplace(&context, url->scheme + "://" + url->host_header() + (*proxy ? " via " + (*proxy)->address() : std::string()));
  }
  std::optional<Connection> reused;
  if (key) reused = idle->take(*key, context);
  // From here on the request counts as in flight; the stream (or this guard) gives it back.
  struct Release {
    detail::IdleConnections* pool;
    const detail::IdleConnections::Key* key;
    ~Release() {
      if (pool && key) pool->give(*key, std::nullopt);
    }
  } release{idle.get(), key ? &*key : nullptr};
  if (!reused) {
    auto connect_deadline = deadline;
    if (options.connect_timeout) {
      connect_deadline = std::min(deadline, std::chrono::steady_clock::now() + *options.connect_timeout);
    }
    auto conn = co_await detail::connect_until(target, copts, connect_deadline);
    if (!conn) co_return std::unexpected(conn.error());
    reused.emplace(std::move(*conn));
    if (idle) {
      idle->opened.fetch_add(1);
      if (reused->tls_resumed()) idle->resumed.fetch_add(1);
    }
  }

  auto impl = std::make_unique<HttpResponseStream::Impl>(std::move(*reused), deadline, url->host_header(), options.timeout);
  if (key) {
    impl->idle = idle;
    impl->idle_key = *key;
    release.pool = nullptr;
  }
  impl->parser.body_limit(boost::none);
  if (request.method == "HEAD") impl->parser.skip(true);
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
  impl->reason = std::string(head.reason());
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

asio::awaitable<std::expected<HttpResponseStream, NetError>> HttpClient::open(
    HttpRequest request, std::chrono::milliseconds timeout) const {
  HttpOptions options = options_;
  options.timeout = timeout;
  co_return co_await open_with(std::move(request), options, idle_);
}

asio::awaitable<std::expected<HttpResponse, NetError>> HttpClient::fetch(HttpRequest request) const {
  std::string url = request.url;
  auto opened = co_await open_with(std::move(request), options_, idle_);
  if (!opened) co_return std::unexpected(opened.error());
  HttpResponse out;
  out.status = opened->status();
  out.headers = opened->headers();
  out.reason = opened->reason();
  out.url = std::move(url);
  auto body = co_await opened->read_to_end(options_.body_limit);
  if (!body) co_return std::unexpected(body.error());
  out.body = std::move(*body);
  co_return out;
}

std::uint64_t HttpClient::connections_opened() const { return idle_->opened.load(); }

std::uint64_t HttpClient::tls_sessions_resumed() const { return idle_->resumed.load(); }

std::size_t HttpClient::idle_connections() const { return idle_->count(); }

void HttpClient::close_idle() { idle_->close_all(); }

}  // namespace base::net
