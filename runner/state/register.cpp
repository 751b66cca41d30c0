#include "runner/state/register.hpp"

#include <future>
#include <set>
#include <thread>

#include "base/json/json.hpp"
#include "runner/state/version.hpp"

namespace runner::state {

using runner::protocol::Executor;

std::vector<Executor> detect_executors(bool process_enabled, bool docker_enabled,
                                       const std::optional<std::string>& docker_socket, const DockerProbe& probe) {
  std::vector<Executor> out;
  if (process_enabled) out.push_back(Executor::Process);
  if (docker_enabled && probe) {
    bool available = false;
    try {
      std::packaged_task<bool()> task([&] { return probe(docker_socket); });
      auto result = task.get_future();
      std::thread worker(std::move(task));
      worker.join();
      available = result.get();
    } catch (...) {
      available = false;
    }
    if (available) out.push_back(Executor::Docker);
  }
  return out;
}

runner::protocol::RunnerRegister build_register(const RunnerState& state, const std::vector<Executor>& executors) {
  auto tags = effective_tags(state.tags);
  std::set<std::string> all(tags.begin(), tags.end());
  for (auto e : executors) all.emplace(runner::protocol::wire_name(e));
  return runner::protocol::RunnerRegister{
      .runner_id = state.runner_id,
      .name = state.name,
      .tags = std::vector<std::string>(all.begin(), all.end()),
      .version = std::string(kVersion),
      .platform = {.os = std::string(os_name()), .arch = std::string(arch_name())},
  };
}

base::Result<std::string> render_register_preview(const runner::protocol::RunnerRegister& record) {
  auto value = runner::protocol::RunnerEvent{record}.to_value();
  auto* object = value.if_object();
  if (!object) return base::fail("register preview must be an object");
  if (record.runner_id.empty()) {
    // The last member takes the place of the dropped one.
    auto members = object->members();
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (members[i].first != "runner_id") continue;
      if (i + 1 != members.size()) members[i] = std::move(members.back());
      members.pop_back();
      break;
    }
    base::json::Object reordered;
    for (auto& [key, member] : members) reordered.set(std::move(key), std::move(member));
    value = base::json::Value(std::move(reordered));
  }
  return base::json::write_pretty(value);
}

}  // namespace runner::state
