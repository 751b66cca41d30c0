#pragma once
// The pump's pending task set: host-answered requests and caller-frame routings that did not end
// at once. Each task ends with an EraResult the pump reads; dropping the set aborts what is left.
// Each task runs on a strand of its own above the pump's executor; its first steps run at once, on
// the starting thread, up to its first real wait (the strand is new and idle, so the task set's
// spawn dispatches into it), so a routing started right after another one reaches its first wait
// after it.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/channel.hpp"
#include "base/async/task_set.hpp"
#include "bridge/backend/era.hpp"

namespace bridge::backend {

class PendingTasks {
 public:
  // A started task, until the pump has either read its result or counted it as pending.
  struct Handle {
    std::mutex mutex;
    std::optional<EraResult> result;  // set when it ended before being counted as pending
    bool pending = false;
  };

  using FinishedChannel = std::pair<base::async::mpsc::Sender<EraResult>, base::async::mpsc::Receiver<EraResult>>;

  explicit PendingTasks(boost::asio::any_io_executor executor);
  PendingTasks(const PendingTasks&) = delete;
  PendingTasks& operator=(const PendingTasks&) = delete;
  ~PendingTasks();

  // Starts `task` as a pending task at once.
  void spawn(boost::asio::awaitable<EraResult> task);
  // Starts `task` without counting it yet; it has run up to its first wait when this returns, and
  // settle() decides.
  std::shared_ptr<Handle> start(boost::asio::awaitable<EraResult> task);
  // The result when the task has already ended; otherwise it becomes a pending task.
  std::optional<EraResult> settle(const std::shared_ptr<Handle>& handle);

  // Pending tasks whose result the pump has not read yet.
  std::size_t size() const { return pending_; }
  // A finished pending task's result, if one is waiting.
  std::optional<EraResult> try_finished();
  // Waits for the next finished pending task (cancel-safe: a cancelled wait takes nothing).
  boost::asio::awaitable<std::optional<EraResult>> next_finished();

 private:
  PendingTasks(boost::asio::any_io_executor executor, FinishedChannel channel);
  std::shared_ptr<Handle> launch(boost::asio::awaitable<EraResult> task, bool pending);
  static boost::asio::awaitable<void> run(boost::asio::awaitable<EraResult> task, std::shared_ptr<Handle> handle,
                                          base::async::mpsc::Sender<EraResult> finished);

  base::async::TaskSet tasks_;
  base::async::mpsc::Sender<EraResult> finished_tx_;
  base::async::mpsc::Receiver<EraResult> finished_rx_;
  std::size_t pending_ = 0;
};

}  // namespace bridge::backend
