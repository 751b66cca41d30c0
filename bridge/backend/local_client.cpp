// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/local_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/async/select.hpp"
#include "base/json/json.hpp"
#include "base/log/log.hpp"
#include "bridge/backend/host_error.hpp"
#include "bridge/backend/local_request.hpp"

namespace bridge::backend {

namespace {

namespace asio = boost::asio;
using base::json::Array;
using base::json::Object;
using base::json::Value;

// Queued plus running requests are kept below this; at the limit the hub's own channel holds the
// rest and its senders wait.
constexpr std::size_t kLocalRequestLimit = 256;

constexpr std::string_view kDisconnected = "Local caller disconnected before response";
constexpr std::string_view kOverCapacity = "Host pending-request capacity exceeded";

struct Finished {
  std::uint64_t serial = 0;
  std::uint64_t connection = 0;
  pool::Discovery discovery;
  base::Result<void> result;
};

// The abort handle of one task. The signal must outlive the task's own completion (the spawned
// coroutine refers to it until then), and is emitted only while the task has not completed.
struct Abort {
  asio::cancellation_signal signal;
  bool completed = false;

  void operator()() {
    if (!completed) signal.emit(asio::cancellation_type::terminal);
  }
};

struct Running {
  std::uint64_t serial = 0;
  std::optional<Value> request_id;
  std::shared_ptr<Abort> abort;
};

bool is_request(const Value& frame) { return frame.is_object() && frame.find("method") && frame.find("id"); }

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

base::Result<void> deliver(local::LocalRouting& routing, const Value& frame) {
  auto delivered = routing.child_frame(base::json::write_compact(frame));
  if (!delivered) return std::unexpected(delivered.error());
  return {};
}

// The host's answer to a frame it will not run: one error for a request, one per request of a
// batch. False when the frame holds no request (nothing is answered).
base::Result<bool> refuse(local::LocalRouting& routing, const Value& frame, std::string_view message) {
  if (const Array* batch = frame.if_array()) {
    Array answers;
    for (const Value& entry : *batch) {
      if (is_request(entry)) answers.push_back(host_error(entry, message));
    }
    if (answers.empty()) return false;
    auto delivered = deliver(routing, Value(std::move(answers)));
    if (!delivered) return std::unexpected(delivered.error());
    return true;
  }
  if (!is_request(frame)) return false;
  auto delivered = deliver(routing, host_error(frame, message));
  if (!delivered) return std::unexpected(delivered.error());
  return true;
}

// One caller frame as a task of the loop. Its outcome comes back on `done`; an aborted task sends
// nothing that the loop would act on.
asio::awaitable<void> run_request(local::LocalRequest request, std::shared_ptr<local::LocalRouting> routing,
                                  std::shared_ptr<pool::Workers> pool, pool::Discovery discovery, bool trusted,
                                  std::uint64_t serial, base::async::mpsc::Sender<Finished> done) {
  const std::uint64_t connection = request.connection;
  auto result = co_await handle_local_request(std::move(request), routing, pool, discovery, trusted);
  (void)done.try_send(Finished{serial, connection, std::move(discovery), std::move(result)});
}

class Loop {
 public:
  Loop(local::LocalHost host, std::shared_ptr<pool::Workers> pool, bool trusted, asio::any_io_executor executor)
      : host_(std::move(host)), pool_(std::move(pool)), trusted_(trusted), executor_(std::move(executor)) {
    auto [tx, rx] = base::async::mpsc::unbounded_channel<Finished>();
    done_tx_.emplace(std::move(tx));
    done_rx_.emplace(std::move(rx));
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Tear-down: every running task is aborted; queued requests and discovery states go unanswered.
  ~Loop() {
    for (auto& [connection, running] : in_flight_) (*running.abort)();
    host_.requests.close();
    host_.departed.close();
  }

  static asio::awaitable<base::Result<void>> run(std::shared_ptr<Loop> loop);

 private:
  std::size_t held() const { return pending_.size() + in_flight_.size(); }
  void start_ready();
  void start(local::LocalRequest request);
  base::Result<void> release(std::uint64_t connection);
  // Some event handled without waiting: true when one was there. Preference: releases, finished
  // tasks, new requests.
  std::optional<base::Result<bool>> poll();
  base::Result<bool> on_departed(std::optional<std::uint64_t> connection);
  base::Result<bool> on_finished(Finished finished);
  bool on_request(std::optional<local::LocalRequest> request);

  local::LocalHost host_;
  std::shared_ptr<pool::Workers> pool_;
  bool trusted_;
  asio::any_io_executor executor_;
  std::optional<base::async::mpsc::Sender<Finished>> done_tx_;
  std::optional<base::async::mpsc::Receiver<Finished>> done_rx_;
  bool departed_open_ = true;
  std::uint64_t next_serial_ = 1;
  std::deque<local::LocalRequest> pending_;
  std::unordered_map<std::uint64_t, Running> in_flight_;
  std::unordered_map<std::uint64_t, pool::Discovery> discoveries_;
};

void Loop::start_ready() {
  std::deque<local::LocalRequest> waiting;
  while (!pending_.empty()) {
    local::LocalRequest request = std::move(pending_.front());
    pending_.pop_front();
    if (in_flight_.contains(request.connection)) {
      waiting.push_back(std::move(request));
    } else {
      start(std::move(request));
    }
  }
  pending_ = std::move(waiting);
}

void Loop::start(local::LocalRequest request) {
  const std::uint64_t connection = request.connection;
  Running running;
  running.serial = next_serial_++;
  if (request.frame.is_object() && request.frame.find("method")) {
    if (const Value* id = request.frame.find("id")) running.request_id = *id;
  }
  running.abort = std::make_shared<Abort>();
  pool::Discovery discovery = local_discovery();
  if (auto it = discoveries_.find(connection); it != discoveries_.end()) {
    discovery = std::move(it->second);
    discoveries_.erase(it);
  }
  // A task that dies of an exception would leave its connection stuck forever: it ends the loop.
  auto completion = [done = *done_tx_, serial = running.serial, connection,
                     abort = running.abort](std::exception_ptr e) mutable {
    abort->completed = true;
    if (!e || is_cancellation(e)) return;
    (void)done.try_send(
        Finished{serial, connection, local_discovery(), base::fail("local request task failed: " + describe(e))});
  };
  asio::co_spawn(
      executor_,
      run_request(std::move(request), host_.routing, pool_, std::move(discovery), trusted_, running.serial, *done_tx_),
      asio::bind_cancellation_slot(running.abort->signal.slot(),
                                   asio::bind_executor(executor_, std::move(completion))));
  in_flight_.insert_or_assign(connection, std::move(running));
}

base::Result<void> Loop::release(std::uint64_t connection) {
  pool_->release_local_setup(connection);
  // What already waits in the hub's channel joins the queue, past the limit if need be; the
  // excess is refused below.
  for (std::size_t waiting = host_.requests.size(); waiting > 0; --waiting) {
    auto request = host_.requests.try_recv();
    if (!request) break;
    pending_.push_back(std::move(*request));
  }
  std::deque<local::LocalRequest> queued = std::move(pending_);
  pending_.clear();
  local::LocalRouting& routing = *host_.routing;
  for (local::LocalRequest& request : queued) {
    if (request.connection == connection) {
      auto refused = refuse(routing, request.frame, kDisconnected);
      if (!refused) return std::unexpected(refused.error());
      continue;
    }
    if (held() < kLocalRequestLimit) {
      pending_.push_back(std::move(request));
      continue;
    }
    auto refused = refuse(routing, request.frame, kOverCapacity);
    if (!refused) return std::unexpected(refused.error());
    if (!*refused) {
      base::log::warn(kLocalClientTarget, "local notification exceeded pending-request capacity",
                      {{"connection", request.connection}});
    }
  }
  discoveries_.erase(connection);
  if (auto it = in_flight_.find(connection); it != in_flight_.end()) {
    Running running = std::move(it->second);
    in_flight_.erase(it);
    (*running.abort)();
    if (running.request_id) {
      auto delivered = deliver(routing, host_error(Object{{"id", *running.request_id}}, kDisconnected));
      if (!delivered) return delivered;
    }
  }
  return {};
}

base::Result<bool> Loop::on_departed(std::optional<std::uint64_t> connection) {
  if (!connection) {
    departed_open_ = false;
    return true;
  }
  auto released = release(*connection);
  if (!released) return std::unexpected(released.error());
  return true;
}

base::Result<bool> Loop::on_finished(Finished finished) {
  auto it = in_flight_.find(finished.connection);
  // An aborted task: its connection was released (and may already run a newer task).
  if (it == in_flight_.end() || it->second.serial != finished.serial) return true;
  in_flight_.erase(it);
  discoveries_.insert_or_assign(finished.connection, std::move(finished.discovery));
  if (!finished.result) return std::unexpected(finished.result.error());
  return true;
}

bool Loop::on_request(std::optional<local::LocalRequest> request) {
  if (!request) return false;
  pending_.push_back(std::move(*request));
  return true;
}

std::optional<base::Result<bool>> Loop::poll() {
  if (departed_open_) {
    auto connection = host_.departed.try_recv();
    if (connection) return on_departed(*connection);
    if (connection.error() == base::async::mpsc::TryRecvError::Disconnected) return on_departed(std::nullopt);
  }
  if (auto finished = done_rx_->try_recv()) return on_finished(std::move(*finished));
  if (held() < kLocalRequestLimit) {
    auto request = host_.requests.try_recv();
    if (request) return on_request(std::move(*request));
    if (request.error() == base::async::mpsc::TryRecvError::Disconnected) return on_request(std::nullopt);
  }
  return std::nullopt;
}

asio::awaitable<base::Result<void>> Loop::run(std::shared_ptr<Loop> loop) {
  base::async::Rotation fair;  // the branches take turns
  for (;;) {
    loop->start_ready();
    std::optional<base::Result<bool>> event = loop->poll();
    if (!event) {
      auto branch =
          co_await base::async::select(fair, base::async::when(loop->departed_open_, loop->host_.departed), *loop->done_rx_,
                                       base::async::when(loop->held() < kLocalRequestLimit, loop->host_.requests));
      if (branch.index() == 0) {
        event = loop->on_departed(std::get<0>(std::move(branch)));
      } else if (branch.index() == 1) {
        auto finished = std::get<1>(std::move(branch));
        // The loop keeps a sender of its own, so this channel never closes while it runs.
        event = finished ? loop->on_finished(std::move(*finished)) : base::Result<bool>(true);
      } else {
        event = loop->on_request(std::get<2>(std::move(branch)));
      }
    }
    if (!*event) co_return std::unexpected(event->error());
    // The hub's request channel closed: the orderly end.
    if (!**event) co_return base::Result<void>{};
  }
}

}  // namespace

asio::awaitable<base::Result<void>> serve_local(local::LocalHost host, std::shared_ptr<pool::Workers> pool,
                                                bool trusted) {
  // The loop and its request tasks share one strand: no two of them run at the same instant, and
  // aborting a task is always done from where the task itself runs.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(executor);
  auto loop = std::make_shared<Loop>(std::move(host), std::move(pool), trusted, strand);
  co_return co_await asio::co_spawn(strand, Loop::run(std::move(loop)), asio::use_awaitable);
}

}  // namespace bridge::backend
