#include "runner/control/task.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <exception>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

namespace runner::control {

Task Task::spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body) {
  Task task;
  task.state_ = std::make_shared<State>();
  auto state = task.state_;
  boost::asio::co_spawn(executor, std::move(body),
                        boost::asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {
                          state->done.store(true);
                        }));
  return task;
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    abort();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Task::abort() {
  if (!state_) return;
  if (!state_->done.load()) state_->signal.emit(boost::asio::cancellation_type::terminal);
  state_.reset();
}

}  // namespace runner::control
