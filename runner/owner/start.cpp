// Carrying out one assignment_start: executor checks, replay and liveness rules, the record's move
// to starting with its MCP port, and the launch.

#include "base/async/runtime.hpp"

// GCC 12 false positives in asio's coroutine frames and in std::expected results carried through
// the blocking pool.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "base/text/text.hpp"
#include "runner/executors/identity.hpp"
#include "runner/mcp/port.hpp"
#include "runner/owner/agent_owner.hpp"
#include "runner/owner/docker_call.hpp"
#include "runner/workspace/workspace.hpp"

namespace runner::owner {

namespace asio = boost::asio;
using namespace runner::protocol;
using runner::persistence::default_agent_workdir;

namespace {
// Returned when a Docker start names no workdir and the resolved one turns out to be the owner's
// home.
constexpr std::string_view kDockerNeedsWorkdir =
    "docker executor requires an explicit workdir; the runner owner's home is not bound into containers";
}  // namespace

// The checks that need no stored state run first, so a request refused by them changes nothing.
// After that the order is: find the record, rule out a live runtime or a reused command, store
// Starting, launch, store Running. An error before prepare_start leaves the record as it was,
// apart from a dead Running record being stored as Exited.
asio::awaitable<base::Result<AssignmentRecord>> AgentOwner::start_assignment(AssignmentStart s) {
  using R = base::Result<AssignmentRecord>;
  const LaunchConfig& config = s.launch_config;
  if (auto ok = executors::validate_launch(config.executor, config); !ok) co_return R(std::unexpected(ok.error()));
  if (config.executor == Executor::Docker) {
    if (!shared_.docker_enabled) co_return R(std::unexpected(base::Error("docker executor is disabled (--no-docker)")));
    if (!shared_.docker) {
      co_return R(std::unexpected(base::Error("docker executor unavailable: daemon unreachable at boot")));
    }
  } else if (!shared_.process_enabled) {
    co_return R(std::unexpected(base::Error("process executor is disabled (--no-process)")));
  }
  // Parsed before any record is touched, so a bad port in the config fails early; prepare_start
  // uses the result.
  auto requested = runner::mcp::requested_port(config);
  if (!requested) co_return R(std::unexpected(requested.error()));

  auto op31 = lookup_assignment(s.assignment_id, s.agent_id);
  auto found = co_await std::move(op31);
  if (!found) co_return R(std::unexpected(found.error()));
  AssignmentRecord record;
  // No record yet means a first start, made from the command's own ids. It is not stored until
  // prepare_start.
  if (!*found) {
    record = AssignmentRecord::make(s.assignment_id, s.agent_id, s.launch_epoch);
  } else {
    record = std::move(**found);
    // Only a Pending record may lack a workdir here. Past Pending a runtime may have existed, and
    // resolving a default now could point it at a different directory.
    if (!record.workdir && record.state != AssignmentState::Pending) {
      co_return R(std::unexpected(base::Error("START cannot infer a missing workdir for an existing runtime")));
    }
  }
  auto fingerprint = start_fingerprint(s);
  if (!fingerprint) co_return R(std::unexpected(fingerprint.error()));
  // One command id stands for one set of inputs. If id 7 was accepted with fingerprint A, id 7
  // with fingerprint B is refused, whether or not the runtime is alive.
  if (accepted_start_ && accepted_start_->command_id == s.command_id && accepted_start_->fingerprint != *fingerprint) {
    co_return R(std::unexpected(base::Error("START command identity reused with different inputs")));
  }
  auto op32 = record_alive(record);
  auto alive = co_await std::move(op32);
  if (!alive) co_return R(std::unexpected(alive.error()));
  // A live runtime is never replaced. A repeat of the accepted inputs gets the existing record
  // back, so resending a START is harmless to the running agent; anything else is an error. After
  // a restart of the runner accepted_start_ is empty until a start succeeds, so a START for a
  // still living process is refused too.
  if (*alive) {
    if (record.state == AssignmentState::Running && accepted_start_ && accepted_start_->fingerprint == *fingerprint) {
      co_return record;
    }
    co_return R(std::unexpected(base::Error("START refused because a live runtime exists without an exact accepted replay")));
  }
  // Getting here means the runtime is dead. The same command id must not relaunch it, or a late
  // duplicate would revive an agent that has ended.
  if (accepted_start_ && accepted_start_->command_id == s.command_id) {
    co_return R(std::unexpected(base::Error("accepted START command has terminated; a fresh command is required")));
  }
  // The record says Running but the runtime is gone. The transition table has no step from Running
  // to Starting, so Exited is stored in between.
  if (record.state == AssignmentState::Running) {
    if (auto moved = record.transition_to(AssignmentState::Exited); !moved) co_return R(std::unexpected(moved.error()));
    auto op33 = persist(record);
    auto stored = co_await std::move(op33);
    if (!stored) co_return R(std::unexpected(stored.error()));
  }

  record.launch_epoch = s.launch_epoch;
  record.executor = config.executor;
  // Identity fields of the previous runtime are dropped, so a failed launch cannot leave a record
  // that points at an old process or container.
  record.pid.reset();
  record.pgid.reset();
  record.start_identity.reset();
  auto op34 = resolve_workdir(record.workdir, config.workdir, false);
  auto workdir = co_await std::move(op34);
  if (!workdir) co_return R(std::unexpected(workdir.error()));
  if (config.executor == Executor::Docker && !config.workdir) {
    // The home fallback suits a host process; bound into a container it would hand over the
    // user's keys and this runner's own state. Recorded by an earlier CREATE, it is no better.
    auto op = base::async::spawn_blocking([dir = *workdir] { return runner::workspace::is_owner_home(dir); });
    const bool home = co_await std::move(op);
    if (home) co_return R(std::unexpected(base::Error(std::string(kDockerNeedsWorkdir))));
  }
  record.workdir = workdir->string();
  // Allowed from Pending, StartingFailed, Stopped, Exited and Failed. A record still in Starting
  // or Stopping is refused here.
  if (auto moved = record.transition_to(AssignmentState::Starting); !moved) co_return R(std::unexpected(moved.error()));

  auto op35 = shared_.store.prepare_start(record, *requested);
  auto prepared = co_await std::move(op35);
  if (!prepared) co_return R(std::unexpected(prepared.error()));
  // The returned record replaces the local one, because launch reads mcp_port from it.
  record = std::move(*prepared);
  publish(entry(record));

  auto op36 = launch(record, s);
  auto launched = co_await std::move(op36);
  if (!launched) {
    // launch_container sets start_identity once a container exists. Such a record stays in
    // Starting, and poll_children later settles it by looking at the container: Running if it
    // runs, StartingFailed if not. Without a container the start has simply failed.
    const bool recorded_container = record.executor == Executor::Docker && record.start_identity.has_value();
    if (!recorded_container) (void)record.transition_to(AssignmentState::StartingFailed);
    auto op37 = persist(record);
    auto stored = co_await std::move(op37);
    if (!stored) co_return R(std::unexpected(stored.error()));
    co_return R(std::unexpected(launched.error()));
  }
  if (auto moved = record.transition_to(AssignmentState::Running); !moved) co_return R(std::unexpected(moved.error()));
  auto op38 = persist(record);
  auto stored = co_await std::move(op38);
  if (!stored) co_return R(std::unexpected(stored.error()));
  // Remembered only after Running has been stored. A start that failed leaves the previous value
  // in place, so it does not use up its command id.
  accepted_start_ = AcceptedStart{s.command_id, *fingerprint};
  co_return record;
}

// Fills the runtime fields of `record` but leaves storing them to start_assignment, except for a
// container, which launch_container stores itself. The command is copied because the MCP and
// workspace steps rewrite its launch config.
asio::awaitable<base::Result<void>> AgentOwner::launch(AssignmentRecord& record, const AssignmentStart& command) {
  AssignmentStart description = command;
  if (auto ok = runner::mcp::configure(description.launch_config, record.mcp_port); !ok) co_return ok;
  if (!record.workdir || !base::text::is_valid_utf8(*record.workdir)) {
    co_return std::unexpected(base::Error("workdir must be UTF-8"));
  }
  description.launch_config.workdir = record.workdir;
  const auto agent_dir = default_agent_workdir(shared_.state_dir, agent_id_);
  // Workspace set-up runs on the blocking pool with its own copy of the config. The changed copy
  // comes back as the result and replaces the old one.
  auto op39 = base::async::spawn_blocking([config = description.launch_config, agent_dir]() mutable {
    auto ok = runner::workspace::configure(config, agent_dir);
    return ok ? base::Result<LaunchConfig>(std::move(config)) : base::Result<LaunchConfig>(std::unexpected(ok.error()));
  });
  auto configured = co_await std::move(op39);
  if (!configured) co_return std::unexpected(configured.error());
  description.launch_config = std::move(*configured);

  // Forget the previous runtime before the new one exists. Otherwise poll_children could report
  // the old capture under the new launch. The Docker path below leaves these fields empty.
  capture_.reset();
  last_capture_states_.reset();
  last_capture_dropped_.reset();
  executable_sha256_.reset();
  launch_epoch_.reset();
  if (description.launch_config.executor == Executor::Docker) {
    auto op = launch_container(record, std::move(description), agent_dir);
    co_return co_await std::move(op);
  }

  struct Launched {
    base::Result<executors::LaunchedProcess> process;
    std::string identity;
  };
  auto op40 = base::async::spawn_blocking(
      [io = io_, runner_id = shared_.runner_id, description, agent_dir]() -> std::shared_ptr<Launched> {
        auto out = std::make_shared<Launched>(Launched{executors::launch_process(io, runner_id, description, agent_dir), {}});
        // Read in the same job, right after the launch, so little time passes in which the process
        // could end; it stays empty if the launch failed.
        if (out->process) out->identity = executors::start_identity(out->process->pid);
        return out;
      });
  auto launched = co_await std::move(op40);
  if (!launched->process) co_return std::unexpected(launched->process.error());
  executors::LaunchedProcess& process = *launched->process;
  record.pid = process.pid;
  record.pgid = process.pgid;
  record.start_identity = launched->identity;
  capture_ = std::array<logs::CaptureHealth, 2>{process.out, process.err};
  launch_epoch_ = command.launch_epoch;
  executable_sha256_ = process.executable_sha256;
  shared_.log.spawn(command, process.pid, executable_sha256_);
  // Moved last, since the lines above still read from `process`. From here on poll_children
  // watches the child.
  child_.emplace(std::move(process));
  co_return base::Result<void>();
}

// Create, record, start, then confirm. Any failure after the identity is set returns with it still
// in `record`, which is how start_assignment knows that a container may exist.
asio::awaitable<base::Result<void>> AgentOwner::launch_container(AssignmentRecord& record, AssignmentStart description,
                                                                 std::filesystem::path agent_dir) {
  auto op1 = docker_call::create(*shared_.docker, std::move(description), std::move(agent_dir));
  auto created = co_await std::move(op1);
  if (!created) co_return std::unexpected(created.error());
  record.pid.reset();
  record.pgid.reset();
  // The prefix marks the identity as a container id, as opposed to the process identity that
  // launch stores in the same field.
  record.start_identity = std::string(runner::docker::kIdentityPrefix) + *created;
  // Recorded before it is started, so the container stays known whatever happens next.
  auto op2 = persist(record);
  auto stored = co_await std::move(op2);
  if (!stored) co_return stored;
  auto op3 = docker_call::start(*shared_.docker, *created);
  auto started = co_await std::move(op3);
  if (!started) co_return started;
  // A container can start and exit at once, so a successful start call alone does not count as
  // running.
  auto op4 = docker_call::status(*shared_.docker, *created);
  auto running = co_await std::move(op4);
  if (!running) co_return std::unexpected(running.error());
  if (!*running) co_return std::unexpected(base::Error("recorded container is not running right after start"));
  co_return base::Result<void>();
}

}  // namespace runner::owner
