#pragma once
// A set of coroutines that can be aborted together. Each task runs on a strand (its own, or the
// set's executor when that is a strand already), so the awaitable operators inside it are safe on
// a multi-threaded io_context, and so that abort_all() reaches it in order with its own work: cancellation is delivered at the task's next suspension
// (or at once, if it is suspended), the pending operation fails with operation_aborted and the
// coroutine unwinds, running its RAII guards. Destroying the set aborts what is left.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>

namespace base::async {

namespace detail {
struct TaskSetState;
}

class TaskSet {
 public:
  explicit TaskSet(boost::asio::any_io_executor executor);
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // Starts `task`. An exception escaping a task (other than its own cancellation) ends only that
  // task; it is counted in failures().
  void spawn(boost::asio::awaitable<void> task);

  // Asks every running task to stop (terminal cancellation); returns without waiting.
  void abort_all();

  // Waits until every task has ended (including tasks spawned while waiting).
  boost::asio::awaitable<void> wait_all();

  // Running tasks.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Tasks that ended with an exception other than their cancellation.
  std::size_t failures() const;

 private:
  boost::asio::any_io_executor executor_;
  bool shared_strand_;  // the executor is a strand: tasks run on it
  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace base::async
