#pragma once
// Child processes as the runner manager uses them: started on blocking threads, their pipes read
// with plain blocking reads, their exits awaited without an event loop.

#include <optional>

#include "base/error/error.hpp"
#include "base/process/process.hpp"

namespace desktop::runner {

// base::process::spawn on a private executor that nothing runs (pipes are taken as plain fds).
base::Result<base::process::Child> spawn_child(const base::process::Command& command);

// The pipe's descriptor, now owned by the caller (blocking mode); -1 when there is none.
int take_fd(std::optional<base::process::Pipe> pipe);

// Blocks until the child has exited and reaps it.
void wait_exit(base::process::Child& child);

// SIGKILL to the pid, then the reap.
void kill_and_reap(base::process::Child& child);

}  // namespace desktop::runner
