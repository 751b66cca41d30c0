#pragma once
// Test scaffolding for the owner tests: a recording control link, a state directory, and a
// registry driven from the test thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "runner/owner/registry.hpp"

namespace runner::owner::testing {

using namespace runner::protocol;
using namespace std::chrono_literals;

class RecordingLink : public Link {
 public:
  explicit RecordingLink(std::uint64_t generation) : generation_(generation) {}
  std::uint64_t generation() const override { return generation_; }
  void send(const RunnerEvent& event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  void mark_closed() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::vector<RunnerEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits (up to a generous limit) for an event that satisfies `match`, starting at index `from`.
  template <class T>
  std::optional<T> wait_for(std::function<bool(const T&)> match, std::size_t from = 0,
                            std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mutex_);
    std::optional<T> found;
    cv_.wait_for(lock, limit, [&] {
      for (std::size_t i = from; i < events_.size(); ++i) {
        if (const auto* e = std::get_if<T>(&events_[i].kind); e && match(*e)) {
          found = *e;
          return true;
        }
      }
      return false;
    });
    return found;
  }

 private:
  std::uint64_t generation_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<RunnerEvent> events_;
  bool closed_ = false;
};

inline std::filesystem::path fresh_dir(std::string_view name) {
  auto base = std::filesystem::path(::testing::TempDir()) /
              (std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  std::filesystem::remove_all(base);
  std::filesystem::create_directories(base);
  return std::filesystem::canonical(base);
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Waits for a file to appear (the agent writes it once it is up).
inline bool wait_for_file(const std::filesystem::path& p, std::chrono::milliseconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!std::filesystem::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

inline std::string agent_script() { return std::string(VRELL_SOURCE_DIR) + "/runner/tests/assign_agent.mjs"; }

inline AssignmentStart start_command(std::string command_id, std::string assignment_id, std::string agent_id,
                                     std::uint32_t epoch, std::filesystem::path workdir,
                                     std::vector<std::string> extra_args = {}) {
  AssignmentStart s;
  s.command_id = std::move(command_id);
  s.assignment_id = std::move(assignment_id);
  s.agent_id = std::move(agent_id);
  s.launch_epoch = epoch;
  s.launch_config.executor = Executor::Process;
  s.launch_config.command = {VRELL_NODE, agent_script()};
  s.launch_config.args = std::move(extra_args);
  s.launch_config.workdir = workdir.string();
  s.runtime_key = "rk";
  s.acp_ws_url = "ws://127.0.0.1:1/acp";
  return s;
}

}  // namespace runner::owner::testing
