// The owners' Docker dispatch against a scripted engine: supervision of recorded containers
// (promotion, exits with their code, vanished containers, refused ownership), the stop that never
// touches a container it cannot prove its own, owners without a Docker executor, and the starts
// that must not hand a container the owner's home or credentials meant for another registry.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "base/encode/encode.hpp"
#include "runner/docker/executor.hpp"
#include "runner/persistence/record.hpp"
#include "runner/tests/owner_support.hpp"
#include "tests/support/fake_docker_engine.hpp"

namespace runner::owner::testing {
namespace {

using runner::persistence::AgentsStore;
using runner::persistence::AssignmentRecord;
using runner::persistence::load_agents;
using vrell::testing::FakeDockerEngine;

// The ids under which the records, the container labels and the commands must agree; a test that
// wants a foreign container changes only the label.
constexpr std::string_view kRunner = "5e0c1d2a-3b4c-4d5e-8f60-718293a4b5c6";
constexpr std::string_view kAgent = "0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3";
constexpr std::string_view kAssignment = "f1e2d3c4-b5a6-4978-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kContainer = "c0ffee";
// Holds the same container id as kContainer and as the body built by inspect(); the three have to
// change together.
const std::string kInspect = "/v1.53/containers/c0ffee/json";

// The engine's answer to an inspection. The two labels are what proves whose container it is, so
// passing another runner or agent makes it a foreign one.
std::string inspect(std::string_view runner, std::string_view agent, bool running, int exit_code) {
  return std::string(R"({"Id":"c0ffee","State":{"Running":)") + (running ? "true" : "false") +
         R"(,"ExitCode":)" + std::to_string(exit_code) + R"(},"Config":{"Labels":{"vrell.runner.id":")" +
         std::string(runner) + R"(","vrell.runner.agent_id":")" + std::string(agent) + R"("}}})";
}

// Runs real owners against a fake engine on a local socket. The order within a test matters:
// persist a record if one is needed, script the engine's answers, then call start(), because
// supervision begins inspecting from there on.
class OwnerDockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_dir_ = fresh_dir("owner-docker-state");
    engine_ = std::make_unique<FakeDockerEngine>(state_dir_ / "engine.sock");
    engine_->healthy();
  }

  // The owners go first, while the engine they talk to still exists. Some tests call this by hand
  // and the framework calls it once more; resetting an empty pointer does nothing.
  void TearDown() override { owners_.reset(); }

  // A Docker record of this runner's agent, persisted before the owners start (a runner restart).
  void persist(AssignmentState state) {
    auto r = AssignmentRecord::make(std::string(kAssignment), std::string(kAgent), 2);
    r.executor = Executor::Docker;
    r.state = state;
    r.workdir = state_dir_.string();
    // This string ties the record to its container: after a restart it is what tells the owners
    // which id to inspect.
    r.start_identity = "docker:" + std::string(kContainer);
    ASSERT_TRUE(AgentsStore(state_dir_).upsert(r));
  }

  void start(bool with_docker = true) {
    // The same number 1 is passed with each dispatch below.
    link_ = std::make_shared<RecordingLink>(1);
    auto [tx, rx] = base::async::watch::make<LinkPtr>(link_);
    // Kept in the fixture so that the sending side of the link lives as long as the owners that
    // watch it.
    publisher_.emplace(std::move(tx));
    auto store = runner::persistence::Store::create(state_dir_);
    ASSERT_TRUE(store);
    Durations d;
    // A short tick, so that tests waiting for several supervision passes stay quick.
    d.supervision_tick = 50ms;
    Shared shared{runner::lifecycle::LifecycleLog::disabled(std::string(kRunner)), std::string(kRunner), state_dir_,
                  true, true, std::move(*store), std::move(rx), d};
    // When this is skipped, `shared.docker` is left unset, which stands for a daemon that could
    // not be reached at boot.
    if (with_docker) {
      runner::docker::DockerDurations durations;
      durations.observe = 30s;
      auto made = runner::docker::DockerExecutor::connect(std::string(kRunner), engine_->socket().string(),
                                                          runner::docker::DiscoveryEnv{}, durations);
      ASSERT_TRUE(made);
      shared.docker = std::move(*made);
    }
    auto owners = rt_.block_on(Owners::create(std::move(shared), rt_.executor()));
    ASSERT_TRUE(owners) << owners.error().message();
    owners_ = std::move(*owners);
  }

  // A launch the engine lets through: the image is there, the container is made, starts and runs.
  void accept_launch(const std::string& image) {
    engine_->answer("GET", "/v1.53/images/" + image + "/json", {200, R"({"Id":"sha256:1"})", {}});
    engine_->answer("POST", "/v1.53/containers/create", {201, R"({"Id":"c0ffee"})", {}});
    engine_->answer("POST", "/v1.53/containers/c0ffee/start", {204, "", {}});
    // This answer serves each inspection after the launch as well, so supervision goes on seeing a
    // running container.
    engine_->answer("GET", kInspect, {200, inspect(kRunner, kAgent, true, 0), {}});
  }

  // The image travels as the first word of the command. The workdir is always overwritten, so
  // passing nullopt really means that none is named.
  AssignmentStart docker_start(std::string command_id, std::uint32_t epoch, std::optional<std::string> workdir,
                               std::string image = "agent:1") {
    auto s = start_command(std::move(command_id), std::string(kAssignment), std::string(kAgent), epoch, state_dir_);
    s.launch_config.executor = Executor::Docker;
    s.launch_config.command = {std::move(image)};
    s.launch_config.workdir = std::move(workdir);
    return s;
  }

  // Dispatch only says that the command was accepted; its outcome comes later over the link and is
  // matched by id. Ids must therefore differ within a test, or an older result could be taken for
  // the new one.
  std::optional<AssignmentResult> result_of(BackendEvent::Kind command, const std::string& command_id) {
    EXPECT_TRUE(owners_->dispatch(1, BackendEvent{std::move(command)}));
    return link_->wait_for<AssignmentResult>([&](const AssignmentResult& r) { return r.command_id == command_id; });
  }

  // Reads the store from disk and not the owners' memory, so it shows what a restarted runner
  // would find. It also insists on exactly one assignment.
  AssignmentRecord record() {
    auto file = load_agents(state_dir_);
    EXPECT_TRUE(file);
    EXPECT_EQ(file->assignments.size(), 1u);
    return file->assignments.at(0);
  }

  // The command id is fixed, so call this once per start().
  std::optional<AssignmentResult> stop() {
    AssignmentStop command{"stop-1", std::string(kAssignment), std::string(kAgent)};
    auto ok = owners_->dispatch(1, BackendEvent{command});
    EXPECT_TRUE(ok);
    return link_->wait_for<AssignmentResult>([](const AssignmentResult& r) { return r.command_id == "stop-1"; });
  }

  // Waits until the engine has seen `n` inspections: supervision passes that ran to their end.
  bool inspections(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // Counts from the creation of the engine, not from this call.
    while (engine_->count("GET", kInspect) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Members are destroyed in reverse order, so the runtime outlives the owners, the link and the
  // engine declared after it.
  base::async::Runtime rt_{base::async::RuntimeOptions{2, 2}};
  std::filesystem::path state_dir_;
  std::unique_ptr<FakeDockerEngine> engine_;
  std::shared_ptr<RecordingLink> link_;
  std::optional<LinkPublisher> publisher_;
  std::unique_ptr<Owners> owners_;
};

// Each row pairs a recorded state with one engine answer. The same exit means different things:
// after Running it is Exited, during Starting it is StartingFailed, and during Stopping it is
// Stopped. A container that has vanished counts as exited, but without a code.
TEST_F(OwnerDockerTest, SupervisionFollowsTheRecordedContainer) {
  struct Row {
    std::string name;
    AssignmentState before;
    FakeDockerEngine::Answer answer;
    AssignmentState after;
    std::optional<std::int32_t> exit_code;
  };
  const std::vector<Row> rows = {
      {"starting, seen running", AssignmentState::Starting, {200, inspect(kRunner, kAgent, true, 0), {}},
       AssignmentState::Running, std::nullopt},
      {"running, exited with 3", AssignmentState::Running, {200, inspect(kRunner, kAgent, false, 3), {}},
       AssignmentState::Exited, 3},
      {"starting, exited with 1", AssignmentState::Starting, {200, inspect(kRunner, kAgent, false, 1), {}},
       AssignmentState::StartingFailed, 1},
      {"stopping, exited", AssignmentState::Stopping, {200, inspect(kRunner, kAgent, false, 0), {}},
       AssignmentState::Stopped, 0},
      {"running, removed outside the runner", AssignmentState::Running, {404, R"({"message":"no such container"})", {}},
       AssignmentState::Exited, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A row needs its own state directory, engine and owners, so the fixture is rebuilt by hand;
    // otherwise the record of the previous row would still be there.
    TearDown();
    SetUp();
    persist(row.before);
    engine_->answer("GET", kInspect, row.answer);
    start();
    auto seen = link_->wait_for<AssignmentProjection>(
        [&](const AssignmentProjection& p) { return p.state == row.after; });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->executor, Executor::Docker);
    EXPECT_EQ(seen->pid, std::nullopt);
    EXPECT_EQ(seen->exit_code, row.exit_code);
    // Also relies on order: by the time the projection is seen, the new state must already be on
    // disk.
    EXPECT_EQ(record().state, row.after);
  }
}

TEST_F(OwnerDockerTest, AForeignContainerIsNeitherAdoptedNorTouched) {
  persist(AssignmentState::Running);
  // The runner label is right and only the agent differs, so one wrong label has to be enough.
  engine_->answer("GET", kInspect, {200, inspect(kRunner, "another-agent", true, 0), {}});
  start();
  // Without this wait the empty event list would prove nothing, since supervision might not have
  // looked yet.
  ASSERT_TRUE(inspections(3));
  EXPECT_TRUE(link_->events().empty());
  EXPECT_EQ(record().state, AssignmentState::Running);

  auto result = stop();
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->ok);
  EXPECT_EQ(result->error, "container ownership mismatch; refusing adoption");
  // The stop is refused and the record becomes Failed, while the container itself gets neither a
  // stop nor a delete request.
  EXPECT_EQ(record().state, AssignmentState::Failed);
  EXPECT_EQ(engine_->count("POST", "/v1.53/containers/c0ffee/stop"), 0u);
  EXPECT_EQ(engine_->count("DELETE", "/v1.53/containers/c0ffee"), 0u);
}

TEST_F(OwnerDockerTest, StopStopsAndRemovesTheOwnContainer) {
  persist(AssignmentState::Running);
  engine_->answer("GET", kInspect, {200, inspect(kRunner, kAgent, true, 0), {}});
  engine_->answer("POST", "/v1.53/containers/c0ffee/stop", {204, "", {}});
  // A container already gone when it is to be removed still counts as a successful stop.
  engine_->answer("DELETE", "/v1.53/containers/c0ffee", {404, R"({"message":"gone already"})", {}});
  start();
  auto result = stop();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->ok) << result->error.value_or("");
  EXPECT_EQ(record().state, AssignmentState::Stopped);
  EXPECT_EQ(engine_->count("POST", "/v1.53/containers/c0ffee/stop"), 1u);
  EXPECT_EQ(engine_->count("DELETE", "/v1.53/containers/c0ffee"), 1u);
}

TEST_F(OwnerDockerTest, WithoutAnExecutorDockerWorkIsRefusedAndRecordsAreLeftAlone) {
  persist(AssignmentState::Running);
  // The fake engine is up, but the owners get no executor; the last check shows that they never
  // contact it.
  start(false);
  auto begin = start_command("start-1", std::string(kAssignment), std::string(kAgent), 3, state_dir_);
  begin.launch_config.executor = Executor::Docker;
  begin.launch_config.command = {"busybox:latest"};
  ASSERT_TRUE(owners_->dispatch(1, BackendEvent{begin}));
  auto refused = link_->wait_for<AssignmentResult>([](const AssignmentResult& r) { return r.command_id == "start-1"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, "docker executor unavailable: daemon unreachable at boot");
  // A refused start leaves the older record as it was, unlike the stop below, which turns it into
  // Failed.
  EXPECT_EQ(record().state, AssignmentState::Running);

  auto result = stop();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->error, "docker executor unavailable");
  EXPECT_EQ(record().state, AssignmentState::Failed);
  EXPECT_TRUE(engine_->requests().empty());
}

TEST_F(OwnerDockerTest, ADockerStartThatNamesNoWorkdirNeverBindsTheOwnersHome) {
  // The home is looked up in the user database and not in the HOME variable; an account without an
  // entry gives null.
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  std::error_code ec;
  // Links are resolved because the record is compared with the resolved path below.
  const auto home = std::filesystem::canonical(user->pw_dir, ec);
  if (ec || !std::filesystem::is_directory(home)) GTEST_SKIP() << "the runner user has no home directory";
  const std::string refusal =
      "docker executor requires an explicit workdir; the runner owner's home is not bound into containers";
  start();
  // The engine would let the whole launch through, so a refusal can only come from the runner.
  accept_launch("agent:1");

  // Neither named nor recorded: the home fallback.
  auto refused = result_of(docker_start("start-1", 1, std::nullopt), "start-1");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error, refusal);

  // Recorded by a CREATE that named none: the home fallback all the same.
  auto created =
      result_of(AssignmentCreate{"create-1", std::string(kAssignment), std::string(kAgent), "codex", std::nullopt},
                "create-1");
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->ok) << created->error.value_or("");
  // The start that follows does find a recorded workdir, and still has to be refused because it is
  // only the fallback written down.
  EXPECT_EQ(record().workdir, home.string());
  refused = result_of(docker_start("start-2", 2, std::nullopt), "start-2");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error, refusal);
  ASSERT_TRUE(link_->wait_for<AssignmentProjection>(
      [](const AssignmentProjection& p) { return p.state == AssignmentState::StartingFailed; }));
  EXPECT_EQ(record().state, AssignmentState::StartingFailed);
  EXPECT_EQ(engine_->count("POST", "/v1.53/containers/create"), 0u);
  // A bind is written as host path, colon, container path, so the home followed by a colon would
  // show up in any request that mounted it.
  for (const auto& request : engine_->requests()) EXPECT_EQ(request.body.find(home.string() + ":"), std::string::npos);

  // A host process keeps the fallback: it gets past the workdir to its own launch error.
  auto process = start_command("start-3", std::string(kAssignment), std::string(kAgent), 3, state_dir_);
  process.launch_config.workdir.reset();
  process.launch_config.command = {(state_dir_ / "no-such-program").string()};
  // Taken before the dispatch: the failed projection of start-2 is already in the list and would
  // satisfy the wait below at once.
  const std::size_t seen = link_->events().size();
  refused = result_of(process, "start-3");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  // Only the difference matters here, so the text of the launch error is not pinned.
  EXPECT_NE(refused->error, refusal);
  ASSERT_TRUE(link_->wait_for<AssignmentProjection>(
      [](const AssignmentProjection& p) { return p.state == AssignmentState::StartingFailed; }, seen));
  EXPECT_EQ(record().workdir, home.string());
  EXPECT_EQ(record().executor, Executor::Process);
}

TEST_F(OwnerDockerTest, ADockerStartWithANamedWorkdirBindsThatDirectory) {
  const auto work = fresh_dir("owner-docker-work");
  start();
  accept_launch("agent:1");
  auto started = result_of(docker_start("start-1", 1, work.string()), "start-1");
  ASSERT_TRUE(started);
  ASSERT_TRUE(started->ok) << started->error.value_or("");
  EXPECT_EQ(record().workdir, work.string());
  std::string body;
  // If no create request was made, `body` stays empty and both searches below fail.
  for (const auto& request : engine_->requests()) {
    if (request.path == "/v1.53/containers/create") body = request.body;
  }
  // The directory is bound under its own path inside the container. The searched text stops before
  // the closing bracket, so further binds may follow.
  EXPECT_NE(body.find("\"Binds\":[\"" + work.string() + ":" + work.string() + "\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"WorkingDir\":\"" + work.string() + "\""), std::string::npos) << body;
}

// Starts with credentials for one registry and an image from another, then with a matching pair.
// In the first case nothing may be sent; in the second the pull must carry the credentials.
TEST_F(OwnerDockerTest, RegistryCredentialsGoOnlyToTheirOwnRegistry) {
  const auto work = fresh_dir("owner-docker-work");
  start();
  // The image is reported missing and a pull would succeed, so without the check the credentials
  // would go out.
  engine_->answer("GET", "/v1.53/images/evil.example/pull-me/json", {404, "{}", {}});
  engine_->answer("GET", "/v1.53/images/registry.corp.example/team/agent:1/json", {404, "{}", {}});
  engine_->answer("POST", "/v1.53/images/create", {200, "{\"status\":\"done\"}\n", {}});
  auto with_auth = [&](std::string command_id, std::uint32_t epoch, std::string image) {
    auto s = docker_start(std::move(command_id), epoch, work.string(), std::move(image));
    s.launch_config.registry_url = "registry.corp.example";
    s.launch_config.registry_auth = RegistryAuth{"corp-user", "corp-pass"};
    return s;
  };

  auto refused = result_of(with_auth("start-1", 1, "evil.example/pull-me"), "start-1");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->error,
            "registry_auth is for registry \"registry.corp.example\" but image \"evil.example/pull-me\" names registry "
            "\"evil.example\"; credentials not sent");
  EXPECT_EQ(engine_->count("POST", "/v1.53/images/create"), 0u);
  // The refusal comes even before the engine is asked whether it has the image.
  EXPECT_EQ(engine_->count("GET", "/v1.53/images/evil.example/pull-me/json"), 0u);
  for (const auto& request : engine_->requests()) EXPECT_FALSE(request.headers.get("X-Registry-Auth").has_value());

  // The registry they belong to gets them (the fake still lacks the image afterwards). A fresh
  // runner: a Docker record that never got a container cannot be proven dead, so it takes no START.
  TearDown();
  SetUp();
  start();
  // Scripted again because SetUp made a new engine that knows none of the earlier answers.
  engine_->answer("GET", "/v1.53/images/registry.corp.example/team/agent:1/json", {404, "{}", {}});
  engine_->answer("POST", "/v1.53/images/create", {200, "{\"status\":\"done\"}\n", {}});
  auto pulled = result_of(with_auth("start-2", 2, "registry.corp.example/team/agent:1"), "start-2");
  ASSERT_TRUE(pulled);
  // The pull is answered with 200, but the lookup still says 404, so the start fails after the
  // credentials were sent; that is all this half needs.
  EXPECT_EQ(pulled->error, "Docker image missing after pull");
  std::optional<std::string> header;
  for (const auto& request : engine_->requests()) {
    if (request.path == "/v1.53/images/create") header = request.headers.get("X-Registry-Auth");
  }
  ASSERT_TRUE(header);
  // The header is base64url over a JSON object, and its server address must be the registry given
  // in the launch config.
  auto decoded = base::encode::base64url_decode(*header);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(std::string(base::encode::as_text(*decoded)),
            R"({"username":"corp-user","password":"corp-pass","serveraddress":"registry.corp.example"})");
}

}  // namespace
}  // namespace runner::owner::testing
