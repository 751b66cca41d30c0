#include "base/async/task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <map>
#include <mutex>

#include "base/async/waiter.hpp"

namespace base::async {

namespace asio = boost::asio;

namespace detail {

struct TaskSetState {
  struct Task {
    asio::any_io_executor strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Task> tasks;
  std::uint64_t next_id = 0;
  std::size_t failures = 0;
  WaitList idle;
};

namespace {

bool is_cancellation(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// An executor that is a strand already orders a task's work as a strand of the task's own above it
// would (that strand would run each step inside it), so its tasks share it; any other executor
// gets a strand per task.
bool is_strand(const asio::any_io_executor& executor) {
  using Tracked = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  return executor.target<asio::strand<asio::io_context::executor_type>>() ||
         executor.target<asio::strand<Tracked>>() || executor.target<asio::strand<asio::any_io_executor>>();
}

}  // namespace
}  // namespace detail

TaskSet::TaskSet(asio::any_io_executor executor)
    : executor_(std::move(executor)),
      shared_strand_(detail::is_strand(executor_)),
      state_(std::make_shared<detail::TaskSetState>()) {}

TaskSet::~TaskSet() { abort_all(); }

void TaskSet::spawn(asio::awaitable<void> task) {
  asio::any_io_executor strand = shared_strand_ ? executor_ : asio::any_io_executor(asio::make_strand(executor_));
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::uint64_t id;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    state_->tasks.emplace(id, detail::TaskSetState::Task{strand, signal});
  }
  // The completion runs on the task's strand, as do the cancellation emits of abort_all(): an
  // emit either reaches a live task or finds it gone, never races its end.
  auto done = [state = state_, id, signal](std::exception_ptr e) {
    std::lock_guard lock(state->mutex);
    state->tasks.erase(id);
    if (e && !detail::is_cancellation(e)) ++state->failures;
    if (state->tasks.empty()) state->idle.notify_all();
  };
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), asio::bind_executor(strand, std::move(done))));
}

void TaskSet::abort_all() {
  std::vector<std::pair<std::uint64_t, detail::TaskSetState::Task>> tasks;
  {
    std::lock_guard lock(state_->mutex);
    tasks.assign(state_->tasks.begin(), state_->tasks.end());
  }
  for (auto& [id, task] : tasks) {
    asio::post(task.strand, [state = state_, id = id, signal = task.signal] {
      {
        std::lock_guard lock(state->mutex);
        if (!state->tasks.contains(id)) return;
      }
      signal->emit(asio::cancellation_type::terminal);
    });
  }
}

asio::awaitable<void> TaskSet::wait_all() {
  for (;;) {
    auto waiter = std::make_shared<detail::Waiter>();
    {
      std::lock_guard lock(state_->mutex);
      if (state_->tasks.empty()) co_return;
      state_->idle.add(waiter);
    }
    co_await waiter->wait();
  }
}

std::size_t TaskSet::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

std::size_t TaskSet::failures() const {
  std::lock_guard lock(state_->mutex);
  return state_->failures;
}

}  // namespace base::async
