#include "base/net/http_listener.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/log/log.hpp"
#include "base/net/http_parse.hpp"
#include "base/net/stream_impl.hpp"

namespace base::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kLogTarget = "vrell::net::listener";
// The request head, all of it; the buffer holds no more unparsed (a trailer included).
constexpr std::size_t kHeaderLimit = detail::kUnparsedLimit;
// A connection whose request body went unread is drained this long (and this far) before it is
// closed, so that the client reads the answer instead of a reset.
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr std::size_t kDrainBytes = 64 * 1024 * 1024;
// Past either, the allocator is asked to hand free memory back once every connection is gone.
constexpr std::size_t kCrowdConnections = 64;
constexpr std::size_t kCrowdBytes = 8 * 1024 * 1024;
}  // namespace

namespace listener_detail {

// One connection as the listener sees it: whether it waits for a request head (and since when),
// and its socket for closing it from elsewhere. `socket` is touched only on `executor`.
struct Slot {
  asio::any_io_executor executor;
  tcp::socket* socket = nullptr;
  // Guarded by Shared::mutex.
  bool waiting = true;
  bool vouched = false;  // a request of it was vouched for by the handler
  Clock::time_point since = Clock::now();
  bool listed = true;
  std::list<std::shared_ptr<Slot>>::iterator at;
};

// What the connections of one listener share.
struct ListenerShared {
  ListenerLimits limits;
  ExchangeHandler handler;
  std::atomic<std::size_t> buffered{0};
  std::mutex mutex;
  std::list<std::shared_ptr<Slot>> slots;
  // Many connections or bytes were held since the last time all connections were gone.
  bool crowded = false;  // under `mutex`

  // Takes `bytes` more from the budget, or nothing when they do not fit.
  bool take(std::size_t bytes) {
    std::size_t now = buffered.load();
    do {
      if (bytes > limits.buffered_bytes || now > limits.buffered_bytes - bytes) return false;
    } while (!buffered.compare_exchange_weak(now, now + bytes));
    return true;
  }
  void give(std::size_t bytes) { buffered.fetch_sub(bytes); }
};

// The bytes one connection holds against the listener's budget.
class Held {
 public:
  explicit Held(ListenerShared& shared) : shared_(shared) {}
  ~Held() { shared_.give(held_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

  // Holds `total` bytes in all; false (holding what it held) when the budget has no room.
  bool hold(std::size_t total) {
    if (total <= held_) {
      shared_.give(held_ - total);
      held_ = total;
      return true;
    }
    if (!shared_.take(total - held_)) return false;
    held_ = total;
    return true;
  }

 private:
  ListenerShared& shared_;
  std::size_t held_ = 0;
};

}  // namespace listener_detail

using listener_detail::Held;
using listener_detail::ListenerShared;
using listener_detail::Slot;

namespace {

// What a buffer may grow to with one more read.
std::size_t next_capacity(const boost::beast::flat_buffer& buffer) {
  return std::min(buffer.max_size(), std::max(buffer.capacity(), buffer.size() + detail::kReadSize));
}

}  // namespace

struct HttpExchange::Impl {
  tcp::socket& socket;
  boost::beast::flat_buffer& buffer;
  http::request_parser<http::empty_body>& header_parser;
  ListenerShared& shared;
  Slot& slot;
  Held& held;
  IncomingHead head;
  bool keep_alive = true;
  bool body_pending = false;  // the request has a body nobody has read
  bool broken = false;        // the connection cannot carry another request
  bool drain = false;         // the body was refused midway: drain what the peer still sends
  bool abrupt = false;        // closed at once after the response, nothing drained
  bool responded = false;
};

const IncomingHead& HttpExchange::head() const { return impl_->head; }
bool HttpExchange::responded() const { return impl_->responded; }

asio::awaitable<std::expected<std::string, BodyError>> HttpExchange::read_body(std::size_t limit) {
  Impl& x = *impl_;
  if (!x.body_pending) co_return std::string();
  // A declared length past the limit is refused unread (the connection is drained and closed).
  const auto declared = x.header_parser.content_length();
  if (declared && *declared > limit) co_return std::unexpected(BodyError::TooLarge);
  // A declared body is held whole from its first byte on (the string reserves it).
  if (declared && !x.held.hold(next_capacity(x.buffer) + static_cast<std::size_t>(*declared)))
    co_return std::unexpected(BodyError::Busy);
  x.body_pending = false;
  http::request_parser<http::string_body> parser(std::move(x.header_parser));
  parser.body_limit(limit);
  parser.eager(true);
  bool busy = false;
  auto may_read = [&] {
    if (declared) return true;
    if (x.held.hold(next_capacity(x.buffer) + 2 * parser.get().body().size() + detail::kReadSize)) return true;
    busy = true;
    return false;
  };
  auto* socket = &x.socket;
  detail::Watchdog watchdog(x.socket.get_executor(), Clock::now() + x.shared.limits.body_time, [socket] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto op = detail::read_parsed(x.socket, x.buffer, parser, [](const auto& p) { return p.is_done(); }, may_read);
  auto ec = co_await std::move(op);
  if (ec) {
    x.broken = true;
    x.drain = true;
    if (busy) co_return std::unexpected(BodyError::Busy);
    co_return std::unexpected(ec == http::error::body_limit ? BodyError::TooLarge : BodyError::Broken);
  }
  co_return std::move(parser.get().body());
}

asio::awaitable<void> HttpExchange::respond(unsigned status, Headers headers, std::string body) {
  Impl& x = *impl_;
  if (x.responded) co_return;
  x.responded = true;
  const bool keep = x.keep_alive && !x.body_pending && !x.broken;
  http::response<http::string_body> res;
  try {
    res.version(11);
    res.result(status);
    for (const auto& h : headers) res.insert(h.name, h.value);
    res.body() = std::move(body);
  } catch (const std::exception&) {
    // A header Beast cannot hold: the answer becomes a bare 500.
    res = {};
    res.version(11);
    res.result(500);
  }
  res.keep_alive(keep);
  res.prepare_payload();
  auto* socket = &x.socket;
  detail::Watchdog watchdog(x.socket.get_executor(), Clock::now() + x.shared.limits.body_time, [socket] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  auto op = http::async_write(x.socket, res, use_tuple);
  auto [ec, n] = co_await std::move(op);
  (void)n;
  if (ec || !keep) x.broken = true;
}

asio::awaitable<void> HttpExchange::refuse(unsigned status) {
  impl_->abrupt = true;
  impl_->keep_alive = false;
  co_await respond(status, {}, {});
}

void HttpExchange::vouch() {
  std::lock_guard lock(impl_->shared.mutex);
  impl_->slot.vouched = true;
}

namespace {

// Sends FIN, then reads and drops what the peer still sends, within bounds.
asio::awaitable<void> drain_and_close(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  auto* s = &socket;
  detail::Watchdog watchdog(socket.get_executor(), Clock::now() + kDrainTime, [s] {
    boost::system::error_code ignore;
    s->close(ignore);
  });
  std::array<char, 16384> scratch{};
  std::size_t total = 0;
  while (total < kDrainBytes) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), use_tuple);
    if (ec) break;
    total += n;
  }
  socket.close(ignored);
}

void close_now(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

void set_waiting(ListenerShared& shared, Slot& slot, bool waiting) {
  std::lock_guard lock(shared.mutex);
  slot.waiting = waiting;
  if (waiting) slot.since = Clock::now();
}

// Waits for the next request head within the listener's times; false when the connection ends.
asio::awaitable<bool> read_head(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                                http::request_parser<http::empty_body>& parser, ListenerShared& shared, Held& held,
                                bool first) {
  auto* s = &socket;
  auto close = [s] {
    boost::system::error_code ignored;
    s->close(ignored);
  };
  if (!first && buffer.size() == 0) {
    detail::Watchdog idle(socket.get_executor(), Clock::now() + shared.limits.idle_time, close);
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, use_tuple);
    if (ec) co_return false;
  }
  detail::Watchdog watchdog(socket.get_executor(), Clock::now() + shared.limits.head_time, close);
  auto may_read = [&] { return held.hold(next_capacity(buffer)); };
  auto op = detail::read_parsed(socket, buffer, parser, [](const auto& p) { return p.is_header_done(); }, may_read);
  auto ec = co_await std::move(op);
  co_return !ec;
}

std::size_t host_fields(const http::request_parser<http::empty_body>& parser) {
  const auto& fields = parser.get();
  auto range = fields.equal_range(http::field::host);
  return static_cast<std::size_t>(std::distance(range.first, range.second));
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<ListenerShared> shared,
                                       std::shared_ptr<Slot> slot) {
  // The slot lets go of the socket before it closes, and leaves the listener's list.
  struct Leave {
    ListenerShared& shared;
    Slot& slot;
    ~Leave() {
      slot.socket = nullptr;
      bool last = false;
      {
        std::lock_guard lock(shared.mutex);
        if (slot.listed) {
          shared.slots.erase(slot.at);
          slot.listed = false;
        }
        last = shared.slots.empty() && std::exchange(shared.crowded, false);
      }
      // The memory a crowd of connections took goes back to the system once they are all gone,
      // instead of staying with the allocator in pieces.
      if (last) ::malloc_trim(0);
    }
  } leave{*shared, *slot};
  slot->socket = &socket;
  {
    std::lock_guard lock(shared->mutex);
    if (!slot->listed) co_return;  // given way before it started
  }
  boost::beast::flat_buffer buffer(kHeaderLimit);
  Held held(*shared);
  for (bool first = true;; first = false) {
    held.hold(buffer.capacity());
    set_waiting(*shared, *slot, true);
    http::request_parser<http::empty_body> header_parser;
    header_parser.header_limit(kHeaderLimit);
    header_parser.body_limit(boost::none);
    header_parser.eager(false);
    auto op = read_head(socket, buffer, header_parser, *shared, held, first);
    const bool got = co_await std::move(op);
    if (!got) {
      close_now(socket);
      co_return;
    }
    set_waiting(*shared, *slot, false);
    const auto& req = header_parser.get();
    HttpExchange::Impl impl{socket,
                            buffer,
                            header_parser,
                            *shared,
                            *slot,
                            held,
                            {},
                            req.keep_alive(),
                            !header_parser.is_done(),
                            false,
                            false,
                            false,
                            false};
    impl.head.method = std::string(req.method_string());
    impl.head.target = std::string(req.target());
    impl.head.path = impl.head.target.substr(0, impl.head.target.find('?'));
    for (const auto& field : req) impl.head.headers.add(std::string(field.name_string()), std::string(field.value()));
    HttpExchange exchange(impl);
    if (host_fields(header_parser) > 1) {
      // Two Host fields leave the request's authority in doubt.
      impl.keep_alive = false;
      co_await exchange.respond(400, {}, {});
    } else {
      try {
        co_await shared->handler(exchange);
      } catch (const std::exception&) {
        // Answered 500 below when nothing was sent yet.
      }
    }
    if (!impl.responded && !impl.broken) {
      impl.keep_alive = false;
      co_await exchange.respond(500, {}, {});
    }
    if (impl.abrupt) {
      close_now(socket);
      co_return;
    }
    if (impl.body_pending || impl.drain) {
      co_await drain_and_close(socket);
      co_return;
    }
    if (impl.broken) {
      close_now(socket);
      co_return;
    }
  }
}

// Closes `slot`'s connection on its own executor.
void give_way(const std::shared_ptr<Slot>& slot) {
  asio::post(slot->executor, [slot] {
    if (slot->socket) close_now(*slot->socket);
  });
}

// Accept errors after which the acceptor still works; those of the second kind pass with time.
bool passing(const boost::system::error_code& ec) {
  return ec != asio::error::operation_aborted && ec != asio::error::bad_descriptor &&
         ec != asio::error::invalid_argument && ec != asio::error::not_socket;
}
bool shortage(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == boost::system::error_code(ENFILE, boost::system::system_category()) ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

}  // namespace

struct HttpListener::Impl {
  tcp::acceptor acceptor;
  std::shared_ptr<ListenerShared> shared;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

Result<HttpListener> HttpListener::bind(asio::any_io_executor executor, std::string_view address, std::uint16_t port,
                                        ListenerLimits limits) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return fail(ec.message());
  tcp::endpoint endpoint(ip, port);
  auto shared = std::make_shared<ListenerShared>();
  shared->limits = limits;
  auto impl = std::make_unique<Impl>(Impl{tcp::acceptor(executor), std::move(shared)});
  auto& acceptor = impl->acceptor;
  auto failed = [&](boost::system::error_code code) { return std::unexpected(Error::from_code(code)); };
  if (acceptor.open(endpoint.protocol(), ec); ec) return failed(ec);
  if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed(ec);
  if (acceptor.bind(endpoint, ec); ec) return failed(ec);
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed(ec);
  return HttpListener(std::move(impl));
}

std::uint16_t HttpListener::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t HttpListener::connections() const {
  std::lock_guard lock(impl_->shared->mutex);
  return impl_->shared->slots.size();
}

std::size_t HttpListener::buffered() const { return impl_->shared->buffered.load(); }

asio::awaitable<Error> HttpListener::serve(ExchangeHandler handler) {
  auto shared = impl_->shared;
  shared->handler = std::move(handler);
  auto& acceptor = impl_->acceptor;
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    // Each connection runs on a strand of its own, where it can also be closed from here.
    auto strand = asio::make_strand(acceptor.get_executor());
    auto op = acceptor.async_accept(asio::any_io_executor(strand), use_tuple);
    auto [ec, socket] = co_await std::move(op);
    if (ec) {
      if (!passing(ec)) co_return Error::from_code(ec);
      if (shortage(ec)) {
        base::log::warn(kLogTarget, "accepting a connection failed; retrying shortly", {{"error", ec.message()}});
        pause.expires_after(shared->limits.accept_pause);
        auto [waited] = co_await pause.async_wait(use_tuple);
        (void)waited;
      }
      continue;
    }
    auto slot = std::make_shared<Slot>();
    slot->executor = strand;
    std::shared_ptr<Slot> oldest;
    bool admitted = true;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->slots.size() >= shared->limits.max_connections) {
        // A connection that never carried a vouched-for request goes before one that did.
        auto before = [](const Slot& a, const Slot& b) {
          return a.vouched != b.vouched ? !a.vouched : a.since < b.since;
        };
        for (const auto& s : shared->slots)
          if (s->waiting && (!oldest || before(*s, *oldest))) oldest = s;
        if (oldest) {
          shared->slots.erase(oldest->at);
          oldest->listed = false;
        } else {
          admitted = false;
        }
      }
      if (admitted) slot->at = shared->slots.insert(shared->slots.end(), slot);
      if (shared->slots.size() >= kCrowdConnections || shared->buffered.load() >= kCrowdBytes) shared->crowded = true;
    }
    if (oldest) give_way(oldest);
    if (!admitted) {
      close_now(socket);
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(strand, serve_connection(std::move(socket), shared, std::move(slot)), asio::detached);
  }
}

}  // namespace base::net
