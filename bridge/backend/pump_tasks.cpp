// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bridge/backend/pump_tasks.hpp"

#include <exception>
#include <string>


namespace bridge::backend {

namespace asio = boost::asio;

namespace {

PendingTasks::FinishedChannel finished_channel() {
  return base::async::mpsc::unbounded_channel<EraResult>();
}

}  // namespace

PendingTasks::PendingTasks(asio::any_io_executor executor) : PendingTasks(std::move(executor), finished_channel()) {}

PendingTasks::PendingTasks(asio::any_io_executor executor, FinishedChannel channel)
    : tasks_(std::move(executor)),
      finished_tx_(std::move(channel.first)),
      finished_rx_(std::move(channel.second)) {}

PendingTasks::~PendingTasks() { tasks_.abort_all(); }

boost::asio::awaitable<void> PendingTasks::run(asio::awaitable<EraResult> task, std::shared_ptr<Handle> handle,
                                               base::async::mpsc::Sender<EraResult> finished) {
  EraResult result;
  try {
    result = co_await std::move(task);
  } catch (const std::exception& e) {
    result = std::unexpected(EraError::failure(base::Error("pending reply task failed", base::Error(e.what()))));
  }
  std::lock_guard lock(handle->mutex);
  if (handle->pending) {
    (void)finished.try_send(std::move(result));
  } else {
    handle->result = std::move(result);
  }
}

std::shared_ptr<PendingTasks::Handle> PendingTasks::launch(asio::awaitable<EraResult> task, bool pending) {
  auto handle = std::make_shared<Handle>();
  handle->pending = pending;
  tasks_.spawn(run(std::move(task), handle, finished_tx_));
  return handle;
}

void PendingTasks::spawn(asio::awaitable<EraResult> task) {
  launch(std::move(task), true);
  ++pending_;
}

std::shared_ptr<PendingTasks::Handle> PendingTasks::start(asio::awaitable<EraResult> task) {
  return launch(std::move(task), false);
}

std::optional<EraResult> PendingTasks::settle(const std::shared_ptr<Handle>& handle) {
  std::lock_guard lock(handle->mutex);
  if (handle->result) return std::move(handle->result);
  handle->pending = true;
  ++pending_;
  return std::nullopt;
}

std::optional<EraResult> PendingTasks::try_finished() {
  if (pending_ == 0) return std::nullopt;
  auto got = finished_rx_.try_recv();
  if (!got) return std::nullopt;
  --pending_;
  return std::move(*got);
}

boost::asio::awaitable<std::optional<EraResult>> PendingTasks::next_finished() {
  auto got = co_await finished_rx_.recv();
  if (got) --pending_;
  co_return got;
}

}  // namespace bridge::backend
