#include "base/async/waiter.hpp"

#include <algorithm>
#include <unordered_map>

namespace base::async::detail {

// The waiters parked on one execution context.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;
  explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    parked_[w.get()] = w;
  }
  void remove(Waiter* w) {
    std::lock_guard lock(mutex_);
    parked_.erase(w);
  }

 private:
  void shutdown() override {
    std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked;
    {
      std::lock_guard lock(mutex_);
      parked.swap(parked_);
    }
    for (auto& [raw, weak] : parked)
      if (auto w = weak.lock()) w->abandon();
  }

  std::mutex mutex_;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked_;
};

void Waiter::track(asio::execution_context& context) {
  context_ = &context;
  asio::use_service<WaiterRegistry>(context).add(shared_from_this());
}

void Waiter::abandon() {
  std::move_only_function<void(boost::system::error_code)> resume;
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
    resume = std::move(resume_);
    context_ = nullptr;
  }
  // `resume` owns the coroutine: destroying it unwinds the coroutine's frames.
}

bool Waiter::fire(boost::system::error_code ec) {
  std::move_only_function<void(boost::system::error_code)> resume;
  asio::execution_context* context = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    fired_ = true;
    ec_ = ec;
    resume = std::move(resume_);
    context = std::exchange(context_, nullptr);
  }
  if (context) asio::use_service<WaiterRegistry>(*context).remove(this);
  if (resume) resume(ec);
  return true;
}

bool Waiter::fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

asio::awaitable<void> Waiter::wait() {
  auto self = shared_from_this();
  auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, std::shared_ptr<Waiter> waiter) { waiter->attach(std::move(handler)); },
      asio::use_awaitable, self);
  co_await std::move(op);
}

void WaitList::add(std::shared_ptr<Waiter> waiter) {
  // Waiters that were cancelled or retired stay until here; dropping them on the way keeps the
  // list as short as the number of live waiters.
  std::erase_if(waiters_, [](const std::shared_ptr<Waiter>& w) { return w->fired(); });
  waiters_.push_back(std::move(waiter));
}

void WaitList::notify_all() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w->fire();
}

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
}

void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace base::async::detail
