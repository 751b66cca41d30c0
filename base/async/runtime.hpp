#pragma once
// The runtime of a program: one io_context run by a small pool of threads, plus a pool for
// blocking work. main() builds one and runs its main coroutine with block_on().

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace base::async {

namespace detail {
// The blocking pool that belongs to an execution context (created on first use).
boost::asio::thread_pool& blocking_pool(boost::asio::execution_context& context);
void set_blocking_pool_size(boost::asio::execution_context& context, std::size_t threads);

template <class F, class R>
boost::asio::awaitable<std::optional<R>> run_blocking(F fn) {
  co_return std::optional<R>(fn());
}
template <class F>
boost::asio::awaitable<void> run_blocking_void(F fn) {
  fn();
  co_return;
}
}  // namespace detail

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: the number of cores, at least 2
  std::size_t blocking_threads = 8;  // threads of the blocking pool
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Stops the io_context, joins its threads; coroutines still suspended are destroyed (their
  // RAII guards run) when the context goes.
  ~Runtime();

  boost::asio::io_context& context() { return context_; }
  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs `main` on a strand of its own and blocks the calling thread until it ends; its result,
  // or its exception rethrown.
  template <class T>
  T block_on(boost::asio::awaitable<T> main);

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs `fn` on the blocking pool of the current io_context and resumes with its result (or its
// exception). The work itself cannot be cancelled.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  auto ex = co_await boost::asio::this_coro::executor;
  auto& pool = detail::blocking_pool(boost::asio::query(ex, boost::asio::execution::context));
  if constexpr (std::is_void_v<R>) {
    auto work = detail::run_blocking_void<F>(std::move(fn));
    auto op = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_awaitable);
    co_await std::move(op);
  } else {
    auto work = detail::run_blocking<F, R>(std::move(fn));
    auto op = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_awaitable);
    auto result = co_await std::move(op);
    co_return std::move(*result);
  }
}

template <class T>
T Runtime::block_on(boost::asio::awaitable<T> main) {
  if constexpr (std::is_void_v<T>) {
    std::promise<void> done;
    auto future = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(main), [&done](std::exception_ptr e) {
      if (e) done.set_exception(e); else done.set_value();
    });
    future.get();
  } else {
    std::promise<T> done;
    auto future = done.get_future();
    boost::asio::co_spawn(boost::asio::make_strand(context_), std::move(main),
                          [&done](std::exception_ptr e, T value) {
                            if (e) done.set_exception(e); else done.set_value(std::move(value));
                          });
    return future.get();
  }
}

}  // namespace base::async
