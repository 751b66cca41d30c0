#pragma once
// The owner registry behind the control session's assignment seam. The session's connection
// watch is mirrored into the owners' link watch; chunked transfers are not part of this build, so
// the transfer-table duties do nothing.

#include "runner/control/assignments.hpp"
#include "runner/owner/registry.hpp"

namespace runner::owner {

// The factory main.cpp hands to the control session; `durations` lets tests shrink the waits.
runner::control::AssignmentsFactory control_assignments(Durations durations = {});

}  // namespace runner::owner
