#pragma once
// The owner registry behind the control session's assignment seam. The session's connection
// watch is mirrored into the owners' link watch, and the session's transfer-table duties act on
// the one table the owners share.

#include <memory>
#include <optional>

#include "runner/control/assignments.hpp"
#include "runner/control/serve.hpp"
#include "runner/docker/executor.hpp"
#include "runner/files/transfers.hpp"
#include "runner/owner/registry.hpp"

namespace runner::owner {

// The Docker executor the session's start-up check produced, handed on to the owners. Filled by
// docker_setup before the session builds its registry; left empty when the check failed.
struct DockerSlot {
  std::optional<runner::docker::DockerExecutor> executor;
};

// The session's Docker set-up: connect (failure: set-up failed), then ping (failure: unavailable).
runner::control::DockerSetup docker_setup(std::shared_ptr<DockerSlot> slot,
                                          runner::docker::DockerDurations durations = {});

// The factory main.cpp hands to the control session; `durations` and `transfers` let tests shrink
// the waits.
runner::control::AssignmentsFactory control_assignments(Durations durations = {},
                                                        std::shared_ptr<DockerSlot> docker = nullptr,
                                                        runner::files::TransferSettings transfers = {});

}  // namespace runner::owner
