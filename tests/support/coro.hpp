#pragma once
// Test helpers for coroutines: runs a test coroutine on a multi-threaded runtime, so that every
// primitive is exercised with handlers on several threads at once.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <utility>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "tests/support/co_assert.hpp"

namespace base::async::testing {

template <class T>
T run(boost::asio::awaitable<T> body, std::size_t threads = 4) {
  Runtime runtime(RuntimeOptions{.worker_threads = threads, .blocking_threads = 2});
  return runtime.block_on(std::move(body));
}

// True when `op` ended by throwing operation_aborted.
template <class T>
boost::asio::awaitable<bool> aborted(boost::asio::awaitable<T> op) {
  try {
    co_await std::move(op);
  } catch (const boost::system::system_error& e) {
    co_return e.code() == boost::asio::error::operation_aborted;
  }
  co_return false;
}

using namespace std::chrono_literals;

}  // namespace base::async::testing
