#include "base/async/waiter.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace base::async::detail {

// The waiters parked on one execution context, kept only so that a context shut down with
// coroutines still parked destroys them. Spread over shards by address: a wait locks one shard,
// never the whole context, so waits on different threads do not contend here. Each shard links its
// waiters through the waiters themselves, so parking allocates nothing here.
class WaiterRegistry : public asio::execution_context::service {
 public:
  using key_type = WaiterRegistry;
  static inline asio::execution_context::id id;
  explicit WaiterRegistry(asio::execution_context& context) : service(context) {}

  // False once the context is shut down: a waiter parked after that is not kept.
  bool add(Waiter* w) {
    Shard& shard = shard_of(w);
    std::lock_guard lock(shard.mutex);
    if (shard.shut) return false;
    w->prev_ = nullptr;
    w->next_ = shard.head;
    if (shard.head) shard.head->prev_ = w;
    shard.head = w;
    w->listed_ = true;
    return true;
  }
  void remove(Waiter* w) {
    Shard& shard = shard_of(w);
    std::lock_guard lock(shard.mutex);
    unlink(shard, w);
  }

 private:
  struct Shard {
    std::mutex mutex;
    Waiter* head = nullptr;
    bool shut = false;
  };
  static constexpr std::size_t kShards = 32;

  Shard& shard_of(const Waiter* w) {
    // Waiters are heap blocks of one size: the low bits carry no spread.
    const auto bits = reinterpret_cast<std::uintptr_t>(w) >> 6;
    return shards_[(bits ^ (bits >> 5)) % kShards];
  }

  static void unlink(Shard& shard, Waiter* w) {
    if (!w->listed_) return;
    if (w->prev_) w->prev_->next_ = w->next_;
    else shard.head = w->next_;
    if (w->next_) w->next_->prev_ = w->prev_;
    w->prev_ = w->next_ = nullptr;
    w->listed_ = false;
  }

  void shutdown() override {
    for (Shard& shard : shards_) {
      std::vector<std::shared_ptr<Waiter>> parked;
      {
        std::lock_guard lock(shard.mutex);
        shard.shut = true;
        while (Waiter* w = shard.head) {
          unlink(shard, w);
          // One whose last owner is letting it go is gone already: nothing to abandon.
          if (auto owned = w->weak_from_this().lock()) parked.push_back(std::move(owned));
        }
      }
      for (auto& w : parked) w->abandon();
    }
  }

  std::array<Shard, kShards> shards_;
};

Waiter::~Waiter() {
  if (registry_) registry_->remove(this);
}

void Waiter::track(asio::execution_context& context) {
  auto& registry = asio::use_service<WaiterRegistry>(context);
  if (registry.add(this)) registry_ = &registry;
}

void Waiter::abandon() {
  std::move_only_function<void(boost::system::error_code, bool)> resume;
  {
    std::lock_guard lock(mutex_);
    fired_ = true;
    resume = std::move(resume_);
    registry_ = nullptr;
  }
  // `resume` owns the coroutine: destroying it unwinds the coroutine's frames.
}

bool Waiter::fire(boost::system::error_code ec) { return wake(ec, false); }

bool Waiter::fire_at_once() { return wake({}, true); }

bool Waiter::wake(boost::system::error_code ec, bool at_once) {
  std::move_only_function<void(boost::system::error_code, bool)> resume;
  WaiterRegistry* registry = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return false;
    fired_ = true;
    ec_ = ec;
    resume = std::move(resume_);
    registry = std::exchange(registry_, nullptr);
  }
  if (registry) registry->remove(this);
  if (resume) resume(ec, at_once);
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

void WaitList::notify_all(Wakes& wakes) {
  if (waiters_.empty()) return;
  if (wakes.waiters_.empty()) {
    wakes.waiters_.swap(waiters_);
    return;
  }
  for (auto& w : waiters_) wakes.waiters_.push_back(std::move(w));
  waiters_.clear();
}

Wakes::~Wakes() {
  // In the order they parked; each may run before the next is woken.
  for (auto& w : waiters_) w->fire_at_once();
}

namespace {
thread_local int inline_depth = 0;
}  // namespace

bool enter_inline() {
  if (inline_depth >= kInlineDepth) return false;
  ++inline_depth;
  return true;
}

void leave_inline() { --inline_depth; }

void rethrow_later(const asio::any_io_executor& ex, std::exception_ptr e) {
  asio::post(ex, [e] { std::rethrow_exception(e); });
}

asio::awaitable<void> throw_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) throw_aborted();
}

void throw_aborted() {
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace base::async::detail
