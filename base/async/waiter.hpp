#pragma once
// The wake-up machinery under every primitive of base/async.
//
// A wait never carries an item: a coroutine parks on a Waiter, is woken when the primitive's state
// may have changed, and then takes what it needs synchronously under the primitive's lock, after
// checking that it has not been cancelled meanwhile. So a cancelled wait cannot swallow an item:
// whatever was not taken stays where it was.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base::async::detail {

namespace asio = boost::asio;

// One wake-up, delivered at most once, whether it comes before or after the coroutine parks.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  // Wakes the waiter with `ec`; false when it was already woken (or cancelled).
  bool fire(boost::system::error_code ec = {});
  bool fired() const;

  // Parks until fired; throws boost::system::system_error(operation_aborted) when the wait is
  // cancelled through its cancellation slot.
  asio::awaitable<void> wait();

 private:
  template <class Handler>
  void attach(Handler handler);
  // Registers with the execution context, so that a context shut down while this waiter is
  // parked destroys the parked coroutine (running its RAII guards) instead of leaking it.
  void track(asio::execution_context& context);
  friend class WaiterRegistry;
  // Drops the parked coroutine without resuming it; used at shutdown.
  void abandon();

  mutable std::mutex mutex_;
  bool fired_ = false;
  boost::system::error_code ec_;
  std::move_only_function<void(boost::system::error_code)> resume_;
  asio::execution_context* context_ = nullptr;
};

// The waiters parked on one condition of a primitive; guarded by the primitive's own mutex.
class WaitList {
 public:
  void add(std::shared_ptr<Waiter> waiter);
  // Fires every parked waiter (each re-checks the state after waking).
  void notify_all();
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Throws operation_aborted when the current coroutine has been asked to stop. Checked right
// before an item is taken, so that an item is never taken on behalf of a cancelled waiter.
asio::awaitable<void> throw_if_cancelled();

[[noreturn]] void throw_aborted();

template <class Handler>
void Waiter::attach(Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto work = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
  std::unique_lock lock(mutex_);
  // Resumption always goes through a post: a primitive fires waiters under its own lock, and the
  // cancellation slot is cleared on the coroutine's own executor, where it is safe to touch.
  auto resume = [handler = std::move(handler), slot, work](boost::system::error_code ec) mutable {
    asio::any_io_executor ex = work;
    asio::post(ex, [handler = std::move(handler), slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    });
  };
  if (fired_) {
    auto ec = ec_;
    lock.unlock();
    resume(ec);
    return;
  }
  resume_ = std::move(resume);
  track(asio::query(work, asio::execution::context));
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this()](asio::cancellation_type_t) {
      if (auto self = weak.lock()) self->fire(asio::error::operation_aborted);
    });
  }
}

}  // namespace base::async::detail
