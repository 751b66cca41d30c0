#pragma once
// A coroutine started on an executor and aborted when its handle goes: the tasks of one control
// connection must not outlive it. Start every task of a connection on the connection's strand.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace runner::control {

class Task {
 public:
  Task() = default;
  static Task spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body);

  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { abort(); }

  // Asks the task to stop at its next suspension (terminal cancellation); no wait.
  void abort();
  // True once the coroutine has ended (or when there is none).
  bool finished() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    boost::asio::cancellation_signal signal;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

}  // namespace runner::control
