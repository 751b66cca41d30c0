// Daemon faults a real engine cannot be made to show, against a scripted engine on a unix socket:
// probe texts and limits, ownership proof, removal rules and what a refused pull may say.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "runner/tests/docker_support.hpp"
#include "base/async/runtime.hpp"
#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "runner/docker/executor.hpp"
#include "tests/support/fake_docker_engine.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runner::docker::DockerDurations;
using runner::docker::DockerExecutor;
using vrell::testing::FakeDockerEngine;

namespace {

using runner::docker::test::owned;
using runner::docker::test::status;
using runner::docker::test::stop_owned;

template <class T>
T run(boost::asio::awaitable<T> body) {
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  return runtime.block_on(std::move(body));
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<FakeDockerEngine> engine;
  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "docker-fake-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    engine = std::make_unique<FakeDockerEngine>(dir / "engine.sock");
  }
  ~Fixture() {
    engine.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  DockerExecutor executor(DockerDurations durations = {}) const {
    auto made = DockerExecutor::connect("runner-1", engine->socket().string(), runner::docker::DiscoveryEnv{}, durations);
    EXPECT_TRUE(made.has_value());
    return *made;
  }
};

boost::asio::awaitable<base::Result<void>> ping(DockerExecutor e) {
  auto op = e.ping();
  co_return co_await std::move(op);
}
boost::asio::awaitable<base::Result<void>> ensure(DockerExecutor e, std::string image,
                                                  runner::protocol::LaunchConfig config) {
  auto op = e.ensure_image(std::move(image), std::move(config));
  co_return co_await std::move(op);
}

runner::persistence::AssignmentRecord record(std::optional<std::string> identity, std::string agent = "agent-1") {
  auto r = runner::persistence::AssignmentRecord::make("assignment-1", std::move(agent), 3);
  r.executor = runner::protocol::Executor::Docker;
  r.start_identity = std::move(identity);
  return r;
}

std::string inspect(const std::string& id, const std::string& runner, const std::string& agent, bool running) {
  return R"({"Id":")" + id + R"(","State":{"Status":")" + (running ? "running" : "exited") + R"(","Running":)" +
         (running ? "true" : "false") + R"(,"ExitCode":3},"Config":{"Labels":{"vrell.runner.id":")" + runner +
         R"(","vrell.runner.agent_id":")" + agent + R"(","vrell.runner.launch_epoch":"99"}}})";
}

}  // namespace

TEST(DockerFake, PingTexts) {
  struct Row {
    std::string name;
    FakeDockerEngine::Answer ping;
    FakeDockerEngine::Answer info;
    std::vector<std::string> chain_head;  // expected leading messages; empty means success
  };
  const std::vector<Row> rows = {
      {"linux daemon", {200, "OK", {}}, {200, R"({"OSType":"linux"})", {}}, {}},
      {"ping refused", {500, R"({"message":"boom"})", {}}, {200, R"({"OSType":"linux"})", {}},
       {"ping docker daemon", "docker daemon answered 500: boom"}},
      {"info fails", {200, "OK", {}}, {500, "{}", {}}, {"inspect docker daemon mode"}},
      {"info undecodable", {200, "OK", {}}, {200, "not json", {}}, {"inspect docker daemon mode"}},
      {"windows daemon", {200, "OK", {}}, {200, R"({"OSType":"windows"})", {}},
       {"Docker executor requires Linux containers; switch Docker Desktop to Linux-container mode"}},
      {"OSType missing", {200, "OK", {}}, {200, R"({"ID":"x"})", {}},
       {"Docker executor requires Linux containers; switch Docker Desktop to Linux-container mode"}},
      {"OSType of another case", {200, "OK", {}}, {200, R"({"OSType":"Linux"})", {}},
       {"Docker executor requires Linux containers; switch Docker Desktop to Linux-container mode"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.engine->answer("GET", "/v1.53/_ping", row.ping);
    f.engine->answer("GET", "/v1.53/info", row.info);
    auto outcome = run(ping(f.executor()));
    if (row.chain_head.empty()) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().report();
      EXPECT_TRUE(runner::docker::docker_available(f.engine->socket().string(), {}));
    } else {
      ASSERT_FALSE(outcome.has_value());
      auto chain = outcome.error().chain();
      ASSERT_GE(chain.size(), row.chain_head.size());
      for (std::size_t i = 0; i < row.chain_head.size(); ++i) EXPECT_EQ(chain[i], row.chain_head[i]);
      EXPECT_FALSE(runner::docker::docker_available(f.engine->socket().string(), {}));
    }
  }
}

TEST(DockerFake, ProbeGivesUpAtItsLimitWhilePingWaits) {
  Fixture f;
  f.engine->answer("GET", "/v1.53/_ping", {200, "OK", {}});
  f.engine->answer("GET", "/v1.53/info", {200, R"({"OSType":"linux"})", 2500ms});
  DockerDurations durations;
  durations.probe = 300ms;
  EXPECT_FALSE(runner::docker::probe_docker_on_thread(f.engine->socket().string(), {}, durations));
  // The session's ping has only the request time-out and so waits for the slow answer.
  auto outcome = run(ping(f.executor(durations)));
  EXPECT_TRUE(outcome.has_value()) << outcome.error().report();
}

TEST(DockerFake, ProbeWithoutDaemonIsFalse) {
  Fixture f;
  EXPECT_FALSE(runner::docker::probe_docker_on_thread((f.dir / "absent.sock").string(), {}));
}

TEST(DockerFake, AdoptionRequiresTheOwnershipProof) {
  const std::string id = "c0ffee";
  const std::string path = "/v1.53/containers/" + id + "/json";
  struct Row {
    std::string name;
    std::optional<std::string> identity;
    FakeDockerEngine::Answer answer;
    std::string expect;  // "state", "gone" or an error text
  };
  const std::vector<Row> rows = {
      {"own container", "docker:" + id, {200, inspect(id, "runner-1", "agent-1", true), {}}, "state"},
      {"other agent", "docker:" + id, {200, inspect(id, "runner-1", "agent-2", true), {}},
       "container ownership mismatch; refusing adoption"},
      {"other runner", "docker:" + id, {200, inspect(id, "runner-2", "agent-1", true), {}},
       "container ownership mismatch; refusing adoption"},
      {"re-created under the same name", "docker:" + id, {200, inspect("beef", "runner-1", "agent-1", true), {}},
       "container ownership mismatch; refusing adoption"},
      {"labels removed", "docker:" + id, {200, R"({"Id":"c0ffee","State":{"Running":true},"Config":{}})", {}},
       "container ownership mismatch; refusing adoption"},
      {"no State", "docker:" + id, {200, R"({"Id":"c0ffee","Config":{"Labels":{"vrell.runner.id":"runner-1",)"
                                        R"("vrell.runner.agent_id":"agent-1"}}})", {}}, "gone"},
      {"removed outside the runner", "docker:" + id, {404, R"({"message":"no such container"})", {}}, "gone"},
      {"daemon failing", "docker:" + id, {500, R"({"message":"storage broken"})", {}},
       "docker daemon answered 500: storage broken"},
      {"slow daemon", "docker:" + id, {200, inspect(id, "runner-1", "agent-1", true), 3000ms},
       "container observation timed out; state unknown"},
      {"no identity", std::nullopt, {}, "container record lacks immutable identity; refusing adoption"},
      {"pid identity", "pid:42:1234", {}, "container record lacks immutable identity; refusing adoption"},
      {"capital prefix", "Docker:" + id, {}, "container record lacks immutable identity; refusing adoption"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.engine->answer("GET", path, row.answer);
    DockerDurations durations;
    durations.observe = 400ms;
    auto outcome = run(owned(f.executor(durations), record(row.identity)));
    if (row.expect == "state") {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
      ASSERT_TRUE(outcome->has_value());
      EXPECT_EQ(base::json::write_compact(**outcome), R"({"Status":"running","Running":true,"ExitCode":3})");
    } else if (row.expect == "gone") {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().report();
      EXPECT_FALSE(outcome->has_value());
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), row.expect);
    }
    if (!row.identity || !row.identity->starts_with("docker:")) {
      EXPECT_TRUE(f.engine->requests().empty());
    }
  }
}

TEST(DockerFake, StopOwnedLeavesForeignContainersAlone) {
  Fixture f;
  f.engine->answer("GET", "/v1.53/containers/c1/json", {200, inspect("c1", "runner-1", "agent-2", true), {}});
  auto outcome = run(stop_owned(f.executor(), record("docker:c1")));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "container ownership mismatch; refusing adoption");
  EXPECT_EQ(f.engine->count("POST", "/v1.53/containers/c1/stop"), 0u);
  EXPECT_EQ(f.engine->count("DELETE", "/v1.53/containers/c1"), 0u);
}

TEST(DockerFake, StopAndRemoveRules) {
  struct Row {
    std::string name;
    FakeDockerEngine::Answer inspect;
    FakeDockerEngine::Answer stop;
    FakeDockerEngine::Answer remove;
    std::size_t stops;
    std::size_t removes;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"running: stop then remove", {200, inspect("c1", "runner-1", "agent-1", true), {}}, {204, "", {}},
       {204, "", {}}, 1, 1, ""},
      {"exited: removed without a stop", {200, inspect("c1", "runner-1", "agent-1", false), {}}, {204, "", {}},
       {204, "", {}}, 0, 1, ""},
      {"gone before the remove", {200, inspect("c1", "runner-1", "agent-1", true), {}}, {204, "", {}},
       {404, R"({"message":"no such container"})", {}}, 1, 1, ""},
      {"vanished: nothing sent", {404, "{}", {}}, {204, "", {}}, {204, "", {}}, 0, 0, ""},
      {"stop refused", {200, inspect("c1", "runner-1", "agent-1", true), {}}, {500, R"({"message":"x"})", {}},
       {204, "", {}}, 1, 0, "stop container c1"},
      {"remove refused", {200, inspect("c1", "runner-1", "agent-1", false), {}}, {204, "", {}},
       {409, R"({"message":"in use"})", {}}, 0, 1, "remove container c1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.engine->answer("GET", "/v1.53/containers/c1/json", row.inspect);
    f.engine->answer("POST", "/v1.53/containers/c1/stop", row.stop);
    f.engine->answer("DELETE", "/v1.53/containers/c1", row.remove);
    auto outcome = run(stop_owned(f.executor(), record("docker:c1")));
    if (row.error.empty()) {
      EXPECT_TRUE(outcome.has_value()) << outcome.error().report();
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().message(), row.error);
    }
    EXPECT_EQ(f.engine->count("POST", "/v1.53/containers/c1/stop"), row.stops);
    EXPECT_EQ(f.engine->count("DELETE", "/v1.53/containers/c1"), row.removes);
    for (const auto& r : f.engine->requests()) {
      if (r.method == "POST" && r.path.ends_with("/stop")) {
        EXPECT_EQ(r.query, "t=5");
      }
      if (r.method == "DELETE") {
        EXPECT_EQ(r.query, "v=true&force=true&link=false");
      }
    }
  }
}

TEST(DockerFake, StatusTable) {
  Fixture f;
  f.engine->answer("GET", "/v1.53/containers/run/json", {200, R"({"State":{"Running":true}})", {}});
  f.engine->answer("GET", "/v1.53/containers/exit/json", {200, R"({"State":{"Running":false}})", {}});
  f.engine->answer("GET", "/v1.53/containers/nostate/json", {200, R"({"Id":"nostate"})", {}});
  f.engine->answer("GET", "/v1.53/containers/gone/json", {404, "{}", {}});
  f.engine->answer("GET", "/v1.53/containers/bad/json", {500, R"({"message":"down"})", {}});
  EXPECT_EQ(run(status(f.executor(), "run")), true);
  EXPECT_EQ(run(status(f.executor(), "exit")), false);
  EXPECT_EQ(run(status(f.executor(), "nostate")), false);
  EXPECT_EQ(run(status(f.executor(), "gone")), false);
  auto failed = run(status(f.executor(), "bad"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "inspect container bad");
  // An id cannot step to another path: it stays one encoded segment.
  f.engine->answer("GET", "/v1.53/containers/..%2Fimages%2Fx/json", {200, R"({"State":{"Running":true}})", {}});
  EXPECT_EQ(run(status(f.executor(), "../images/x")), true);
  EXPECT_EQ(f.engine->count("GET", "/v1.53/containers/..%2Fimages%2Fx/json"), 1u);
}

TEST(DockerFake, PullMessagesCarryNothingFromTheRegistry) {
  runner::protocol::LaunchConfig config;
  config.executor = runner::protocol::Executor::Docker;
  config.registry_url = "registry.example";
  config.registry_auth = runner::protocol::RegistryAuth{"user", "hunter2"};
  const std::string image = "registry.example/team/agent:1";
  const std::string inspect_path = "/v1.53/images/" + image + "/json";
  {
    Fixture f;  // present: no pull even with credentials
    f.engine->answer("GET", inspect_path, {200, R"({"Id":"sha256:1"})", {}});
    auto outcome = run(ensure(f.executor(), image, config));
    EXPECT_TRUE(outcome.has_value());
    EXPECT_EQ(f.engine->count("POST", "/v1.53/images/create"), 0u);
  }
  {
    Fixture f;  // refused in the progress stream
    f.engine->answer("GET", inspect_path, {404, "{}", {}});
    f.engine->answer("POST", "/v1.53/images/create",
                     {200, "{\"status\":\"Pulling\"}\n{\"errorDetail\":{\"message\":\"unauthorized hunter2\"},"
                           "\"error\":\"unauthorized hunter2\"}\n", {}});
    auto outcome = run(ensure(f.executor(), image, config));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().report(), "Docker image pull failed; check image access and registry_auth credentials");
    auto requests = f.engine->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].query, "fromImage=registry.example%2Fteam%2Fagent%3A1&platform=");
    auto header = requests[1].headers.get("X-Registry-Auth");
    ASSERT_TRUE(header.has_value());
    auto decoded = base::encode::base64url_decode(*header);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(base::encode::as_text(*decoded)),
              R"({"username":"user","password":"hunter2","serveraddress":"registry.example"})");
  }
  {
    Fixture f;  // refused with a status
    f.engine->answer("GET", inspect_path, {404, "{}", {}});
    f.engine->answer("POST", "/v1.53/images/create", {500, R"({"message":"denied"})", {}});
    auto outcome = run(ensure(f.executor(), image, config));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().report(), "Docker image pull failed; check image access and registry_auth credentials");
  }
  {
    Fixture f;  // the pull claims success but the image is still absent
    f.engine->answer("GET", inspect_path, {404, "{}", {}});
    f.engine->answer("POST", "/v1.53/images/create", {200, "{\"status\":\"done\"}\n", {}});
    auto outcome = run(ensure(f.executor(), image, config));
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().report(), "Docker image missing after pull");
    EXPECT_EQ(f.engine->count("GET", inspect_path), 2u);
  }
}

TEST(DockerFake, CredentialsForAnotherRegistryStopTheImageStepBeforeTheDaemonHearsOfIt) {
  runner::protocol::LaunchConfig config;
  config.executor = runner::protocol::Executor::Docker;
  config.registry_url = "registry.corp.example";
  config.registry_auth = runner::protocol::RegistryAuth{"corp-user", "corp-pass"};
  for (const std::string image : {"evil.example/pull-me", "pull-me", "localhost:5000/pull-me"}) {
    SCOPED_TRACE(image);
    for (unsigned present : {200u, 404u}) {
      Fixture f;
      f.engine->answer("GET", "/v1.53/images/" + image + "/json", {present, R"({"Id":"sha256:1"})", {}});
      f.engine->answer("POST", "/v1.53/images/create", {200, "{\"status\":\"done\"}\n", {}});
      auto outcome = run(ensure(f.executor(), image, config));
      ASSERT_FALSE(outcome.has_value());
      EXPECT_TRUE(outcome.error().message().starts_with("registry_auth is for registry \"registry.corp.example\""))
          << outcome.error().message();
      EXPECT_TRUE(f.engine->requests().empty());
    }
  }
}

namespace {
boost::asio::awaitable<base::Result<std::string>> create(DockerExecutor e, runner::protocol::AssignmentStart s,
                                                         fs::path state) {
  auto op = e.create(std::move(s), std::move(state));
  co_return co_await std::move(op);
}
}  // namespace

TEST(DockerFake, CreateSendsTheWholeContainerConfiguration) {
  Fixture f;
  f.engine->healthy();
  f.engine->answer("GET", "/v1.53/images/agent:1/json", {200, R"({"Id":"sha256:1"})", {}});
  f.engine->answer("POST", "/v1.53/containers/create", {201, R"({"Id":"abc123","Warnings":["ignored"]})", {}});
  runner::protocol::AssignmentStart s;
  s.agent_id = "agent 1";
  s.launch_epoch = 9;
  auto& c = s.launch_config;
  c.executor = runner::protocol::Executor::Docker;
  c.command = {"agent:1"};
  c.args = {"--serve"};
  c.workdir = "/w/a";
  c.env = {{"b", "2"}, {"B", "1"}, {"VRELL_RUNNER_ID", "spoofed"}};
  c.secrets = {{"A_KEY", "k"}};
  auto id = run(create(f.executor(), s, "/s/agent/agent 1"));
  ASSERT_TRUE(id.has_value()) << id.error().report();
  EXPECT_EQ(*id, "abc123");
  auto requests = f.engine->requests();
  ASSERT_EQ(requests.back().path, "/v1.53/containers/create");
  EXPECT_EQ(requests.back().query, "name=vrell-runner-runner-1-agent-1-9&platform=");
  EXPECT_EQ(requests.back().body,
            R"({"Image":"agent:1","Cmd":["--serve"],"Env":["A_KEY=k","B=1","VRELL_RUNNER_AGENT_ID=agent 1",)"
            R"("VRELL_RUNNER_ID=runner-1","VRELL_RUNNER_LAUNCH_EPOCH=9","b=2"],"WorkingDir":"/w/a",)"
            R"("Labels":{"vrell.runner.agent_id":"agent 1","vrell.runner.id":"runner-1","vrell.runner.launch_epoch":"9"},)"
            R"("HostConfig":{"Binds":["/w/a:/w/a","/s/agent/agent 1:/s/agent/agent 1"],"RestartPolicy":{"Name":"no"}}})");
  EXPECT_EQ(f.engine->count("POST", "/v1.53/images/create"), 0u);
}

TEST(DockerFake, CreateStopsAtTheFirstFailure) {
  struct Row {
    std::string name;
    bool linux_daemon;
    std::vector<std::string> command;
    std::optional<std::string> workdir;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"daemon probe first", false, {}, std::nullopt,
       "Docker executor requires Linux containers; switch Docker Desktop to Linux-container mode"},
      {"empty command", true, {}, "/w", "launch command must not be empty; command[0] is the image reference"},
      {"blank image", true, {"  "}, "/w", "launch command[0] must not be blank"},
      {"no workspace", true, {"agent:1"}, std::nullopt, "docker executor requires the retained assignment workspace"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Fixture f;
    f.engine->answer("GET", "/v1.53/_ping", {200, "OK", {}});
    f.engine->answer("GET", "/v1.53/info", {200, row.linux_daemon ? R"({"OSType":"linux"})" : R"({"OSType":"windows"})", {}});
    f.engine->answer("GET", "/v1.53/images/agent:1/json", {200, "{}", {}});
    runner::protocol::AssignmentStart s;
    s.agent_id = "a";
    s.launch_config.executor = runner::protocol::Executor::Docker;
    s.launch_config.command = row.command;
    s.launch_config.workdir = row.workdir;
    auto id = run(create(f.executor(), s, "/s/agent/a"));
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), row.error);
    EXPECT_EQ(f.engine->count("POST", "/v1.53/containers/create"), 0u);
  }
}
