/*
 * Timer coroutines: a sleep that throws when cancelled, and the deadline that timeout() races
 * against its operation.
 */
#include "base/async/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/system/system_error.hpp>

namespace base::async {

boost::asio::awaitable<void> sleep(Duration d) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

boost::asio::awaitable<void> deadline(Duration d, std::shared_ptr<bool> finished) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, d);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  // No error means the time ran out, and returning normally lets the deadline win the race.
  if (ec && !*finished) throw boost::system::system_error(ec);
}

}  // namespace detail

}  // namespace base::async
