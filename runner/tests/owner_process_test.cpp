// The owner registry driving real host-process agents (an ACP agent on the published SDK) through
// start, supervision, stop, delete, restart adoption and log capture.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "base/encode/encode.hpp"
#include "runner/executors/identity.hpp"
#include "runner/persistence/record.hpp"
#include "runner/tests/owner_support.hpp"

namespace runner::owner::testing {
namespace {

namespace json = base::json;
using runner::persistence::AgentsStore;
using runner::persistence::load_agents;

// The tests reuse these three ids, so successive commands land on the same assignment and agent
// and record() can insist on exactly one entry. The marker mismatch test is the one that restarts
// under a different runner id.
constexpr std::string_view kRunner = "0b0f3a7e-6a1c-4c59-9d7e-1f2a3b4c5d6e";
constexpr std::string_view kAgent = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kAssignment = "a1b2c3d4-0000-4000-8000-000000000001";

// Holds one Owners at a time, on directories made fresh for the test. Commands go in through
// dispatch(), and results and projections come back as events on the RecordingLink, where the wait
// helpers look for them. record() reads what was persisted. A test usually checks both sides,
// because an event alone does not show that the state reached disk.
class OwnerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_dir_ = fresh_dir("owner-state");
    workdir_ = fresh_dir("owner-work");
    start(std::string(kRunner));
  }

  // The owners go first, so no supervision is running while the leftovers are killed. Agents
  // outlive their owners, hence the explicit kill. The negative pid signals the whole process
  // group, which works because an agent leads its own group. A group that is already gone makes
  // kill fail, and that is ignored.
  void TearDown() override {
    owners_.reset();
    for (auto pid : pids_) ::kill(-static_cast<pid_t>(pid), SIGKILL);
  }

  // Used for the first start and for restarts. It raises generation_, the number dispatch() and
  // snapshots() must pass for the current link, and installs a new, empty link. It returns void
  // because ASSERT_* requires that; a failed assertion leaves this function, not its caller.
  void start(std::string runner_id) {
    link_ = std::make_shared<RecordingLink>(++generation_);
    auto [tx, rx] = base::async::watch::make<LinkPtr>(link_);
    // The sending half is kept in the fixture beyond this call, while the receiving half moves
    // into Owners through Shared.
    publisher_.emplace(std::move(tx));
    auto store = runner::persistence::Store::create(state_dir_);
    ASSERT_TRUE(store);
    Durations d;
    // Short intervals keep the tests quick: exits have to be noticed by supervision, and the agent
    // started with --ignore-term has to sit out the wait after SIGTERM before it is killed.
    d.supervision_tick = 100ms;
    d.stop.term_wait = 400ms;
    d.stop.kill_wait = 5s;
    d.stop.adopted_term_poll = 20ms;
    Shared shared{runner::lifecycle::LifecycleLog::disabled(runner_id), runner_id, state_dir_, true, true,
                  std::move(*store), std::move(rx), d};
    auto owners = rt_.block_on(Owners::create(std::move(shared), rt_.executor()));
    ASSERT_TRUE(owners) << owners.error().message();
    owners_ = std::move(*owners);
  }

  // A runner restart as far as the owners are concerned: registry and owners go, children live on.
  void restart(std::string runner_id = std::string(kRunner)) {
    // Owners are dropped before the publisher whose receiver they were given. start() then opens
    // the same state_dir_ again, so persisted records carry over, while recorded events do not:
    // link_ is replaced and later waits see only what happened after the restart.
    owners_.reset();
    publisher_.reset();
    start(std::move(runner_id));
  }

  // Success here means only that the command was taken in. A refused START or STOP also dispatches
  // fine, and its refusal arrives later as an AssignmentResult with ok == false.
  void dispatch(BackendEvent::Kind kind) {
    auto ok = owners_->dispatch(generation_, BackendEvent{std::move(kind)});
    ASSERT_TRUE(ok) << ok.error().message();
  }

  // The search begins at the oldest event of the current link. When a command id is used twice
  // this returns the first answer, so tests that reuse an id must match on something else.
  std::optional<AssignmentResult> result_of(const std::string& command_id) {
    return link_->wait_for<AssignmentResult>([&](const AssignmentResult& r) { return r.command_id == command_id; });
  }

  // Also finds the earliest match. To see a second Running projection, call wait_for directly with
  // a start index taken before the command.
  std::optional<AssignmentProjection> projection(AssignmentState state) {
    return link_->wait_for<AssignmentProjection>([state](const AssignmentProjection& p) { return p.state == state; });
  }

  // Loads the file again on every call, so it shows the persisted state at that moment. With no
  // assignments, at(0) throws and the test fails; after a delete, call load_agents directly
  // instead.
  runner::persistence::AssignmentRecord record() {
    auto file = load_agents(state_dir_);
    EXPECT_TRUE(file);
    EXPECT_EQ(file->assignments.size(), 1u);
    return file->assignments.at(0);
  }

  // Starts the agent and waits until it serves its MCP port.
  AssignmentProjection start_agent(std::vector<std::string> args = {}, std::string command_id = "start-1") {
    // A ready file left by an earlier run would satisfy the wait below before the new agent is up.
    std::filesystem::remove(workdir_ / "agent-ready.json");
    dispatch(start_command(command_id, std::string(kAssignment), std::string(kAgent), 3, workdir_, std::move(args)));
    auto result = result_of(command_id);
    EXPECT_TRUE(result && result->ok) << (result && result->error ? *result->error : "no result");
    auto running = projection(AssignmentState::Running);
    EXPECT_TRUE(running && running->pid);
    // Registered for TearDown before the wait for readiness, so an agent that never gets ready is
    // still killed. EXPECT is used throughout because a function returning a value cannot use
    // ASSERT; on failure the caller gets a projection without a pid.
    if (running && running->pid) pids_.push_back(*running->pid);
    EXPECT_TRUE(wait_for_file(workdir_ / "agent-ready.json"));
    return running.value_or(AssignmentProjection{});
  }

  base::async::Runtime rt_{base::async::RuntimeOptions{2, 4}};
  std::filesystem::path state_dir_;
  std::filesystem::path workdir_;
  std::shared_ptr<RecordingLink> link_;
  std::optional<LinkPublisher> publisher_;
  std::unique_ptr<Owners> owners_;
  std::uint64_t generation_ = 0;
  std::vector<std::uint32_t> pids_;
};

// Script and path are each wrapped in single quotes for the shell, so neither may contain one.
// With -e there is no script file in argv, which makes the path process.argv[1]. The result is
// whatever was printed to stdout; nullopt means the pipe could not be opened.
std::optional<std::string> run_node(const std::string& script, const std::filesystem::path& file) {
  const std::string cmd = std::string(VRELL_NODE) + " -e '" + script + "' '" + file.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), &::pclose);
  if (!pipe) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe.get())) out.append(buf, n);
  return out;
}

TEST_F(OwnerProcessTest, StartLaunchesAgentWithMarkersPortAndClearedEnvironment) {
  ::setenv("ASSIGN_TEST_API_KEY", "must-not-leak", 1);
  ::setenv("HTTP_PROXY", "http://runner-proxy:1", 1);
  // Built by hand because env and secrets must be set. The two variables just put into the
  // runner's environment must not reach the agent, while the launch's own http_proxy must. Names
  // are case-sensitive, so http_proxy and HTTP_PROXY are checked separately.
  auto start = start_command("start-1", std::string(kAssignment), std::string(kAgent), 3, workdir_);
  start.launch_config.env["http_proxy"] = "http://launch-proxy:2";
  start.launch_config.secrets["AGENT_TOKEN"] = "t0k";
  dispatch(start);
  auto result = result_of("start-1");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok) << result->error.value_or("");
  EXPECT_EQ(result->launch_epoch, 3u);
  auto running = projection(AssignmentState::Running);
  ASSERT_TRUE(running && running->pid);
  pids_.push_back(*running->pid);
  EXPECT_EQ(running->workdir, workdir_.string());
  EXPECT_EQ(running->executor, Executor::Process);
  // The result comes before the running projection, and nothing projects `starting`.
  const auto events = link_->events();
  ASSERT_GE(events.size(), 2u);
  // The event list was copied after Running had been seen, so a result at index 0 proves that it
  // was sent ahead of the projection.
  EXPECT_TRUE(std::holds_alternative<AssignmentResult>(events[0].kind));
  for (const auto& e : events) {
    if (auto* p = std::get_if<AssignmentProjection>(&e.kind)) {
      EXPECT_NE(p->state, AssignmentState::Starting);
    }
  }
  ASSERT_TRUE(wait_for_file(workdir_ / "agent-ready.json"));

  const auto rec = record();
  EXPECT_EQ(rec.state, AssignmentState::Running);
  EXPECT_EQ(rec.pid, running->pid);
  EXPECT_EQ(rec.pgid, running->pid);
  // Computed again from the live process. The recorded value is what lets a restarted runner tell
  // this process from a later one that got the same pid.
  EXPECT_EQ(rec.start_identity, runner::executors::start_identity(*running->pid));
  ASSERT_TRUE(rec.mcp_port);
  EXPECT_GE(*rec.mcp_port, 18521);

  // The process leads its own group.
  const auto stat = read_text("/proc/" + std::to_string(*running->pid) + "/stat");
  // The command name in parentheses may itself contain spaces or parentheses, so parsing starts
  // two characters after the last ')'. From "4242 (node) S 4200 4242 ..." the three reads give S,
  // 4200 and 4242, the last being the process group.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, ppid, pgrp;
  fields >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, std::to_string(*running->pid));

  auto seen = json::parse(read_text(workdir_ / "agent-start.json"));
  ASSERT_TRUE(seen);
  const auto& env = seen->find("env")->as_object();
  // An absent variable gives nullopt, which differs from one set to an empty string. The nullopt
  // rows below therefore demand that the name is missing altogether.
  auto var = [&](std::string_view name) -> std::optional<std::string> {
    const auto* v = env.find(name);
    return v ? std::optional<std::string>(v->as_string()) : std::nullopt;
  };
  const std::string agent_dir = (state_dir_ / "agent" / std::string(kAgent)).string();
  struct Case {
    std::string_view name;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"VRELL_ACP_MCP_PORT", std::to_string(*rec.mcp_port)},
      {"VRELL_ACP_MCP_SERVER", "http://127.0.0.1:" + std::to_string(*rec.mcp_port) + "/mcp"},
      {"VRELL_RUNNER_ID", std::string(kRunner)},
      {"VRELL_RUNNER_AGENT_ID", std::string(kAgent)},
      {"VRELL_RUNNER_LAUNCH_EPOCH", "3"},
      {"CLAUDE_CONFIG_DIR", agent_dir + "/.claude"},
      {"CODEX_HOME", agent_dir + "/.codex"},
      {"AGENT_TOKEN", "t0k"},
      {"http_proxy", "http://launch-proxy:2"},
      {"HTTP_PROXY", std::nullopt},
      {"ASSIGN_TEST_API_KEY", std::nullopt},
      {"VRELL_SOURCE_DIR", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(var(c.name), c.want) << c.name;
  // The value depends on the host, so only its presence is checked.
  EXPECT_TRUE(var("PATH").has_value());
  EXPECT_EQ(seen->find("cwd")->as_string(), workdir_.string());
  ::unsetenv("ASSIGN_TEST_API_KEY");
  ::unsetenv("HTTP_PROXY");

  // agents.json is exactly what JSON.stringify(v, null, 2) + "\n" writes for its own content.
  const auto file = state_dir_ / "agents.json";
  // Parsing and writing the file again in Node keeps its content and key order, so the byte
  // comparison exposes differences in indentation, escaping or number format.
  auto restringified = run_node("const fs=require(\"fs\");process.stdout.write(JSON.stringify(JSON.parse(fs.readFileSync(process.argv[1],\"utf8\")),null,2)+\"\\n\")", file);
  ASSERT_TRUE(restringified);
  EXPECT_EQ(read_text(file), *restringified);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The inventory entry follows the record.
  auto snaps = owners_->snapshots(generation_);
  ASSERT_EQ(snaps.size(), 1u);
  ASSERT_TRUE(snaps[0].reply);
  // The reply is awaited first, so the entry is read after the owner has answered this snapshot
  // request.
  auto reply = rt_.block_on(snaps[0].reply->recv());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(*reply);
  auto entry = snaps[0].entry.borrow();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, AssignmentState::Running);
  EXPECT_EQ(entry->pid, running->pid);
  EXPECT_EQ(entry->assignment_id, kAssignment);
}

TEST_F(OwnerProcessTest, KilledAgentBecomesExitedWithSignal) {
  auto running = start_agent();
  ASSERT_TRUE(running.pid);
  // The positive pid hits the agent alone, outside any STOP command, so supervision has to
  // discover the death by itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(*running.pid), SIGKILL), 0);
  auto exited = projection(AssignmentState::Exited);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->signal, 9);
  // A process ended by a signal has no exit code, so exactly one of the two fields is set. The
  // exit code test checks the opposite case.
  EXPECT_FALSE(exited->exit_code);
  EXPECT_FALSE(exited->pid);
  EXPECT_EQ(record().state, AssignmentState::Exited);

  // The same START again: its runtime has ended, so it needs a fresh command id...
  dispatch(start_command("start-1", std::string(kAssignment), std::string(kAgent), 3, workdir_));
  auto refused = result_of("start-1");
  // (the first result with this id is the original success; wait for the refusal after it)
  refused = link_->wait_for<AssignmentResult>([](const AssignmentResult& r) { return !r.ok; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "accepted START command has terminated; a fresh command is required");
  // ...and a fresh one relaunches under the same MCP port.
  const auto port = record().mcp_port;
  std::filesystem::remove(workdir_ / "agent-ready.json");
  // Taken before the dispatch so that the wait skips the first run's Running projection, which
  // would otherwise match at once and hand back the dead pid.
  const auto before = link_->events().size();
  dispatch(start_command("start-2", std::string(kAssignment), std::string(kAgent), 4, workdir_));
  auto again = link_->wait_for<AssignmentProjection>(
      [](const AssignmentProjection& p) { return p.state == AssignmentState::Running; }, before);
  ASSERT_TRUE(again && again->pid);
  pids_.push_back(*again->pid);
  EXPECT_EQ(record().mcp_port, port);
  EXPECT_EQ(record().launch_epoch, 4u);
}

TEST_F(OwnerProcessTest, AgentExitCodeReachesTheProjection) {
  // Sent directly, since start_agent() would insist on a Running projection and a ready file, and
  // this run is only about how it ends.
  dispatch(start_command("start-1", std::string(kAssignment), std::string(kAgent), 2, workdir_, {"--exit", "3"}));
  auto exited = projection(AssignmentState::Exited);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code, 3);
  EXPECT_FALSE(exited->signal);
  EXPECT_EQ(record().state, AssignmentState::Exited);
  // Supervision settled the record; the inventory entry has no pid once the runtime is gone.
  auto snaps = owners_->snapshots(generation_);
  ASSERT_EQ(snaps.size(), 1u);
  ASSERT_TRUE(snaps[0].reply);
  ASSERT_TRUE(rt_.block_on(snaps[0].reply->recv()));
  auto entry = snaps[0].entry.borrow();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->state, AssignmentState::Exited);
  EXPECT_FALSE(entry->pid);
}

TEST_F(OwnerProcessTest, ReplayOfRunningStartLaunchesNothing) {
  auto running = start_agent();
  const auto before = link_->events().size();
  // Same inputs under a new command id: an exact replay.
  dispatch(start_command("start-other", std::string(kAssignment), std::string(kAgent), 3, workdir_));
  auto replay = result_of("start-other");
  ASSERT_TRUE(replay);
  EXPECT_TRUE(replay->ok);
  // Any projection after the replay will do: whichever comes first must still carry the original
  // pid, which shows that no second process was started.
  auto p = link_->wait_for<AssignmentProjection>([](const AssignmentProjection&) { return true; }, before);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->pid, running.pid);
  EXPECT_EQ(record().pid, running.pid);
  // The same command id with other inputs is refused.
  dispatch(start_command("start-1", std::string(kAssignment), std::string(kAgent), 9, workdir_));
  // Matches on failure because result_of("start-1") would return the original success. The
  // differing input is the launch epoch, 9 instead of 3.
  auto reused = link_->wait_for<AssignmentResult>([](const AssignmentResult& r) { return !r.ok; });
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->error, "START command identity reused with different inputs");
}

TEST_F(OwnerProcessTest, StopEscalatesToKillThenDeleteRemovesEverything) {
  auto running = start_agent({"--ignore-term"});
  dispatch(AssignmentStop{"stop-1", std::string(kAssignment), std::string(kAgent)});
  auto stopped = result_of("stop-1");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->ok) << stopped->error.value_or("");
  auto p = projection(AssignmentState::Stopped);
  ASSERT_TRUE(p);
  EXPECT_EQ(record().state, AssignmentState::Stopped);
  // SIGTERM was ignored; the group is gone all the same.
  EXPECT_NE(::kill(static_cast<pid_t>(*running.pid), 0), 0);

  const auto agent_dir = state_dir_ / "agent" / std::string(kAgent);
  // Confirms that a stop keeps the agent's directory and logs, so their absence further down is
  // the work of the delete.
  EXPECT_TRUE(std::filesystem::exists(agent_dir / ".quellan" / "agent.err.log"));
  dispatch(AssignmentDelete{"delete-1", std::string(kAssignment), std::string(kAgent)});
  auto deleted = result_of("delete-1");
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->ok) << deleted->error.value_or("");
  EXPECT_TRUE(load_agents(state_dir_)->assignments.empty());
  EXPECT_FALSE(std::filesystem::exists(agent_dir));
  EXPECT_TRUE(std::filesystem::exists(workdir_));  // the working directory is the user's
}

TEST_F(OwnerProcessTest, RestartAdoptsLiveAgentByIdentityAndMarkers) {
  auto running = start_agent();
  // Only the owners are replaced. The agent runs on, and its record is read back from the same
  // state directory.
  restart();
  // The accepted START was lost with the restart; the live runtime is proven ours.
  dispatch(start_command("start-after", std::string(kAssignment), std::string(kAgent), 3, workdir_));
  auto refused = result_of("start-after");
  ASSERT_TRUE(refused);
  // The inputs equal those of the original START, which without a restart would count as a replay
  // and succeed. The refusal must leave the agent and its Running record untouched, as the next
  // check and the stop show.
  EXPECT_EQ(refused->error, "START refused because a live runtime exists without an exact accepted replay");
  EXPECT_EQ(record().state, AssignmentState::Running);

  // The adopted process is stopped through its recorded group.
  dispatch(AssignmentStop{"stop-adopted", std::string(kAssignment), std::string(kAgent)});
  auto stopped = result_of("stop-adopted");
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->ok) << stopped->error.value_or("");
  EXPECT_EQ(record().state, AssignmentState::Stopped);
  // Tests the pid together with its start identity, so an unrelated process that has since taken
  // the pid would not count as alive.
  auto alive = runner::executors::process_identity_alive({running.pid, record().start_identity,
                                                          AssignmentState::Stopped, false});
  ASSERT_TRUE(alive);
  EXPECT_FALSE(*alive);
}

TEST_F(OwnerProcessTest, RestartRefusesAgentWhoseMarkersDoNotMatch) {
  auto running = start_agent();
  // The agent still carries the first runner's id in its environment, so its markers disagree with
  // the restarted runner although pid and start identity are right.
  restart("ffffffff-ffff-4fff-8fff-ffffffffffff");
  dispatch(AssignmentStop{"stop-foreign", std::string(kAssignment), std::string(kAgent)});
  auto refused = result_of("stop-foreign");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "process owner markers or group mismatch; teardown refused");
  EXPECT_EQ(record().state, AssignmentState::Failed);
  // Signal 0 delivers nothing and only asks whether the pid exists. The surviving agent is left to
  // TearDown.
  EXPECT_EQ(::kill(static_cast<pid_t>(*running.pid), 0), 0);  // nothing was signalled
}

TEST_F(OwnerProcessTest, RestartTreatsChangedStartIdentityAsGone) {
  auto running = start_agent();
  // The owners must be gone before the record is edited, so that no running owner can write over
  // the change. The second reset inside restart() then finds nothing to drop.
  owners_.reset();
  // The pid now "belongs to another process": its recorded start identity no longer matches.
  auto rec = record();
  rec.start_identity = "1:0";
  ASSERT_TRUE(AgentsStore(state_dir_).upsert(rec));
  restart();
  // No command is sent after the restart; the projection must come from the owners examining the
  // stored record on their own. With the exit inferred from a mismatch, there is no signal to
  // report.
  auto exited = projection(AssignmentState::Exited);
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->signal);
  EXPECT_EQ(::kill(static_cast<pid_t>(*running.pid), 0), 0);  // left alone
}

TEST_F(OwnerProcessTest, CapturedOutputRotatesAndTailObeysLimits) {
  dispatch(start_command("flood", std::string(kAssignment), std::string(kAgent), 1, workdir_,
                         {"--flood", std::to_string(5 * 1048576)}));
  auto exited = projection(AssignmentState::Exited);
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code, 0);
  // The exit can be seen before the drain thread has written the last bytes: ask until the
  // capture reports the stream complete.
  std::optional<AssignmentLogResult> tail;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
    const auto before = link_->events().size();
    // A new id and a new start index in every round keep an earlier, incomplete answer from being
    // taken for the current one.
    const std::string id = "tail-" + std::to_string(i);
    dispatch(AssignmentLogTail{id, std::string(kAssignment), std::string(kAgent), LogSource::Stdout,
                               LogGeneration::Current, 3000, 2});
    tail = link_->wait_for<AssignmentLogResult>([&](const AssignmentLogResult& r) { return r.command_id == id; }, before);
    ASSERT_TRUE(tail && tail->capture);
    if (tail->capture->state == "complete") break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(tail && tail->capture);
  EXPECT_EQ(tail->capture->state, "complete");
  // The flood asks for 5242880 bytes while the two files checked below hold at most 2097152
  // together, so output lost to rotation is not counted as dropped.
  EXPECT_EQ(tail->capture->dropped_bytes, 0u);

  const auto dir = state_dir_ / "agent" / std::string(kAgent) / ".quellan";
  for (const char* name : {"agent.out.log", "agent.out.log.1"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    EXPECT_LE(st.st_size, 1048576) << name;
    EXPECT_GT(st.st_size, 0) << name;
  }
  // The rotated file must hold more than 983040 bytes: rotation happens close to the 1 MiB limit,
  // not long before it.
  EXPECT_GT(std::filesystem::file_size(dir / "agent.out.log.1"), 1048576u - 65536u);
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.out.log.2"));

  // The last two lines found in the last 3000 bytes of the current file.
  const auto current = read_text(dir / "agent.out.log");
  const std::string window = current.substr(current.size() > 3000 ? current.size() - 3000 : 0);
  // Starting at size - 2 steps over the newline that ends the last line. For "aa\nbb\ncc\n", of
  // size 9, the search from 7 finds 5, the next one from 4 finds 2, and expected becomes
  // "bb\ncc\n".
  const auto last = window.rfind('\n', window.size() - 2);
  // If last is 0, last - 1 would wrap around to npos and search the whole window again. Finding no
  // earlier newline means that the window holds at most two lines and is expected in full.
  const auto before_last = last == std::string::npos || last == 0 ? std::string::npos : window.rfind('\n', last - 1);
  const std::string expected = window.substr(before_last == std::string::npos ? 0 : before_last + 1);
  EXPECT_FALSE(tail->unavailable);
  // Either limit sets the flag: the file is longer than 3000 bytes, or the two-line limit cut the
  // window further. In the 9-byte example only the second applies, since 6 < 9.
  EXPECT_EQ(tail->truncated, current.size() > 3000 || expected.size() < window.size());
  ASSERT_TRUE(tail->content_base64);
  auto bytes = base::encode::base64_decode(*tail->content_base64);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), expected);
  EXPECT_EQ(tail->launch_epoch, 1u);
  EXPECT_TRUE(tail->executable_sha256.has_value());
}

TEST_F(OwnerProcessTest, FailedLaunchOfCreatedAssignmentProjectsStartingFailed) {
  // Creating first gives the later START an existing Pending assignment to fail on, and already
  // sets up the agent's directory before any launch.
  dispatch(AssignmentCreate{"create-1", std::string(kAssignment), std::string(kAgent), "codex", workdir_.string()});
  auto created = result_of("create-1");
  ASSERT_TRUE(created && created->ok) << (created && created->error ? *created->error : "");
  EXPECT_TRUE(std::filesystem::is_directory(state_dir_ / "agent" / std::string(kAgent) / ".codex"));
  EXPECT_EQ(record().state, AssignmentState::Pending);

  auto start = start_command("bad-start", std::string(kAssignment), std::string(kAgent), 1, workdir_);
  // The command has one element, so it is not empty; it is refused because that element is nothing
  // but spaces.
  start.launch_config.command = {"  "};
  dispatch(start);
  auto refused = result_of("bad-start");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "launch command[0] must not be blank");
  auto failed = projection(AssignmentState::StartingFailed);
  ASSERT_TRUE(failed);
  EXPECT_EQ(record().state, AssignmentState::StartingFailed);
}

TEST_F(OwnerProcessTest, ShutdownTeardownStopsEveryRuntime) {
  auto running = start_agent();
  // Stops the runtimes without any STOP command and blocks until the teardown has finished, so the
  // record and the process can be checked right after it.
  auto teardown = rt_.block_on(owners_->stop_owned_runtimes());
  EXPECT_EQ(teardown.confirmed, 1u);
  EXPECT_TRUE(teardown.errors.empty());
  EXPECT_EQ(record().state, AssignmentState::Stopped);
  // Signal 0 still succeeds on a zombie, so a failure here means that the agent was reaped as well
  // as killed.
  EXPECT_NE(::kill(static_cast<pid_t>(*running.pid), 0), 0);
}

}  // namespace
}  // namespace runner::owner::testing
