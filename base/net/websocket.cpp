#include "base/net/websocket.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <deque>
#include <functional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/net/ws_impl.hpp"

namespace base::net {

using detail::use_tuple;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;

namespace {
bool is_final(const WsEvent& e) { return e.kind == WsEvent::Kind::Close || e.kind == WsEvent::Kind::Dropped; }
}  // namespace

namespace {

// Masking keys for frames framed here: a ChaCha20 key stream seeded once from the system's
// generator, unpredictable to anyone on the path without a call into the kernel per batch.
class MaskKeys {
 public:
  MaskKeys() = default;
  MaskKeys(const MaskKeys&) = delete;
  MaskKeys& operator=(const MaskKeys&) = delete;
  ~MaskKeys() {
    OPENSSL_cleanse(block_, sizeof block_);
    EVP_CIPHER_CTX_free(ctx_);
  }

  // The stream is drawn a block at a time: a batch takes its keys from what is left of the block.
  bool fill(unsigned char* out, std::size_t n) {
    while (n > 0) {
      if (used_ == sizeof block_ && !refill()) return false;
      const std::size_t take = std::min(n, sizeof block_ - used_);
      std::copy(block_ + used_, block_ + used_ + take, out);
      OPENSSL_cleanse(block_ + used_, take);
      used_ += take;
      out += take;
      n -= take;
    }
    return true;
  }

 private:
  bool seed() {
    unsigned char material[48];  // key, then counter and nonce
    bool ok = RAND_bytes(material, sizeof material) == 1;
    if (ok) {
      ctx_ = EVP_CIPHER_CTX_new();
      ok = ctx_ && EVP_EncryptInit_ex(ctx_, EVP_chacha20(), nullptr, material, material + 32) == 1;
    }
    OPENSSL_cleanse(material, sizeof material);
    if (!ok) {
      EVP_CIPHER_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    return ok;
  }

  bool refill() {
    if (!ctx_ && !seed()) return false;
    std::fill(block_, block_ + sizeof block_, 0);
    int length = 0;
    if (EVP_EncryptUpdate(ctx_, block_, &length, block_, static_cast<int>(sizeof block_)) != 1) return false;
    used_ = 0;
    return true;
  }

  EVP_CIPHER_CTX* ctx_ = nullptr;
  unsigned char block_[512] = {};
  std::size_t used_ = sizeof block_;  // bytes of block_ already handed out
};

}  // namespace

struct WsClient::Impl {
  Impl(std::shared_ptr<asio::ssl::context> c, detail::WsVariant w, asio::any_io_executor ex, std::size_t cap)
      : ctx(std::move(c)), ws(std::move(w)), capacity(cap == 0 ? 1 : cap), executor(ex), space(ex) {
    space.expires_at(asio::steady_timer::time_point::max());
  }

  std::shared_ptr<asio::ssl::context> ctx;
  detail::WsVariant ws;
  std::size_t capacity;
  std::deque<WsEvent> queue;
  std::optional<WsEvent> final_event;  // handed out once it was taken from the queue
  bool stopping = false;
  bool closed = false;        // the reader has ended
  bool close_sent = false;    // our close frame went out: the close handshake reports the end
  bool final_pushed = false;  // Close or Dropped is queued
  // The peer's close frame, once parsed. It decides the end even when the read or close that saw
  // it fails afterwards (e.g. our write in flight hit the socket the peer already closed).
  std::optional<WsEvent> peer_close;
  asio::any_io_executor executor;
  // The consumer parked in next(): resumes it with the wait's outcome, at once when allowed and
  // on its own executor's thread, otherwise through a post.
  std::move_only_function<void(boost::system::error_code, bool)> parked;
  // A timer used as a wake-up signal for the reader: cancel() wakes it.
  asio::steady_timer space;
  // Enough for a reader and a consumer that keep pace; a deeper backlog allocates as before.
  detail::SpareBuffers spares{4};
  MaskKeys mask_keys;

  // The final event for an operation that ended the connection with `ec`.
  WsEvent end_event(boost::system::error_code ec) {
    if (peer_close) return *peer_close;
    // A close operation of ours reads the peer's close frame itself without reporting it, and may
    // still fail afterwards (the peer reset the connection during teardown). A recorded code shows
    // the frame arrived; one without a code cannot be told apart from none.
    const auto& r = std::visit([](auto& s) -> const websocket::close_reason& { return s.reason(); }, ws);
    if (ec != websocket::error::closed && r.code != websocket::close_code::none) return detail::close_event(r);
    return detail::end_event(ws, ec);
  }

  // Queues an event. The reader passes `at_once` between two reads, where nothing of the stream
  // is in progress: a consumer parked on the same executor then runs right away instead of after
  // a pass of the scheduler. Everywhere else (inside a stream operation, from close()) it is
  // posted.
  void push(WsEvent ev, bool at_once = false) {
    if (final_pushed) return;
    if (is_final(ev)) final_pushed = true;
    queue.push_back(std::move(ev));
    wake({}, at_once);
  }

  void wake(boost::system::error_code ec, bool at_once) {
    if (!parked) return;
    auto resume = std::move(parked);
    parked = nullptr;
    resume(ec, at_once);
  }

  template <class Handler>
  void park(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::prefer(asio::get_associated_executor(handler, executor), asio::execution::outstanding_work.tracked);
    parked = [handler = std::move(handler), slot, work](boost::system::error_code ec, bool at_once) mutable {
      auto run = [handler = std::move(handler), slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)(ec);
      };
      asio::any_io_executor ex = work;
      if (at_once) {
        asio::dispatch(ex, std::move(run));
      } else {
        asio::post(ex, std::move(run));
      }
    };
    // A cancellation arrives from whoever cancels; the consumer resumes on its own executor.
    if (slot.is_connected()) slot.assign([this](asio::cancellation_type) { wake(asio::error::operation_aborted, false); });
  }

  std::optional<WsEvent> pop() {
    if (!queue.empty()) {
      WsEvent ev = std::move(queue.front());
      queue.pop_front();
      space.cancel();
      if (is_final(ev)) final_event = ev;
      return ev;
    }
    if (final_event) return final_event;
    return std::nullopt;
  }
};

namespace {

asio::awaitable<void> read_loop(std::shared_ptr<WsClient::Impl> impl) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    while (impl->queue.size() >= impl->capacity && !impl->stopping) {
      co_await impl->space.async_wait(use_tuple);
    }
    if (impl->stopping) break;
    buffer.clear();
    auto op = std::visit([&](auto& s) { return s.async_read(buffer, use_tuple); }, impl->ws);
    auto [ec, n] = co_await std::move(op);
    (void)n;
    if (ec) {
      // After our close frame the close operation owns the end (it reads the peer's answer).
      if (!impl->stopping && (!impl->close_sent || impl->peer_close || ec == websocket::error::closed))
        impl->push(impl->end_event(ec));
      break;
    }
    bool text = std::visit([](auto& s) { return s.got_text(); }, impl->ws);
    impl->push(WsEvent{.kind = text ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                       .data = impl->spares.take(buffer),
                       .close_code = 0},
               true);
  }
  impl->closed = true;
}

// Appends one final, masked text frame holding `text`, as a client puts it on the wire.
void append_text_frame(std::string& out, std::string_view text, const unsigned char* key) {
  const std::size_t n = text.size();
  out.push_back(static_cast<char>(0x81));  // FIN, text
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    for (int shift = 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((static_cast<std::uint64_t>(n) >> shift) & 0xff));
  }
  out.append(reinterpret_cast<const char*>(key), 4);
  const std::size_t start = out.size();
  out.resize(start + n);
  char* payload = out.data() + start;
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(text[i] ^ static_cast<char>(key[i & 3]));
}

NetError send_error(boost::system::error_code ec) {
  NetError e = detail::io_error("WebSocket send", ec);
  if (ec == websocket::error::closed || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    e.kind = NetErrorKind::Closed;
  return e;
}

}  // namespace

WsClient::WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::WsClient(WsClient&&) noexcept = default;
WsClient& WsClient::operator=(WsClient&& other) noexcept {
  if (this != &other) {
    this->~WsClient();
    new (this) WsClient(std::move(other));
  }
  return *this;
}

WsClient::~WsClient() {
  if (!impl_) return;
  impl_->stopping = true;
  impl_->space.cancel();
  detail::drop(impl_->ws);
}

asio::awaitable<std::expected<WsClient, NetError>> WsClient::dial(std::string url, WsOptions options) {
  auto deadline = std::chrono::steady_clock::now() + options.connect.timeout;
  auto parsed = detail::parse_url(url);
  if (!parsed) co_return std::unexpected(parsed.error());
  if (parsed->scheme != "ws" && parsed->scheme != "wss")
    co_return std::unexpected(detail::invalid_input("unsupported WebSocket URL scheme " + parsed->scheme));
  if (auto checked = detail::check_headers(options.headers); !checked) co_return std::unexpected(checked.error());
  if (!valid_header_value(options.user_agent)) co_return std::unexpected(detail::invalid_input("invalid User-Agent"));

  Target target{.host = parsed->host, .port = parsed->port, .tls = parsed->tls, .unix_path = std::nullopt};
  auto conn = co_await detail::connect_until(target, options.connect, deadline);
  if (!conn) co_return std::unexpected(conn.error());
  auto ex = co_await asio::this_coro::executor;

  auto& ci = conn->impl();
  detail::WsVariant ws = std::holds_alternative<detail::Socket>(ci.stream)
                             ? detail::WsVariant(std::in_place_type<detail::WsPlain>, std::move(std::get<detail::Socket>(ci.stream)))
                             : detail::WsVariant(std::in_place_type<detail::WsTls>, std::move(std::get<detail::TlsStream>(ci.stream)));
  auto impl = std::make_shared<Impl>(ci.ctx, std::move(ws), ex, options.queue_capacity);

  std::visit(
      [&](auto& s) {
        s.read_message_max(options.max_message_size);
        s.auto_fragment(false);
        s.write_buffer_bytes(std::max<std::size_t>(options.write_buffer_bytes, 8));
        s.set_option(websocket::stream_base::decorator(
            [headers = options.headers, ua = options.user_agent](websocket::request_type& req) {
              req.set(http::field::user_agent, ua);
              for (const auto& h : headers) req.set(h.name, h.value);
            }));
      },
      impl->ws);

  websocket::response_type response;
  {
    auto* sock = &detail::lowest(impl->ws);
    detail::Watchdog watchdog(ex, deadline, [sock] {
      boost::system::error_code ignored;
      sock->close(ignored);
    });
    std::string host = parsed->host_header();
    auto op = std::visit([&](auto& s) { return s.async_handshake(response, host, parsed->target, use_tuple); }, impl->ws);
    auto [ec] = co_await std::move(op);
    if (watchdog.expired()) {
      NetError e;
      e.kind = NetErrorKind::Timeout;
      e.message = fmt::format("WebSocket handshake with {} timed out after {}", parsed->host_header(),
                              detail::format_duration(options.connect.timeout));
      co_return std::unexpected(std::move(e));
    }
    if (ec == websocket::error::upgrade_declined) {
      NetError e;
      e.kind = NetErrorKind::HttpStatus;
      e.status = response.result_int();
      e.message = fmt::format("WebSocket upgrade refused with HTTP {}", e.status);
      e.body_prefix = response.body().substr(0, kBodyPrefixLimit);
      co_return std::unexpected(std::move(e));
    }
    if (ec) {
      NetError e = detail::io_error("WebSocket handshake", ec);
      if (ec.category() == http::make_error_code(http::error::end_of_stream).category() ||
          ec.category() == websocket::make_error_code(websocket::error::closed).category())
        e.kind = NetErrorKind::Protocol;
      co_return std::unexpected(std::move(e));
    }
  }

  Impl* raw = impl.get();
  detail::on_control(
      impl->ws, [raw](WsEvent ev) { raw->push(std::move(ev)); }, [raw](WsEvent ev) { raw->peer_close = std::move(ev); });
  asio::co_spawn(ex, read_loop(impl), asio::detached);
  co_return WsClient(std::move(impl));
}

asio::awaitable<std::expected<void, NetError>> WsClient::send_text(std::string_view text) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Text, text);
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> WsClient::send_binary(std::string_view data) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Binary, data);
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> WsClient::send_texts(std::span<const std::string> texts) {
  std::shared_ptr<Impl> impl = impl_;
  const bool open = std::visit([](auto& s) { return s.is_open(); }, impl->ws);
  if (texts.empty()) co_return std::expected<void, NetError>();
  if (!open || impl->close_sent) {
    // The stream's own path reports a stream that is closing or closed as it always does.
    for (const std::string& text : texts) {
      auto sent = co_await send_text(text);
      if (!sent) co_return sent;
    }
    co_return std::expected<void, NetError>();
  }
  // Masking keys must be unpredictable to anyone on the path.
  std::vector<unsigned char> keys(4 * texts.size());
  if (!impl->mask_keys.fill(keys.data(), keys.size())) {
    NetError e;
    e.kind = NetErrorKind::Io;
    e.message = "WebSocket send: no random masking key";
    co_return std::unexpected(std::move(e));
  }
  std::size_t total = 0;
  for (const std::string& text : texts) total += text.size() + 14;
  std::string frames;
  frames.reserve(total);
  for (std::size_t i = 0; i < texts.size(); ++i) append_text_frame(frames, texts[i], keys.data() + 4 * i);

  std::size_t written = 0;
  if (auto* plain = std::get_if<detail::WsPlain>(&impl->ws); plain && plain->next_layer().idle()) {
    // Nothing else is being written: try at once, and wait for room only for what is left.
    auto& socket = plain->next_layer().next_layer();
    boost::system::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (!ec) written = socket.write_some(asio::buffer(frames), ec);
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return std::unexpected(send_error(ec));
    if (written == frames.size()) co_return std::expected<void, NetError>();
  }
  auto rest = asio::buffer(frames.data() + written, frames.size() - written);
  // One entry in the stream's write queue for all of it (a composed write would queue it piece by
  // piece, letting a pong in between).
  auto op = std::visit([&](auto& s) { return s.next_layer().async_write_some(rest, use_tuple); }, impl->ws);
  auto [ec, n] = co_await std::move(op);
  if (ec) {
    // A batch cut short leaves part of a frame on the wire: the connection can carry no more.
    if (written + n > 0) detail::drop(impl->ws);
    co_return std::unexpected(send_error(ec));
  }
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> WsClient::ping(std::string_view payload) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Ping, payload);
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> WsClient::pong(std::string_view payload) {
  auto ec = co_await detail::ws_send(impl_->ws, detail::SendKind::Pong, payload);
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

asio::awaitable<std::expected<void, NetError>> WsClient::close(std::uint16_t code, std::string_view reason) {
  std::shared_ptr<Impl> impl = impl_;
  impl->close_sent = true;
  auto ec = co_await detail::ws_close(impl->ws, code, reason);
  // The peer's answering close frame (or the failure) is the final event.
  impl->push(impl->end_event(ec ? ec : boost::system::error_code(websocket::error::closed)));
  if (ec) co_return std::unexpected(send_error(ec));
  co_return std::expected<void, NetError>();
}

std::optional<WsEvent> WsClient::try_next() { return impl_->pop(); }

void WsClient::recycle(std::string buffer) { impl_->spares.keep(std::move(buffer)); }

asio::awaitable<WsEvent> WsClient::next() {
  // Keep the state alive even if the client is moved from while this waits.
  std::shared_ptr<Impl> impl = impl_;
  for (;;) {
    if (auto ev = impl->pop()) co_return std::move(*ev);
    auto wait = asio::async_initiate<decltype(use_tuple), void(boost::system::error_code)>(
        [](auto handler, Impl* impl) { impl->park(std::move(handler)); }, use_tuple, impl.get());
    auto [ec] = co_await std::move(wait);
    (void)ec;
    // A wake-up and a cancellation both end the wait; only a cancellation ends next(), and it
    // takes nothing from the queue.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
}

}  // namespace base::net
