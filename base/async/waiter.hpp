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
#include <boost/asio/dispatch.hpp>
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

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace base::async::detail {

namespace asio = boost::asio;

class WaiterRegistry;

// One wake-up, delivered at most once, whether it comes before or after the coroutine parks.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // Wakes the waiter with `ec`; false when it was already woken (or cancelled). The coroutine
  // resumes through a post, so the caller may hold any lock.
  bool fire(boost::system::error_code ec = {});
  // Wakes the waiter, resuming the parked coroutine before this returns when it may run here: on
  // its own executor's thread, that executor free, and fewer than kInlineDepth resumptions
  // already nested on this thread. Otherwise it is posted. Only for callers that hold no lock and
  // are at a point where other tasks may run (inside an awaited operation).
  bool fire_at_once();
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
  bool wake(boost::system::error_code ec, bool at_once);

  mutable std::mutex mutex_;
  bool fired_ = false;
  boost::system::error_code ec_;
  std::move_only_function<void(boost::system::error_code, bool at_once)> resume_;
  // The registry this waiter is parked in; its place in that registry's list, under the list's lock.
  WaiterRegistry* registry_ = nullptr;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool listed_ = false;
};

class WaitList;

// Waiters taken off wait lists under a primitive's lock and woken at once when this goes out of
// scope: declared before the lock guard, it fires them after the lock is released, so that a
// coroutine resumed right there can use the primitive again.
class Wakes {
 public:
  Wakes() = default;
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;
  ~Wakes();

 private:
  friend class WaitList;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// The waiters parked on one condition of a primitive; guarded by the primitive's own mutex.
class WaitList {
 public:
  void add(std::shared_ptr<Waiter> waiter);
  // Fires every parked waiter (each re-checks the state after waking); their resumptions are
  // posted.
  void notify_all();
  // Hands every parked waiter to `wakes`, which fires them at once when it goes.
  void notify_all(Wakes& wakes);
  bool empty() const { return waiters_.empty(); }

 private:
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Resumptions run inline on one thread may nest this deep; a deeper one is posted, so a chain of
// coroutines waking each other cannot grow the stack without bound.
inline constexpr int kInlineDepth = 8;

// Counts the inline resumptions nested on this thread: false when the bound is reached.
bool enter_inline();
void leave_inline();
// Rethrows `e` from the executor's run loop, where it would have surfaced had the resumption
// been posted.
void rethrow_later(const asio::any_io_executor& ex, std::exception_ptr e);

// Runs `fn` on `ex` now when it may run on this thread (see Waiter::fire_at_once), else posts it.
template <class Fn>
void dispatch_bounded(const asio::any_io_executor& ex, Fn fn) {
  if (!enter_inline()) {
    asio::post(ex, std::move(fn));
    return;
  }
  try {
    asio::dispatch(ex, std::move(fn));
  } catch (...) {
    leave_inline();
    rethrow_later(ex, std::current_exception());
    return;
  }
  leave_inline();
}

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
  // The coroutine resumes on its own executor, where its cancellation slot is safe to clear:
  // through a post, or run there at once for a waker that allows it (fire_at_once).
  auto resume = [handler = std::move(handler), slot, work](boost::system::error_code ec, bool at_once) mutable {
    asio::any_io_executor ex = work;
    auto run = [handler = std::move(handler), slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(handler)(ec);
    };
    if (at_once) {
      dispatch_bounded(ex, std::move(run));
    } else {
      asio::post(ex, std::move(run));
    }
  };
  if (fired_) {
    // Woken before it parked: the wake-up is already in the past, and the coroutine is still
    // inside its own co_await.
    auto ec = ec_;
    lock.unlock();
    resume(ec, false);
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
