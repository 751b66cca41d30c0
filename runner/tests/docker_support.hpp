#pragma once
// Coroutines that take the executor by value, so it outlives the call being awaited.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "runner/docker/executor.hpp"
#include "runner/persistence/record.hpp"

namespace runner::docker::test {

inline boost::asio::awaitable<base::Result<std::optional<base::json::Value>>> owned(
    DockerExecutor e, runner::persistence::AssignmentRecord r) {
  auto op = e.owned_state(std::move(r));
  co_return co_await std::move(op);
}
inline boost::asio::awaitable<base::Result<void>> stop_owned(DockerExecutor e, runner::persistence::AssignmentRecord r) {
  auto op = e.stop_owned(std::move(r));
  co_return co_await std::move(op);
}
inline boost::asio::awaitable<base::Result<bool>> status(DockerExecutor e, std::string id) {
  auto op = e.status(std::move(id));
  co_return co_await std::move(op);
}

}  // namespace runner::docker::test
