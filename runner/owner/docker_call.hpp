#pragma once
// The Docker executor's operations as coroutines that hold their own copy of the executor, so an
// owner can await them without keeping its copy pinned across the suspension.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/json/value.hpp"
#include "runner/docker/executor.hpp"
#include "runner/persistence/record.hpp"
#include "runner/protocol/commands.hpp"

namespace runner::owner::docker_call {

inline boost::asio::awaitable<base::Result<std::string>> create(runner::docker::DockerExecutor e,
                                                                runner::protocol::AssignmentStart start,
                                                                std::filesystem::path agent_dir) {
  auto op = e.create(std::move(start), std::move(agent_dir));
  co_return co_await std::move(op);
}

inline boost::asio::awaitable<base::Result<void>> start(runner::docker::DockerExecutor e, std::string id) {
  auto op = e.start(std::move(id));
  co_return co_await std::move(op);
}

inline boost::asio::awaitable<base::Result<bool>> status(runner::docker::DockerExecutor e, std::string id) {
  auto op = e.status(std::move(id));
  co_return co_await std::move(op);
}

inline boost::asio::awaitable<base::Result<std::optional<base::json::Value>>> owned_state(
    runner::docker::DockerExecutor e, runner::persistence::AssignmentRecord record) {
  auto op = e.owned_state(std::move(record));
  co_return co_await std::move(op);
}

inline boost::asio::awaitable<base::Result<void>> stop_owned(runner::docker::DockerExecutor e,
                                                            runner::persistence::AssignmentRecord record) {
  auto op = e.stop_owned(std::move(record));
  co_return co_await std::move(op);
}

// Whether a container's State says it runs: its Running member is true.
inline bool state_running(const base::json::Value& state) {
  const auto* running = state.find("Running");
  return running != nullptr && running->is_bool() && running->as_bool();
}

}  // namespace runner::owner::docker_call
