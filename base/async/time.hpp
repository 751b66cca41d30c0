#pragma once
// Timer helpers for coroutines.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace base::async {

using Duration = std::chrono::steady_clock::duration;

// Suspends for `d`; throws operation_aborted when cancelled.
boost::asio::awaitable<void> sleep(Duration d);

struct Elapsed {
  friend bool operator==(Elapsed, Elapsed) = default;
};

// Runs `op` with a deadline: its result, or Elapsed after `d` (then `op` is cancelled).
// The channel receives and select() of base/async are safe under it when the coroutine runs on
// a strand (every TaskSet task and the runtime's main coroutine do): a receive that loses the
// race leaves its item in the channel.
namespace detail {
// The result travels in an optional: the awaitable operators would flatten a variant result into
// their own, and co_spawn needs a default-constructible one.
template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
// boxed(), and `finished` set once `op` completed.
template <class T>
boost::asio::awaitable<std::optional<T>> boxed(boost::asio::awaitable<T> op, std::shared_ptr<bool> finished) {
  std::optional<T> result(co_await std::move(op));
  *finished = true;
  co_return result;
}
inline boost::asio::awaitable<void> flagged(boost::asio::awaitable<void> op, std::shared_ptr<bool> finished) {
  co_await std::move(op);
  *finished = true;
}
// The deadline of timeout(). Cancelled because the operation finished, it returns quietly: the
// race ignores it then, and an exception per completed operation is what a busy link pays most
// for. Cancelled otherwise (the caller was), it throws like sleep().
boost::asio::awaitable<void> deadline(Duration d, std::shared_ptr<bool> finished);
}  // namespace detail

template <class T>
boost::asio::awaitable<std::expected<T, Elapsed>> timeout(Duration d, boost::asio::awaitable<T> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto finished = std::make_shared<bool>(false);
  if constexpr (std::is_void_v<T>) {
    auto race = detail::flagged(std::move(op), finished) || detail::deadline(d, finished);
    auto result = co_await std::move(race);
    if (result.index() == 1) co_return std::unexpected(Elapsed{});
    co_return std::expected<void, Elapsed>{};
  } else {
    auto race = detail::boxed(std::move(op), finished) || detail::deadline(d, finished);
    auto result = co_await std::move(race);
    if (result.index() == 1) co_return std::unexpected(Elapsed{});
    co_return std::move(*std::get<0>(result));
  }
}

}  // namespace base::async
