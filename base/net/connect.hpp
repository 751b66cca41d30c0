#pragma once
// The one way this system opens a byte stream: TCP host:port or a unix socket path, optionally
// through an HTTP CONNECT proxy, optionally TLS (SNI, host-name verification, the system trust store
// so SSL_CERT_FILE works, plus an optional extra CA file), all under one connect deadline.
//
// A Connection, like an Asio socket, is not thread-safe: use it from one thread or strand.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/net/error.hpp"
#include "base/net/proxy.hpp"

namespace base::net {

namespace asio = boost::asio;

// TLS set-up shared by the connections of one client: the trust store is loaded once, and the
// session a host handed out is offered again on the next connection to it, so a new connection
// resumes instead of doing a full handshake. Thread-safe.
class TlsSessions;
std::shared_ptr<TlsSessions> make_tls_sessions();

struct Target {
  std::string host;              // host name or IP literal (IPv6 without brackets)
  std::uint16_t port = 0;
  bool tls = false;
  // When set, connect to this unix socket instead of host:port (host still names the peer for
  // TLS and the Host header).
  std::optional<std::string> unix_path;
};

struct ConnectOptions {
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Extra trust anchors (PEM) on top of the system store.
  std::optional<std::string> ca_file;
  // An explicit proxy wins; otherwise, when allowed, the environment decides (proxy_from_env).
  std::optional<Proxy> proxy;
  // With an explicit proxy: the hosts of this no-proxy list (comma-separated) go direct.
  std::optional<std::string> proxy_exceptions;
  bool proxy_from_environment = true;
  // The environment used for the proxy decision; the process environment when unset.
  std::optional<Environment> environment;
  // When set, TLS connections use its set-up (made for the first `ca_file` it sees) and resume
  // its sessions.
  std::shared_ptr<TlsSessions> tls_sessions;
};

class Connection {
 public:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  ~Connection();

  bool is_tls() const;
  // True when the TLS handshake resumed an earlier session.
  bool tls_resumed() const;
  asio::any_io_executor get_executor() const;

  // Raw byte access for callers that speak their own protocol on the stream.
  asio::awaitable<std::expected<std::size_t, NetError>> read_some(std::span<char> buffer);
  asio::awaitable<std::expected<void, NetError>> write_all(std::string_view data);
  void close();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens the stream on the calling coroutine's executor.
asio::awaitable<std::expected<Connection, NetError>> connect(Target target, ConnectOptions options);

// The proxy (if any) `connect` would use for this target and these options.
std::expected<std::optional<Proxy>, NetError> choose_proxy(const Target& target,
                                                           const ConnectOptions& options);

}  // namespace base::net
