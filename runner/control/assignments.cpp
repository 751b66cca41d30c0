/*
 * Supplies the registry that run_with_log falls back on when the services name no assignments
 * factory.
 */
#include "runner/control/assignments.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace runner::control {

boost::asio::awaitable<base::Result<void>> NoAssignments::restore() { co_return base::Result<void>{}; }

base::Result<void> NoAssignments::dispatch(std::uint64_t, runner::protocol::BackendEvent command) {
  // Both paths refuse; only the text tells a command of the wrong kind from one that has no owner
  // to take it.
  if (!command.is_assignment_command()) return base::fail("not an assignment command");
  return base::fail("assignment inbox saturated or owner unavailable");
}

boost::asio::awaitable<std::vector<std::string>> NoAssignments::stop_owned_runtimes() {
  co_return std::vector<std::string>{};
}

AssignmentsFactory no_assignments() {
  // The context is ignored because nothing here keeps state.
  return [](AssignmentsContext) -> base::Result<std::unique_ptr<Assignments>> {
    return std::unique_ptr<Assignments>(std::make_unique<NoAssignments>());
  };
}

}  // namespace runner::control
