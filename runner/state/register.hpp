#pragma once
// The registration record the runner announces, and the executors the machine offers.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runner/protocol/events.hpp"
#include "runner/protocol/values.hpp"
#include "runner/state/store.hpp"

namespace runner::state {

// Whether the Docker daemon at the optional socket answers and runs Linux containers. Runs on a
// thread of its own; the Docker executor supplies the real check.
using DockerProbe = std::function<bool(const std::optional<std::string>& socket)>;

// `process` first when enabled, then `docker` when enabled and the probe (on a fresh thread)
// succeeds; a failed or throwing probe adds nothing.
std::vector<runner::protocol::Executor> detect_executors(bool process_enabled, bool docker_enabled,
                                                         const std::optional<std::string>& docker_socket,
                                                         const DockerProbe& probe);

// The runner_register record: effective tags plus one tag per executor, sorted; version and the
// build's platform.
runner::protocol::RunnerRegister build_register(const RunnerState& state,
                                                const std::vector<runner::protocol::Executor>& executors);

// The record as the preview prints it: without `runner_id` (its place taken by `platform`) while
// the runner is not registered. Pretty JSON with a final newline.
base::Result<std::string> render_register_preview(const runner::protocol::RunnerRegister& record);

}  // namespace runner::state
