/*
 * Turns a Target into an open byte stream: TCP, a unix socket or a CONNECT tunnel, with TLS on top
 * when asked, wrapped in a Connection. connect fixes the deadline; connect_until picks the proxy
 * and TLS context, then runs the steps in order on one ConnectState, which a Watchdog tears down
 * when time runs out. On the TCP path the socket moves from tcp_socket to socket, then into the
 * TLS stream if there is one, and last into the Connection. TlsSessions holds a context and the
 * newest session per key, filled by an OpenSSL callback while connections are in use.
 */
#include "base/net/connect.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <map>
#include <mutex>

#include <openssl/ssl.h>

#include "base/net/stream_impl.hpp"

namespace base::net {

// One mutex guards both the context and the session map. The map owns one reference to each
// session in it; get1 hands out an additional one, which the caller must free.
class TlsSessions {
 public:
  ~TlsSessions() {
    for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
  }

  // The shared context for `ca_file`; a caller with another CA file gets a context of its own.
  std::expected<std::shared_ptr<asio::ssl::context>, boost::system::error_code> context(
      const std::optional<std::string>& ca_file);

  // A new reference to the session kept for `key`, or null.
  SSL_SESSION* get1(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(key);
    if (it == sessions_.end()) return nullptr;
    // Taken under the lock: otherwise a keep for the same key on another thread could free the
    // session before the caller uses it.
    SSL_SESSION_up_ref(it->second);
    return it->second;
  }

  // Takes over the reference.
  void keep(const std::string& key, SSL_SESSION* session) {
    std::lock_guard lock(mutex_);
    // try_emplace leaves an existing entry alone, so for a known key the old session's reference
    // is released before the new pointer replaces it.
    auto [it, added] = sessions_.try_emplace(key, session);
    if (!added) {
      SSL_SESSION_free(it->second);
      it->second = session;
    }
  }

 private:
  std::mutex mutex_;
  // A separate flag, because an empty ca_file_ is also a valid setting: a context made without an
  // extra CA file.
  bool made_ = false;
  std::optional<std::string> ca_file_;
  std::shared_ptr<asio::ssl::context> ctx_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

std::shared_ptr<TlsSessions> make_tls_sessions() { return std::make_shared<TlsSessions>(); }

namespace {

// What a connection's SSL object points at, so a session the peer hands out (in TLS 1.3 after the
// handshake, while the response is read) lands under the right host.
struct SessionSlot {
  // Keeps the cache alive for as long as a connection can still deliver sessions to it.
  std::shared_ptr<TlsSessions> owner;
  std::string key;
};

int slot_index() {
  // Registered once, on first use. Storing and reading the slot must use the same index.
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL calls this for each new session on the shared context. The slot is null for a connection
// over a unix socket, whose sessions are not kept.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
  auto* slot = static_cast<SessionSlot*>(SSL_get_ex_data(ssl, slot_index()));
  if (!slot) return 0;
  // A copy: OpenSSL marks the connection's own session unusable when the connection ends without
  // a TLS close, as kept connections usually do (the peer times them out).
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) slot->owner->keep(slot->key, copy);
  // Zero tells OpenSSL that no reference to `session` itself was kept, so it releases its own; the
  // map owns the copy.
  return 0;
}

std::expected<std::shared_ptr<asio::ssl::context>, boost::system::error_code> make_context(
    const std::optional<std::string>& ca_file) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ca_file) {
    // Adds to the trust store, so the system's roots still count beside this file.
    ctx->load_verify_file(*ca_file, ec);
    if (ec) return std::unexpected(ec);
  }
  return ctx;
}

}  // namespace

std::expected<std::shared_ptr<asio::ssl::context>, boost::system::error_code> TlsSessions::context(
    const std::optional<std::string>& ca_file) {
  std::lock_guard lock(mutex_);
  // The first successful call fixes the CA file. If that was made with none, a later call for
  // another file builds a new context each time, without the session callback, so its sessions are
  // not collected.
  if (made_ && ca_file != ca_file_) return make_context(ca_file);
  if (made_) return ctx_;
  auto ctx = make_context(ca_file);
  // made_ is still false here, so a failed load is tried again on the next call.
  if (!ctx) return ctx;
  // Client mode is needed for OpenSSL to report sessions on client connections; the other flag
  // stops it storing them itself, since sessions_ does that.
  SSL_CTX_set_session_cache_mode((*ctx)->native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb((*ctx)->native_handle(), on_new_session);
  made_ = true;
  ca_file_ = ca_file;
  ctx_ = *ctx;
  return ctx_;
}

using detail::Socket;
using detail::TlsStream;
using detail::use_tuple;
using tcp = asio::ip::tcp;

namespace detail {

// The error's category decides the kind, so a read that fails inside the TLS layer reports Tls,
// while a reset socket reports Io.
NetError io_error(std::string what, boost::system::error_code ec) {
  NetError e;
  e.kind = is_tls_error(ec) ? NetErrorKind::Tls : NetErrorKind::Io;
  e.message = what + ": " + ec.message();
  e.code = ec;
  return e;
}

// OpenSSL's own errors and Asio's TLS stream errors, such as a truncated stream, come in separate
// categories.
bool is_tls_error(boost::system::error_code ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == asio::ssl::error::get_stream_category();
}

// The flags are shared with the timer's handler because the handler may run after the Watchdog is
// gone.
Watchdog::Watchdog(asio::any_io_executor ex, std::chrono::steady_clock::time_point deadline,
                   std::function<void()> on_expire)
    : timer_(std::make_shared<asio::steady_timer>(ex, deadline)),
      expired_(std::make_shared<bool>(false)),
      active_(std::make_shared<bool>(true)) {
  timer_->async_wait([expired = expired_, active = active_, f = std::move(on_expire)](boost::system::error_code ec) {
    // A cancelled wait arrives with ec set. If the timer fired just before destruction, ec is
    // clear and only the active flag keeps f from touching objects that no longer exist.
    if (ec || !*active) return;
    *expired = true;
    f();
  });
}

Watchdog::~Watchdog() {
  *active_ = false;
  timer_->cancel();
}

// Whole seconds print as such: 30000 ms gives "30s", 1500 ms gives "1500ms" and zero gives "0s".
std::string format_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

namespace {

// Everything the watchdog may need to close while connect is in flight.
struct ConnectState {
  explicit ConnectState(asio::any_io_executor ex) : resolver(ex), tcp_socket(ex), socket(ex) {}
  tcp::resolver resolver;
  tcp::socket tcp_socket;
  Socket socket;
  std::unique_ptr<TlsStream> tls;

  // Does not need to know which step is in flight: it cancels the lookup and closes every place
  // the socket may be. The pending operation then completes with an error, and connect_until
  // resumes.
  void abort() {
    boost::system::error_code ignored;
    resolver.cancel();
    tcp_socket.close(ignored);
    socket.close(ignored);
    if (tls) tls->next_layer().close(ignored);
  }
};

// "[::1]" becomes "::1"; a name without brackets, or a bare "[]", comes back unchanged.
std::string strip_brackets(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

// A colon in the host marks an IPv6 literal, which needs brackets to set it apart from the port:
// "::1" and 443 give "[::1]:443", "example.com" and 80 give "example.com:80".
std::string authority(std::string_view host, std::uint16_t port) {
  if (host.find(':') != std::string_view::npos && !host.starts_with("["))
    return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// Expects brackets to be stripped already, since make_address does not accept them.
bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<std::expected<void, NetError>> tcp_connect(ConnectState& st, std::string host, std::uint16_t port) {
  auto [rec, results] = co_await st.resolver.async_resolve(host, std::to_string(port), use_tuple);
  if (rec) co_return std::unexpected(detail::io_error("resolve " + authority(host, port), rec));
  // Tries the resolved addresses in turn until one accepts, so a single dead address does not fail
  // the connect.
  auto [cec, ep] = co_await asio::async_connect(st.tcp_socket, results, use_tuple);
  if (cec) co_return std::unexpected(detail::io_error("connect " + authority(host, port), cec));
  (void)ep;
  boost::system::error_code ignored;
  // Sends small writes at once instead of holding them back to be merged. The connection works
  // without it, so a failure is ignored.
  st.tcp_socket.set_option(tcp::no_delay(true), ignored);
  st.socket = Socket(std::move(st.tcp_socket));
  co_return std::expected<void, NetError>();
}

// CONNECT through the proxy. The head is read one byte at a time so nothing after it is taken
// from the socket: those bytes belong to the tunnel.
asio::awaitable<std::expected<void, NetError>> open_tunnel(ConnectState& st, const Proxy& proxy,
                                                          const Target& target) {
  // Only the proxy's name is resolved here; the target's name goes to the proxy as text in the
  // CONNECT line.
  auto connected = co_await tcp_connect(st, strip_brackets(proxy.host), proxy.port);
  if (!connected) {
    connected.error().message = "proxy " + connected.error().message;
    co_return std::unexpected(connected.error());
  }
  std::string where = authority(target.host, target.port);
  std::string request = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", where, where);
  if (proxy.authorization) request += "Proxy-Authorization: " + *proxy.authorization + "\r\n";
  request += "\r\n";
  auto [wec, written] = co_await asio::async_write(st.socket, asio::buffer(request), use_tuple);
  (void)written;
  if (wec) co_return std::unexpected(detail::io_error("write to proxy", wec));

  // Bounds a proxy that never sends the blank line: a head of 16384 bytes passes, one more byte is
  // refused.
  constexpr std::size_t kHeadLimit = 16 * 1024;
  std::string head;
  // Status stays 0 when no readable status was received.
  auto rejected = [](std::string reason, unsigned status = 0) {
    NetError e;
    e.kind = NetErrorKind::ProxyRejected;
    e.message = "proxy " + std::move(reason);
    e.status = status;
    return std::unexpected(std::move(e));
  };
  while (!head.ends_with("\r\n\r\n")) {
    char c = 0;
    auto [rec, n] = co_await st.socket.async_read_some(asio::buffer(&c, 1), use_tuple);
    if (rec) co_return std::unexpected(detail::io_error("read from proxy", rec));
    if (n == 1) head.push_back(c);
    if (head.size() > kHeadLimit) co_return rejected("response head exceeded 16 KiB");
  }
  std::string_view line(head);
  line = line.substr(0, line.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  // Second whitespace-separated field is the status.
  auto first_end = line.find_first_of(" \t");
  // For "HTTP/1.1 200 OK" first_end is 8 and status_begin 9, and cutting at the next blank leaves
  // "200". A line with no second field leaves the text empty, which is refused below as malformed.
  auto status_begin = first_end == std::string_view::npos ? line.size() : line.find_first_not_of(" \t", first_end);
  if (status_begin == std::string_view::npos) status_begin = line.size();
  auto status_text = line.substr(status_begin);
  status_text = status_text.substr(0, status_text.find_first_of(" \t"));
  if (status_text.starts_with('+')) status_text.remove_prefix(1);
  unsigned status = 0;
  // Digits only and at most five of them, so stoul cannot throw. Five digits still reach 99999,
  // hence the separate range check.
  bool numeric = !status_text.empty() &&
                 status_text.find_first_not_of("0123456789") == std::string_view::npos && status_text.size() <= 5;
  if (numeric) status = static_cast<unsigned>(std::stoul(std::string(status_text)));
  if (!numeric || status > 65535) co_return rejected("malformed CONNECT response");
  // Only 200 opens the tunnel; another success code such as 204 is refused too, with the status
  // passed on in the error.
  if (status != 200) co_return rejected(fmt::format("CONNECT rejected with status {}", status), status);
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> tls_handshake(ConnectState& st, std::shared_ptr<asio::ssl::context> ctx,
                                                            const Target& target, SessionSlot* slot) {
  // From here the TLS stream owns the socket, which is why abort also closes its next layer.
  // Server name, session and verification must all be set before the handshake starts.
  st.tls = std::make_unique<TlsStream>(std::move(st.socket), *ctx);
  std::string host = strip_brackets(target.host);
  // The server name extension carries host names only, so an IP literal is left out.
  if (!is_ip_literal(host)) SSL_set_tlsext_host_name(st.tls->native_handle(), host.c_str());
  if (slot) {
    // OpenSSL stores the bare pointer, so the slot must live as long as the SSL object;
    // connect_until hands its shared_ptr to the Connection's Impl.
    SSL_set_ex_data(st.tls->native_handle(), slot_index(), slot);
    if (SSL_SESSION* kept = slot->owner->get1(slot->key)) {
      SSL_set_session(st.tls->native_handle(), kept);
      // SSL_set_session takes a reference of its own, so the one from get1 is released. The peer
      // may decline the session, and a full handshake follows.
      SSL_SESSION_free(kept);
    }
  }
  st.tls->set_verify_mode(asio::ssl::verify_peer);
  // The certificate must match the target's own name or address, even when the bytes travel
  // through a proxy or a unix socket.
  st.tls->set_verify_callback(asio::ssl::host_name_verification(host));
  auto [ec] = co_await st.tls->async_handshake(asio::ssl::stream_base::client, use_tuple);
  if (ec) {
    NetError e = detail::io_error("TLS handshake with " + authority(target.host, target.port), ec);
    // Overrides io_error's choice: a connection reset during the handshake also counts as a TLS
    // failure.
    e.kind = NetErrorKind::Tls;
    co_return std::unexpected(std::move(e));
  }
  co_return std::expected<void, NetError>();
}

}  // namespace

asio::awaitable<std::expected<Connection, NetError>> connect_until(Target target, ConnectOptions options,
                                                                   std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Proxy> proxy;
  if (!target.unix_path) {
    auto chosen = choose_proxy(target, options);
    // A bad proxy setting fails here, before a socket is opened.
    if (!chosen) co_return std::unexpected(chosen.error());
    proxy = *chosen;
  }
  std::shared_ptr<asio::ssl::context> ctx;
  std::shared_ptr<SessionSlot> slot;
  if (target.tls) {
    auto made = options.tls_sessions ? options.tls_sessions->context(options.ca_file) : make_context(options.ca_file);
    if (!made) co_return std::unexpected(io_error("load CA file " + options.ca_file.value_or(""), made.error()));
    ctx = std::move(*made);
    // Sessions are kept per peer and trust set-up; a session never crosses to another host.
    if (options.tls_sessions && !target.unix_path) {
      // The key joins peer and CA file, as in "example.com:443", a newline, then "/etc/ca.pem", so
      // a session made under one trust set-up is not offered under another.
      slot = std::make_shared<SessionSlot>(SessionSlot{
          options.tls_sessions, fmt::format("{}\n{}", authority(target.host, target.port), options.ca_file.value_or(""))});
    }
  }

  // Shared with the watchdog's handler, which may still be queued when this coroutine ends.
  auto st = std::make_shared<ConnectState>(ex);
  Watchdog watchdog(ex, deadline, [st] { st->abort(); });
  auto timed_out = [&] {
    NetError e;
    e.kind = NetErrorKind::Timeout;
    e.message = "connect to " + authority(target.host, target.port) + " timed out";
    return std::unexpected(std::move(e));
  };

  std::expected<void, NetError> step;
  if (target.unix_path) {
    asio::local::stream_protocol::socket local(ex);
    auto [ec] = co_await local.async_connect(asio::local::stream_protocol::endpoint(*target.unix_path), use_tuple);
    if (ec) step = std::unexpected(io_error("connect " + *target.unix_path, ec));
    else st->socket = Socket(std::move(local));
  } else if (proxy) {
    step = co_await open_tunnel(*st, *proxy, target);
  } else {
    step = co_await tcp_connect(*st, strip_brackets(target.host), target.port);
  }
  // Runs over whichever socket the step above produced; through a proxy the handshake is with the
  // target, inside the tunnel.
  if (step && target.tls) step = co_await tls_handshake(*st, ctx, target, slot.get());
  // Must come before the check of step: an abort surfaces there as an ordinary I/O error. It also
  // catches a deadline that passed just as the last step succeeded, when the socket is already
  // closed.
  if (watchdog.expired()) co_return timed_out();
  if (!step) co_return std::unexpected(step.error());

  // The context and slot travel with the stream, so both stay valid for sessions that arrive
  // during later reads.
  auto impl = std::make_unique<Connection::Impl>(Connection::Impl{
      ctx, slot, target.tls ? std::variant<Socket, TlsStream>(std::in_place_type<TlsStream>, std::move(*st->tls))
                      : std::variant<Socket, TlsStream>(std::in_place_type<Socket>, std::move(st->socket))});
  co_return Connection(std::move(impl));
}

}  // namespace detail

std::expected<std::optional<Proxy>, NetError> choose_proxy(const Target& target, const ConnectOptions& options) {
  if (target.unix_path) return std::optional<Proxy>();
  if (options.proxy) {
    // An explicit proxy settles the matter: an excepted host goes direct, and the environment is
    // not asked about it.
    if (options.proxy_exceptions && no_proxy_matches(*options.proxy_exceptions, target.host, target.port))
      return std::optional<Proxy>();
    return options.proxy;
  }
  if (!options.proxy_from_environment) return std::optional<Proxy>();
  auto decided = options.environment ? proxy_from_env(target.tls, target.host, target.port, *options.environment)
                                     : proxy_from_env(target.tls, target.host, target.port, process_environment());
  if (!decided) {
    NetError e;
    e.kind = NetErrorKind::InvalidInput;
    e.message = decided.error();
    return std::unexpected(std::move(e));
  }
  return *decided;
}

asio::awaitable<std::expected<Connection, NetError>> connect(Target target, ConnectOptions options) {
  // An awaitable starts when it is awaited, so the time counts from then, not from the call to
  // connect.
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  co_return co_await detail::connect_until(std::move(target), std::move(options), deadline);
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type. A moved-from Connection has no Impl, so it may
// only be assigned to or destroyed.
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

bool Connection::is_tls() const { return std::holds_alternative<TlsStream>(impl_->stream); }

bool Connection::tls_resumed() const {
  auto* tls = std::get_if<TlsStream>(&impl_->stream);
  // native_handle is not const, hence the cast; the session is only queried. A plain socket gives
  // false.
  return tls && SSL_session_reused(const_cast<TlsStream*>(tls)->native_handle()) == 1;
}

asio::any_io_executor Connection::get_executor() const { return impl_->lowest().get_executor(); }

asio::awaitable<std::expected<std::size_t, NetError>> Connection::read_some(std::span<char> buffer) {
  boost::system::error_code ec;
  std::size_t n = 0;
  if (auto* s = std::get_if<Socket>(&impl_->stream)) {
    std::tie(ec, n) = co_await s->async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
  } else {
    auto& t = std::get<TlsStream>(impl_->stream);
    std::tie(ec, n) = co_await t.async_read_some(asio::buffer(buffer.data(), buffer.size()), use_tuple);
  }
  // Zero means the end of the stream. A TLS peer that drops the connection without a TLS close
  // counts as an end too, so a caller that needs a complete message must check its length itself.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) co_return std::size_t{0};
  if (ec) co_return std::unexpected(detail::io_error("read", ec));
  co_return n;
}

// Returns once all of `data` is sent, so the bytes must stay valid until then. After an error part
// of them may already have gone out, and how much is not reported.
asio::awaitable<std::expected<void, NetError>> Connection::write_all(std::string_view data) {
  boost::system::error_code ec;
  std::size_t n = 0;
  if (auto* s = std::get_if<Socket>(&impl_->stream)) {
    std::tie(ec, n) = co_await asio::async_write(*s, asio::buffer(data), use_tuple);
  } else {
    auto& t = std::get<TlsStream>(impl_->stream);
    std::tie(ec, n) = co_await asio::async_write(t, asio::buffer(data), use_tuple);
  }
  if (ec) co_return std::unexpected(detail::io_error("write", ec));
  co_return std::expected<void, NetError>();
}

// Closes the socket directly, without a TLS close message. Errors are ignored, so closing twice
// does no harm.
void Connection::close() {
  boost::system::error_code ignored;
  impl_->lowest().shutdown(asio::socket_base::shutdown_both, ignored);
  impl_->lowest().close(ignored);
}

}  // namespace base::net
