/*
 * Runs one io_context on a fixed set of threads and keeps a separate pool for blocking functions
 * as a service of that context. The constructor sets the pool size before the workers start,
 * because the size counts only until the pool is first used.
 */
#include "base/async/runtime.hpp"

#include <mutex>

namespace base::async {

namespace asio = boost::asio;

namespace detail {
namespace {

// The blocking pool lives as a service of the io_context, so spawn_blocking() finds it from any
// coroutine's executor, and it goes away with the context.
class BlockingService : public asio::execution_context::service {
 public:
  using key_type = BlockingService;
  static inline asio::execution_context::id id;

  explicit BlockingService(asio::execution_context& context) : service(context) {}
  ~BlockingService() override { shutdown(); }

  void set_size(std::size_t threads) {
    std::lock_guard lock(mutex_);
    if (!pool_) threads_ = threads;
  }
  asio::thread_pool& pool() {
    std::lock_guard lock(mutex_);
    if (!pool_) pool_.emplace(threads_);
    return *pool_;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    // Empty when no blocking work was ever requested. The join waits for functions already
    // running, which stop() does not interrupt.
    if (pool_) {
      pool_->stop();
      pool_->join();
    }
  }

  std::mutex mutex_;
  std::size_t threads_ = 8;
  std::optional<asio::thread_pool> pool_;
};

}  // namespace

asio::thread_pool& blocking_pool(asio::execution_context& context) {
  return asio::use_service<BlockingService>(context).pool();
}

void set_blocking_pool_size(asio::execution_context& context, std::size_t threads) {
  asio::use_service<BlockingService>(context).set_size(threads);
}

}  // namespace detail

namespace {
std::size_t worker_count(const RuntimeOptions& options) {
  if (options.worker_threads != 0) return options.worker_threads;
  // hardware_concurrency() may return 0 when unknown; 0 or 1 gives 2 workers, 8 gives 8.
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}
}  // namespace

Runtime::Runtime(RuntimeOptions options) : context_(static_cast<int>(worker_count(options))) {
  const std::size_t workers = worker_count(options);
  detail::set_blocking_pool_size(context_, options.blocking_threads == 0 ? 1 : options.blocking_threads);
  // Without this guard, run() would return at once in a worker that finds no work.
  work_.emplace(context_.get_executor());
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
  work_.reset();
  // Makes run() return even with work pending; the threads must be joined before their vector is
  // destroyed.
  context_.stop();
  for (auto& t : threads_) t.join();
}

}  // namespace base::async
