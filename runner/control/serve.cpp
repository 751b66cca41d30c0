/*
 * Runs the runner from start-up to its last log record. serve_session settles which executors can
 * be offered and builds the session configuration, then hands over to run_with_log, which restores
 * assignments before it starts two tasks: monitor_task, which waits for a signal or the end of
 * stdin, and loop_task, which runs the control session. Each reports over its own oneshot channel,
 * and the first report decides how the runner ends. After that come the optional teardown and the
 * log flush, in that order, so that the teardown's outcome is among the flushed records.
 */
#include "runner/control/serve.hpp"

// GCC 12 reports asio's coroutine frame allocator as mismatched new/delete (a false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/select.hpp"
#include "base/async/time.hpp"
#include "runner/control/session.hpp"
#include "runner/control/task.hpp"
#include "runner/state/register.hpp"

namespace runner::control {

namespace {

namespace asio = boost::asio;
using runner::lifecycle::Event;
// How the shutdown monitor ended: a stop of one kind, or its failure.
struct StopResult {
  StopKind kind = StopKind::OperatorStop;
  std::optional<base::Error> error;
  // The kind is only a filler here: run_with_log looks at the error first and reads the kind only
  // when there is none.
  static StopResult failed(base::Error e) { return {StopKind::OperatorStop, std::move(e)}; }
};

// Reads standard input to its end on a thread of its own; reports the end or the read error.
void watch_stdin(base::async::oneshot::Sender<base::Result<void>> done) {
  // Linux allows a thread name 15 characters and a terminating zero; this one uses all 15, and a
  // longer one would be refused.
  pthread_setname_np(pthread_self(), "runner-stdin-eo");
  char buffer[4096];
  for (;;) {
    // The bytes are discarded; only the end of input or an error matters.
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      (void)done.send(base::Result<void>(
          std::unexpected(base::Error("read runner stdin", base::Error::from_errno(errno)))));
      return;
    }
  }
  (void)done.send(base::Result<void>{});
}

asio::awaitable<StopResult> wait_signal(std::shared_ptr<asio::signal_set> signals) {
  // as_tuple hands over the error as a value, so a cancelled wait becomes a failed StopResult
  // instead of an exception.
  auto wait = signals->async_wait(asio::as_tuple(asio::use_awaitable));
  auto [ec, number] = co_await std::move(wait);
  (void)number;
  if (ec) co_return StopResult::failed(base::Error("wait for operator signal", base::Error::from_code(ec)));
  co_return StopResult{StopKind::OperatorStop, std::nullopt};
}

asio::awaitable<StopResult> wait_stdin(std::shared_ptr<base::async::oneshot::Receiver<base::Result<void>>> done) {
  auto recv = done->recv();
  auto got = co_await std::move(recv);
  // Two failures are kept apart: the sender may have gone without a report, or the report itself
  // may be a read error, which the next line passes on.
  if (!got) co_return StopResult::failed(base::Error("stdin monitor failed"));
  if (!*got) co_return StopResult::failed(std::move(got->error()));
  co_return StopResult{StopKind::StdinEof, std::nullopt};
}

// Once the stop is decided, later SIGTERM or SIGINT belong to the same stop: with the handlers
// gone, the default action would end the runner in its teardown, before its runtimes are down and
// its last records written (a parent closes stdin and signals at once). Ends when the task is
// aborted.
asio::awaitable<void> absorb_signals(std::shared_ptr<asio::signal_set> signals) {
  for (;;) {
    auto wait = signals->async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec, number] = co_await std::move(wait);
    (void)number;
    // A cancelled wait arrives as an error, and leaving here keeps the loop from spinning on waits
    // that fail.
    if (ec) co_return;
  }
}

// The shutdown monitor: SIGINT or SIGTERM, and end of stdin when asked for.
asio::awaitable<void> monitor_task(bool watch_input, base::async::oneshot::Sender<StopResult> out) {
  auto ex = co_await asio::this_coro::executor;
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  // SIGINT is added only if SIGTERM was, so an error from the first call is not overwritten by a
  // later success.
  if (!ec) signals->add(SIGINT, ec);
  if (ec) {
    (void)out.send(StopResult::failed(base::Error("install signal handler", base::Error::from_code(ec))));
    co_return;
  }
  if (!watch_input) {
    auto wait = wait_signal(signals);
    auto result = co_await std::move(wait);
    (void)out.send(std::move(result));
    // The result has to be sent before this call, which goes on until a wait fails; the other way
    // round, run_with_log would not hear of the stop.
    co_await absorb_signals(signals);
    co_return;
  }
  auto channel = base::async::oneshot::make<base::Result<void>>();
  auto done = std::make_shared<base::async::oneshot::Receiver<base::Result<void>>>(std::move(channel.second));
  try {
    // The thread sits in a blocking read that nothing here interrupts, so joining it could hold up
    // the shutdown until stdin closes.
    std::thread(watch_stdin, std::move(channel.first)).detach();
  } catch (const std::system_error& e) {
    (void)out.send(StopResult::failed(base::Error("start stdin monitor", base::Error::from_code(e.code()))));
    co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  auto race = wait_signal(signals) || wait_stdin(done);
  // The race gives the result that finished first and cancels the other wait: index 0 is the
  // signal, index 1 stdin. When stdin wins, the failed result of the cancelled signal wait is
  // dropped.
  auto first = co_await std::move(race);
  (void)out.send(first.index() == 0 ? std::move(std::get<0>(first)) : std::move(std::get<1>(first)));
  co_await absorb_signals(signals);
}

asio::awaitable<void> loop_task(std::shared_ptr<RunnerSession> session, base::async::oneshot::Sender<base::Error> out) {
  auto serve = session->serve();
  auto error = co_await std::move(serve);
  (void)out.send(std::move(error));
}

Event stop_event(StopKind kind) { return kind == StopKind::StdinEof ? Event::StdinEof : Event::OperatorStop; }

}  // namespace

asio::awaitable<base::Result<void>> serve_session(SessionArgs args, SessionServices services) {
  auto log = runner::lifecycle::LifecycleLog::create(args.state.runner_id, args.state_dir, services.durations.flush_limit);
  bool docker_ready = false;
  if (args.docker_enabled) {
    // Without a docker_setup service the status stays SetupFailed. Neither failure status stops
    // the runner; it only leaves Docker out of the executors.
    DockerStatus status = DockerStatus::SetupFailed;
    if (services.docker_setup) {
      auto check = services.docker_setup(args.state.runner_id, args.docker_socket);
      status = co_await std::move(check);
    }
    if (status == DockerStatus::SetupFailed) log.emit(Event::DockerSetupFailed, 0, 0, std::nullopt);
    if (status == DockerStatus::Unavailable) log.emit(Event::DockerUnavailable, 0, 0, std::nullopt);
    docker_ready = status == DockerStatus::Ready;
  }
  std::vector<runner::protocol::Executor> executors;
  if (args.process_enabled) executors.push_back(runner::protocol::Executor::Process);
  if (docker_ready) executors.push_back(runner::protocol::Executor::Docker);

  SessionConfig config{
      .control_url = std::move(args.control_url),
      .register_record = runner::state::build_register(args.state, executors),
      .state_dir = args.state_dir,
      .docker_available = docker_ready,
      .process_enabled = args.process_enabled,
      .docker_enabled = args.docker_enabled,
      .exit_on_stdin_eof = args.exit_on_stdin_eof,
      .stop_assignments_on_shutdown = args.stop_assignments_on_shutdown,
  };
  auto run = run_with_log(std::move(config), std::move(log), std::move(services));
  co_return co_await std::move(run);
}

asio::awaitable<base::Result<void>> run_with_log(SessionConfig config, runner::lifecycle::LifecycleLog log,
                                                 SessionServices services) {
  auto resolve = [dir = config.state_dir]() -> base::Result<std::filesystem::path> {
    std::error_code ec;
    // canonical fails when the directory does not exist, so a wrong state directory ends the run
    // before any assignment is restored.
    auto path = std::filesystem::canonical(dir, ec);
    if (ec) return base::fail(fmt::format("canonicalize {}", dir.string()), base::Error::from_code(ec));
    return path;
  };
  auto lookup = base::async::spawn_blocking(std::move(resolve));
  base::Result<std::filesystem::path> canonical = co_await std::move(lookup);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  config.state_dir = *canonical;

  auto watch = base::async::watch::make<std::optional<Connection>>(std::nullopt);
  auto connections = std::make_shared<ConnectionWatch>(std::move(watch.first));
  if (!services.assignments) services.assignments = no_assignments();
  auto made = services.assignments(AssignmentsContext{config, log, connections});
  if (!made) co_return std::unexpected(std::move(made.error()));
  std::shared_ptr<Assignments> assignments = std::move(*made);
  auto restore = assignments->restore();
  auto restored = co_await std::move(restore);
  if (!restored) co_return std::unexpected(std::move(restored.error()));

  auto session = std::make_shared<RunnerSession>(config, log, connections, assignments, services.durations);
  auto ex = co_await asio::this_coro::executor;
  auto stop = base::async::oneshot::make<StopResult>();
  auto stop_rx = std::move(stop.second);
  auto ended = base::async::oneshot::make<base::Error>();
  auto ended_rx = std::move(ended.second);
  // The monitor first, so the signal handlers exist before the first connection attempt.
  Task monitor = Task::spawn(ex, monitor_task(config.exit_on_stdin_eof, std::move(stop.first)));
  Task loop = Task::spawn(ex, loop_task(session, std::move(ended.first)));

  auto race = base::async::select(stop_rx, ended_rx);
  auto first = co_await std::move(race);
  // Whichever task reported, the loop is aborted before the teardown, so that it does not go on
  // serving commands while the runtimes are being stopped.
  loop.abort();

  base::Result<void> result;
  std::optional<StopResult> stopped;
  if (first.index() == 0) {
    auto value = std::move(std::get<0>(first));
    stopped = value ? std::move(*value) : StopResult::failed(base::Error("stdin monitor failed"));
  } else {
    auto value = std::move(std::get<1>(first));
    // A channel that closed without a value still becomes an error, so the end of the loop is not
    // taken for success.
    result = std::unexpected(value ? std::move(*value) : base::Error("control loop ended"));
    if (config.stop_assignments_on_shutdown) {
      // The runner stays up without a control connection until the operator stops it.
      auto wait = stop_rx.recv();
      auto value2 = co_await std::move(wait);
      stopped = value2 ? std::move(*value2) : StopResult::failed(base::Error("stdin monitor failed"));
    }
  }
  // Every way out, a failed monitor included, tears down (when asked to) and flushes: a runner
  // that leaves without it orphans its runtimes and loses its last records.
  if (stopped) {
    if (stopped->error) {
      // A monitor failure replaces a loop error already in result, whereas a clean stop leaves
      // that error to be returned.
      result = std::unexpected(std::move(*stopped->error));
    } else {
      log.emit(stop_event(stopped->kind), 0, 0, std::nullopt);
    }
  }
  if (config.stop_assignments_on_shutdown) {
    // The timeout yields no value when the limit runs out, which gives three outcomes: timed out,
    // no failure texts, or some. They are logged but do not change result.
    auto teardown = base::async::timeout(services.durations.teardown_limit, assignments->stop_owned_runtimes());
    auto failures = co_await std::move(teardown);
    if (!failures) log.emit(Event::TeardownTimeout, 0, 0, std::nullopt);
    else if (failures->empty()) log.emit(Event::TeardownComplete, 0, 0, std::nullopt);
    else log.emit(Event::TeardownFailed, 0, 0, std::nullopt);
  }
  auto flush = log.flush();
  co_await std::move(flush);
  co_return result;
}

}  // namespace runner::control
