#include "base/async/time.hpp"

namespace base::async {

boost::asio::awaitable<void> sleep(Duration d) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace base::async
