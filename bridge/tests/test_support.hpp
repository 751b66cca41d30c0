#pragma once
// Small helpers shared by the bridge's coroutine-driven tests.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "tests/support/co_assert.hpp"

namespace bridge::test {

// JSON text that a test wrote itself; a typo throws.
inline base::json::Value parse(std::string_view text) {
  auto v = base::json::parse(text);
  if (!v) throw std::runtime_error("bad json " + std::string(text));
  return *v;
}

// A private directory for runs of bridge/tests/agents/workers_agent.mjs, which logs what it sees
// to `log`.
struct WorkerAgents {
  std::filesystem::path dir;
  std::filesystem::path log;
  explicit WorkerAgents(const std::string& name) {
    dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    log = dir / "agent.log";
  }
  ~WorkerAgents() { std::filesystem::remove_all(dir); }
  WorkerAgents(const WorkerAgents&) = delete;
  WorkerAgents& operator=(const WorkerAgents&) = delete;

  base::process::Command command(std::vector<std::pair<std::string, std::string>> env = {}) const {
    base::process::Command cmd(VRELL_NODE);
    cmd.arg(std::string(VRELL_SOURCE_DIR) + "/bridge/tests/agents/workers_agent.mjs");
    cmd.set_env("WORKER_LOG", log.string());
    for (auto& [k, v] : env) cmd.set_env(k, v);
    return cmd;
  }
  std::vector<std::string> lines() const {
    std::ifstream in(log);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

}  // namespace bridge::test
