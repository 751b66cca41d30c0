#pragma once
// What the operations of this module share (private to it): running on a strand of their own,
// since a relay connection and the branches that share it must never run on two threads at once
// whatever executor the caller has, and the claim as the other operations run it on theirs.

#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/time.hpp"
#include "sdk/host_access/runtime.hpp"

namespace sdk::host_access::detail {

template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto spawned = asio::co_spawn(asio::make_strand(ex), base::async::detail::boxed(std::move(op)), asio::use_awaitable);
  auto result = co_await std::move(spawned);
  co_return std::move(*result);
}

// `claim` on the caller's strand.
boost::asio::awaitable<std::expected<Claim, HostError>> claim_here(const HostRuntime& runtime, wire::Lookup lookup);

// An OS error as "{text} (os error {n})"; other errors as their message.
std::string system_text(const boost::system::error_code& ec);

}  // namespace sdk::host_access::detail
