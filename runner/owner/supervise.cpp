// Supervision of an agent's runtime, the strict liveness decision shared with start and stop, and
// the stop itself.

#include <signal.h>

#include <cstdint>
#include <limits>

// GCC 12 false positives in asio's coroutine frames and in std::expected results carried through
// the blocking pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "runner/executors/identity.hpp"
#include "runner/owner/agent_owner.hpp"
#include "runner/owner/docker_call.hpp"

namespace runner::owner {

namespace asio = boost::asio;
using namespace runner::protocol;

namespace {

// The states in which a runtime may exist and poll_children still has something to observe.
bool live_state(AssignmentState s) {
  return s == AssignmentState::Starting || s == AssignmentState::Running || s == AssignmentState::Stopping;
}

// A container's ExitCode, when present and representable as a signed 32-bit number.
std::optional<std::int32_t> container_exit_code(const base::json::Value& state) {
  const auto* code = state.find("ExitCode");
  if (code == nullptr || !code->is_number()) return std::nullopt;
  const auto value = code->as_number().as_int();
  using Limits = std::numeric_limits<std::int32_t>;
  // An exit code of 137 passes. 2147483648 is one above the 32-bit maximum and gives nullopt,
  // where a plain cast would change its value.
  if (!value || *value < Limits::min() || *value > Limits::max()) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// Maps a live state to the state it ends in: Starting to StartingFailed, Stopping to Stopped, and
// Running to Exited. All three steps are in the transition table, so poll_children can pass the
// result to transition_to.
AssignmentState ended_state(AssignmentState s) {
  if (s == AssignmentState::Starting) return AssignmentState::StartingFailed;
  if (s == AssignmentState::Stopping) return AssignmentState::Stopped;
  return AssignmentState::Exited;
}

}  // namespace

// One supervision pass in three parts: report capture changes, collect the exit of a held child,
// then compare the stored record with the actual runtime. The last part covers containers and
// processes for which no child handle is held.
asio::awaitable<base::Result<void>> AgentOwner::poll_children() {
  // Reset first, so an early return on an error leaves the owner marked as not idle.
  idle_ = false;
  // A capture still draining can change its health without any command.
  bool capture_settled = true;
  if (capture_) {
    const auto out = runner::logs::snapshot(*(*capture_)[0]);
    const auto err = runner::logs::snapshot(*(*capture_)[1]);
    const std::array<std::string, 2> states{out.state, err.state};
    const std::array<std::uint64_t, 2> dropped{out.dropped_bytes, err.dropped_bytes};
    // Logged on the first look and afterwards only when a state or a dropped-byte count differs
    // from the last report, so quiet passes add no log lines.
    if (!last_capture_states_ || *last_capture_states_ != states || *last_capture_dropped_ != dropped) {
      shared_.log.capture(agent_id_, assignment_id_, launch_epoch_, out, err);
      last_capture_states_ = states;
      last_capture_dropped_ = dropped;
    }
    capture_settled = out.state != "capturing" && err.state != "capturing";
  }

  if (child_) {
    // Does not wait: an empty status means that the child is still running.
    auto status = child_->child.try_wait();
    if (!status) co_return std::unexpected(status.error().context("observe child exit"));
    if (*status) {
      // Taken out of child_ before the first await, so a later pass cannot handle the same exit
      // again, while its pid stays available for the comparison below.
      executors::LaunchedProcess ended = std::move(*child_);
      child_.reset();
      auto op41 = shared_.store.get(agent_id_);
      auto record = co_await std::move(op41);
      // The exit belongs to this record only if it is Running with the same pid. Other cases, such
      // as a record in Stopping, are left to the check further down. A failed read is not reported
      // here, because the read below reports its own error.
      if (record && *record && (*record)->state == AssignmentState::Running && (*record)->pid == ended.pid) {
        AssignmentRecord r = std::move(**record);
        if (auto moved = r.transition_to(AssignmentState::Exited); !moved) co_return moved;
        auto op42 = persist(r);
        auto stored = co_await std::move(op42);
        if (!stored) co_return stored;
        // A normal exit carries a code and a death by signal carries a signal; the one that is
        // absent is sent as nullopt.
        const auto code = (*status)->code();
        const auto sig = (*status)->signal();
        send_projection(r, std::nullopt, code ? std::optional<std::int32_t>(*code) : std::nullopt,
                        sig ? std::optional<std::int32_t>(*sig) : std::nullopt);
      }
    }
  }

  // Read again, since the part above may just have stored Exited.
  auto op43 = shared_.store.get(agent_id_);
  auto record = co_await std::move(op43);
  if (!record) co_return std::unexpected(record.error());
  // Idle needs three things: no live record, no held child, and both capture streams finished. A
  // process that has exited while its output is still draining is therefore not idle yet.
  if (!*record || !live_state((*record)->state)) idle_ = capture_settled && !child_;
  if (!*record) co_return base::Result<void>();
  AssignmentRecord r = std::move(**record);
  // A held child was seen running a moment ago, so there is nothing more to check. What remains is
  // a live record without a handle.
  if (!live_state(r.state) || child_) co_return base::Result<void>();
  std::optional<std::int32_t> exit_code;
  if (r.executor == Executor::Docker) {
    if (!shared_.docker) co_return std::unexpected(base::Error("docker observation unavailable"));
    auto op = docker_call::owned_state(*shared_.docker, r);
    auto state = co_await std::move(op);
    if (!state) co_return std::unexpected(state.error());
    if (*state && docker_call::state_running(**state)) {
      // A running container settles a record left in Starting by a launch that failed after
      // creation. Running and Stopping records stay as they are.
      if (r.state != AssignmentState::Starting) co_return base::Result<void>();
      if (auto moved = r.transition_to(AssignmentState::Running); !moved) co_return moved;
      auto op2 = persist(r);
      auto stored = co_await std::move(op2);
      if (!stored) co_return stored;
      send_projection(r, std::nullopt, std::nullopt, std::nullopt);
      co_return base::Result<void>();
    }
    // An empty state means no owned container was found; the runtime then counts as ended, with no
    // exit code.
    if (*state) exit_code = container_exit_code(**state);
  } else {
    auto op44 = record_alive(r);
    auto alive = co_await std::move(op44);
    if (!alive) co_return std::unexpected(alive.error());
    if (*alive) co_return base::Result<void>();
  }
  if (auto moved = r.transition_to(ended_state(r.state)); !moved) co_return moved;
  auto op45 = persist(r);
  auto stored = co_await std::move(op45);
  if (!stored) co_return stored;
  send_projection(r, std::nullopt, exit_code, std::nullopt);
  co_return base::Result<void>();
}

// The input is a copy, so the blocking job does not touch the record or child_. Whether a child is
// held is passed along with the pid and the stored identity.
asio::awaitable<base::Result<bool>> AgentOwner::identity_alive(const AssignmentRecord& record) {
  executors::IdentityInput input{record.pid, record.start_identity, record.state, child_.has_value()};
  auto op46 = base::async::spawn_blocking([input] { return executors::process_identity_alive(input); });
  auto r46 = co_await std::move(op46);
  co_return r46;
}

// Answers true, false or an error, where the error means that ownership could not be settled.
// Callers must not read an error as dead, or they could launch a second runtime beside a living
// one.
asio::awaitable<base::Result<bool>> AgentOwner::record_alive(AssignmentRecord record) {
  if (record.executor == Executor::Docker) {
    if (!shared_.docker) co_return std::unexpected(base::Error("docker unavailable; ownership state unknown"));
    auto op = docker_call::owned_state(*shared_.docker, std::move(record));
    auto state = co_await std::move(op);
    if (!state) co_return std::unexpected(state.error());
    // A container that is absent or not running is plainly false.
    co_return *state && docker_call::state_running(**state);
  }
  auto op47 = identity_alive(record);
  auto alive = co_await std::move(op47);
  if (!alive || !*alive) co_return alive;
  if (!record.pid) co_return std::unexpected(base::Error("live process has no pid"));
  auto op48 = base::async::spawn_blocking(
      [pid = *record.pid, runner_id = shared_.runner_id, agent_id = record.agent_id] {
        return executors::process_markers_match(pid, runner_id, agent_id);
      });
  const bool markers = co_await std::move(op48);
  // Besides matching markers, the process must lead its own group (pgid equal to pid), because
  // stop_adopted signals the whole group.
  if (markers && record.pgid && *record.pgid == *record.pid) co_return true;
  // The process may have exited while its markers were read, which would make them mismatch. A
  // second probe tells that case, reported as dead, from a live process that is not ours, reported
  // as an error.
  auto op49 = identity_alive(record);
  auto again = co_await std::move(op49);
  if (!again || !*again) co_return again;
  co_return std::unexpected(base::Error("process owner markers or group mismatch; teardown refused"));
}

// Stores Stopping, stops the runtime, then stores Stopped or Failed. An unknown assignment yields
// an empty result, not an error. Stopping is stored first so that, if the runner dies midway, the
// record still shows a stop in progress.
asio::awaitable<base::Result<std::optional<AssignmentRecord>>> AgentOwner::stop_assignment(AssignmentStop command) {
  using R = base::Result<std::optional<AssignmentRecord>>;
  auto op50 = lookup_assignment(command.assignment_id, command.agent_id);
  auto found = co_await std::move(op50);
  if (!found || !*found) co_return found;
  AssignmentRecord stopping = **found;
  // Assigned directly and not through transition_to, so a stop is accepted whatever state the
  // record is in.
  stopping.state = AssignmentState::Stopping;
  stopping.touch();
  auto op51 = persist(stopping);
  auto marked = co_await std::move(op51);
  if (!marked) co_return R(std::unexpected(marked.error()));

  base::Result<void> outcome;
  if ((*found)->executor == Executor::Docker) {
    if (!shared_.docker) {
      outcome = std::unexpected(base::Error("docker executor unavailable"));
    } else {
      auto op = docker_call::stop_owned(*shared_.docker, **found);
      outcome = co_await std::move(op);
    }
  } else {
    auto op52 = stop_process_runtime(**found);
    outcome = co_await std::move(op52);
  }
  // Built from the record as it was found, so pid, pgid and identity are kept. After Failed, a
  // later stop can still locate the runtime by them.
  AssignmentRecord final_record = std::move(**found);
  final_record.state = outcome ? AssignmentState::Stopped : AssignmentState::Failed;
  final_record.touch();
  auto op53 = persist(final_record);
  auto stored = co_await std::move(op53);
  if (!stored) co_return R(std::unexpected(stored.error()));
  if (!outcome) co_return R(std::unexpected(outcome.error()));
  co_return std::optional<AssignmentRecord>(std::move(final_record));
}

// Three cases: the held child has already exited, the held child is still running, or the process
// is alive with no handle held for it.
asio::awaitable<base::Result<void>> AgentOwner::stop_process_runtime(const AssignmentRecord& record) {
  if (child_ && record.pid && child_->pid == *record.pid) {
    // An exit not yet noticed by poll_children is collected here, and the stop succeeds without a
    // signal.
    auto status = child_->child.try_wait();
    if (!status) co_return std::unexpected(status.error());
    if (*status) {
      child_.reset();
      co_return base::Result<void>();
    }
  }
  auto op54 = record_alive(record);
  auto alive = co_await std::move(op54);
  if (!alive) co_return std::unexpected(alive.error());
  if (!*alive) co_return base::Result<void>();
  if (child_) {
    executors::LaunchedProcess held = std::move(*child_);
    child_.reset();
    if (record.pid != held.pid) {
      // Put back, so the child that is really held stays supervised although the record names
      // another process.
      child_.emplace(std::move(held));
      co_return std::unexpected(base::Error("recorded process differs from supervised child"));
    }
    auto op55 = executors::stop_process(held, shared_.durations.stop);
    auto stopped = co_await std::move(op55);
    if (!stopped) {
      // The stop failed, so the handle is kept for later polls and another attempt.
      child_.emplace(std::move(held));
      co_return std::unexpected(stopped.error());
    }
    co_return base::Result<void>();
  }
  auto op56 = stop_adopted(record);
  auto r56 = co_await std::move(op56);
  co_return r56;
}

// With no child handle there is no exit status to wait for, so the end is detected by probing the
// identity again and again.
asio::awaitable<base::Result<void>> AgentOwner::stop_adopted(const AssignmentRecord& record) {
  const auto& d = shared_.durations.stop;
  auto op57 = identity_alive(record);
  auto alive = co_await std::move(op57);
  if (!alive) co_return std::unexpected(alive.error());
  // A group of 0 must not reach kill(), which would then signal the runner's own process group.
  if (!*alive || !record.pgid || *record.pgid == 0) co_return base::Result<void>();
  // A negative id addresses a whole group: pgid 4200 becomes -4200, which reaches the agent's
  // children in that group too.
  const auto group = -static_cast<pid_t>(*record.pgid);
  // SIGTERM first, then SIGKILL, each with its own waiting time and polling interval.
  for (auto [sig, wait, poll] : {std::tuple{SIGTERM, d.term_wait, d.adopted_term_poll}, std::tuple{SIGKILL, d.kill_wait, d.kill_poll}}) {
    ::kill(group, sig);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto op58 = identity_alive(record);
      auto check = co_await std::move(op58);
      if (!check) co_return std::unexpected(check.error());
      if (!*check) co_return base::Result<void>();
      // Tested after the probe, so the identity is checked at least once per signal even when the
      // wait is zero.
      if (std::chrono::steady_clock::now() >= deadline) break;
      co_await base::async::sleep(poll);
    }
  }
  co_return std::unexpected(
      base::Error(fmt::format("recorded process {} survived SIGKILL", record.pid.value_or(*record.pgid))));
}

}  // namespace runner::owner
