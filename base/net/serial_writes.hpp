#pragma once
// The stream under a WebSocket: every write through it goes out whole and in turn. The WebSocket
// stream writes its own control frames (a pong, the answer to a close) from inside a read; a batch
// of messages framed outside it (WsClient::send_texts) queues behind those and they behind it, so
// no two writes ever interleave their bytes on the wire.

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

namespace base::net::detail {

template <class Next>
class SerialWrites {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit SerialWrites(Args&&... args) : next_(std::forward<Args>(args)...) {}
  // Moved only before its first write.
  SerialWrites(SerialWrites&&) = default;
  SerialWrites& operator=(SerialWrites&&) = default;
  // Writes still queued then end with operation_aborted without touching the stream.
  ~SerialWrites() {
    if (state_) state_->gone = true;
  }

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // No write is queued or in flight.
  bool idle() const noexcept { return state_->queue.empty(); }

  template <class Buffers, class Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

  // Writes all of `buffers` once every write queued before it is out: one call is one entry of
  // the queue, so a caller that needs several buffers kept together passes them in one call. A
  // write cancelled while it waits its turn leaves the queue and ends with operation_aborted; one
  // in flight is cancelled on the stream below.
  template <class Buffers, class Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return boost::asio::async_initiate<Handler, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& buffers) {
          auto state = state_;
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto entry = std::make_shared<Entry>();
          auto ex = boost::asio::get_associated_executor(handler, next_.get_executor());
          entry->run = [this, state, buffers, slot, ex, handler = std::move(handler)](bool abort) mutable {
            if (abort || state->gone) {
              boost::asio::post(ex, [handler = std::move(handler)]() mutable {
                std::move(handler)(boost::asio::error::operation_aborted, 0);
              });
              return;
            }
            if (slot.is_connected()) slot.clear();
            boost::asio::async_write(
                next_, buffers,
                boost::asio::bind_cancellation_slot(
                    slot, boost::asio::bind_executor(ex, [state, handler = std::move(handler)](
                                                             boost::system::error_code ec, std::size_t n) mutable {
                      finished(*state);
                      std::move(handler)(ec, n);
                    })));
          };
          state->queue.push_back(entry);
          if (state->queue.size() == 1) {
            entry->run(false);
            return;
          }
          if (slot.is_connected()) {
            slot.assign([weak = std::weak_ptr<State>(state), entry](boost::asio::cancellation_type) {
              auto state = weak.lock();
              if (!state || state->queue.empty() || state->queue.front() == entry) return;
              auto it = std::find(state->queue.begin(), state->queue.end(), entry);
              if (it == state->queue.end()) return;
              state->queue.erase(it);
              entry->run(true);
            });
          }
        },
        handler, buffers);
  }

 private:
  struct Entry {
    std::move_only_function<void(bool abort)> run;
  };
  struct State {
    // The front entry is the write in flight; it starts the next one when it ends.
    std::deque<std::shared_ptr<Entry>> queue;
    bool gone = false;  // the stream was destroyed
  };

  static void finished(State& state) {
    state.queue.pop_front();
    if (state.gone) {
      auto left = std::move(state.queue);
      state.queue.clear();
      for (auto& entry : left) entry->run(true);
      return;
    }
    if (!state.queue.empty()) state.queue.front()->run(false);
  }

  Next next_;
  // Shared with the writes in flight, which may end after the stream moved.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <class Next>
void teardown(boost::beast::role_type role, SerialWrites<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::teardown;  // TLS streams
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, SerialWrites<Next>& stream, Handler&& handler) {
  using boost::beast::async_teardown;  // TLS streams
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace base::net::detail
