// A container's whole life against a real Docker-compatible engine (podman with runc on a socket of
// its own) and an authenticating registry (docker-registry with an htpasswd file) on 127.0.0.1:
// pull with credentials, create, start, inspect, adoption with the ownership proof, stop, remove.
// Each test process runs its own engine, storage and registry, so parallel runs never meet.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runner/tests/docker_support.hpp"
#include "base/async/runtime.hpp"
#include "base/json/json.hpp"
#include "runner/docker/client.hpp"
#include "runner/docker/executor.hpp"

namespace fs = std::filesystem;
using runner::docker::DockerExecutor;

namespace {

using runner::docker::test::owned;
using runner::docker::test::status;
using runner::docker::test::stop_owned;

template <class T>
T run(boost::asio::awaitable<T> body) {
  base::async::Runtime runtime(base::async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  return runtime.block_on(std::move(body));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool have(const char* tool) { return std::system(fmt::format("command -v {} >/dev/null 2>&1", tool).c_str()) == 0; }

// Starts the registry and the engine, publishes the image to the registry and removes it from the
// engine's store, so that a create has to pull it with credentials.
constexpr const char* kSetUp = R"SH(
set -eu
T="$1"
cd "$T"
P="podman --root $T/root --runroot $T/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs"
mkdir -p rootfs/bin work state/agent/agent-1 vol
cp "$(command -v busybox)" rootfs/bin/busybox
for a in sh sleep pwd cat echo; do ln -s busybox rootfs/bin/$a; done
tar -C rootfs -cf rootfs.tar .
htpasswd -Bbn tester s3cret > htpasswd
cat > registry.yml <<EOF
version: 0.1
log:
  level: info
storage:
  filesystem:
    rootdirectory: $T/registry
http:
  addr: 127.0.0.1:0
auth:
  htpasswd:
    realm: vrell-test
    path: $T/htpasswd
EOF
docker-registry serve registry.yml > registry.log 2>&1 &
echo $! > registry.pid
for i in $(seq 300); do grep -q 'listening on 127.0.0.1:' registry.log && break; sleep 0.1; done
PORT=$(grep -o 'listening on 127.0.0.1:[0-9]*' registry.log | head -1 | grep -o '[0-9]*$')
echo "$PORT" > registry.port
printf '[[registry]]\nlocation = "127.0.0.1:%s"\ninsecure = true\n' "$PORT" > registries.conf
export CONTAINERS_REGISTRIES_CONF="$T/registries.conf"
$P import rootfs.tar localhost/vrell-busybox:test > import.log 2>&1
$P push --tls-verify=false --creds tester:s3cret localhost/vrell-busybox:test "127.0.0.1:$PORT/vrell/busybox:test" > push.log 2>&1
$P rmi -f localhost/vrell-busybox:test > rmi.log 2>&1
$P system service --time=0 "unix://$T/engine.sock" > engine.log 2>&1 &
echo $! > engine.pid
for i in $(seq 300); do [ -S engine.sock ] && break; sleep 0.1; done
[ -S engine.sock ]
)SH";

constexpr const char* kTearDown = R"SH(
T="$1"
cd "$T" || exit 0
P="podman --root $T/root --runroot $T/run --storage-driver vfs --runtime runc --cgroup-manager cgroupfs"
$P rm -af -t 0 > /dev/null 2>&1
[ -f engine.pid ] && kill "$(cat engine.pid)" 2>/dev/null
[ -f registry.pid ] && kill "$(cat registry.pid)" 2>/dev/null
$P system reset -f > /dev/null 2>&1
cd / && rm -rf "$T"
)SH";

class DockerEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"podman", "runc", "docker-registry", "htpasswd", "busybox"}) {
      if (!have(tool)) {
        skip_ = fmt::format("{} is not installed", tool);
        return;
      }
    }
    std::string pattern = (fs::temp_directory_path() / "docker-engine-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    fs::path script = dir_ / "setup.sh";
    std::ofstream(script) << kSetUp;
    ready_ = std::system(fmt::format("bash '{}' '{}' > '{}' 2>&1", script.string(), dir_.string(),
                                     (dir_ / "setup.log").string())
                             .c_str()) == 0;
    if (!ready_) std::cerr << read_file(dir_ / "setup.log") << read_file(dir_ / "engine.log");
  }
  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    fs::path script = fs::temp_directory_path() / fmt::format("docker-engine-teardown-{}.sh", ::getpid());
    std::ofstream(script) << kTearDown;
    [[maybe_unused]] int rc = std::system(fmt::format("bash '{}' '{}'", script.string(), dir_.string()).c_str());
    fs::remove(script);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(ready_) << "engine and registry set-up failed";
  }

  static std::string socket() { return (dir_ / "engine.sock").string(); }
  static std::string registry() {
    std::string port = read_file(dir_ / "registry.port");
    while (!port.empty() && port.back() == '\n') port.pop_back();
    return "127.0.0.1:" + port;
  }

  static runner::protocol::AssignmentStart start_command(std::string password) {
    runner::protocol::AssignmentStart s;
    s.command_id = "cmd-1";
    s.assignment_id = "assignment-1";
    s.agent_id = "agent-1";
    s.launch_epoch = 5;
    auto& c = s.launch_config;
    c.executor = runner::protocol::Executor::Docker;
    c.command = {registry() + "/vrell/busybox:test", "sh", "-c"};
    c.args = {"pwd > marker; echo \"$ZED-$TOKEN\" >> marker; sleep 300"};
    c.workdir = (dir_ / "work").string();
    c.env = {{"ZED", "z"}, {"ALPHA", "a"}};
    c.secrets = {{"TOKEN", "t"}};
    c.docker = runner::protocol::DockerOptions{{(dir_ / "vol").string() + ":/data:ro"}};
    c.registry_url = registry();
    c.registry_auth = runner::protocol::RegistryAuth{"  tester ", std::move(password)};
    return s;
  }

  static inline fs::path dir_;
  static inline bool ready_ = false;
  static inline std::string skip_;
};

boost::asio::awaitable<base::Result<std::string>> create(DockerExecutor e, runner::protocol::AssignmentStart s,
                                                         fs::path state) {
  auto op = e.create(std::move(s), std::move(state));
  co_return co_await std::move(op);
}
boost::asio::awaitable<base::Result<void>> start(DockerExecutor e, std::string id) {
  auto op = e.start(std::move(id));
  co_return co_await std::move(op);
}
boost::asio::awaitable<base::Result<void>> stop(DockerExecutor e, std::string id) {
  auto op = e.stop(std::move(id));
  co_return co_await std::move(op);
}
boost::asio::awaitable<base::Result<base::json::Value>> inspect(std::string socket, std::string id) {
  runner::docker::Client client(runner::docker::Endpoint{runner::docker::Endpoint::Kind::Unix, socket, {}, 0},
                                std::chrono::seconds(120));
  auto op = client.call("GET", "/containers/" + id + "/json");
  auto reply = co_await std::move(op);
  if (!reply) co_return std::unexpected(reply.error().error);
  auto value = base::json::parse(reply->body);
  if (!value) co_return base::fail(value.error().message);
  co_return std::move(*value);
}

// A loaded machine can take longer than the production probe and inspection limits.
const runner::docker::DockerDurations kGenerous{std::chrono::seconds(120), std::chrono::seconds(60),
                                                std::chrono::seconds(60)};

std::vector<std::string> strings(const base::json::Value* array) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const auto& v : array->as_array()) {
    if (v.is_string()) out.push_back(v.as_string());
  }
  return out;
}

bool has_bind(const std::vector<std::string>& binds, const std::string& prefix) {
  return std::find_if(binds.begin(), binds.end(), [&](const std::string& b) { return b.starts_with(prefix); }) !=
         binds.end();
}

}  // namespace

TEST_F(DockerEngine, ContainerLife) {
  auto executor = DockerExecutor::connect("runner-life", "unix://" + socket(), runner::docker::DiscoveryEnv::from_process(), kGenerous);
  ASSERT_TRUE(executor.has_value()) << executor.error().report();
  EXPECT_TRUE(runner::docker::probe_docker_on_thread(socket(), runner::docker::DiscoveryEnv::from_process(), kGenerous));

  const fs::path state = dir_ / "state" / "agent" / "agent-1";

  // Wrong credentials: the fixed pull message and nothing of the registry's answer.
  auto refused = run(create(*executor, start_command("wrong"), state));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().report(), "Docker image pull failed; check image access and registry_auth credentials");

  auto created = run(create(*executor, start_command("s3cret"), state));
  ASSERT_TRUE(created.has_value()) << created.error().report();
  const std::string id = *created;

  auto answer = run(inspect(socket(), id));
  ASSERT_TRUE(answer.has_value()) << answer.error().report();
  const auto* name = answer->find("Name");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(name->as_string(), "/vrell-runner-runner-life-agent-1-5");
  const auto* config = answer->find("Config");
  ASSERT_NE(config, nullptr);
  const auto* labels = config->find("Labels");
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(labels->find("vrell.runner.id")->as_string(), "runner-life");
  EXPECT_EQ(labels->find("vrell.runner.agent_id")->as_string(), "agent-1");
  EXPECT_EQ(labels->find("vrell.runner.launch_epoch")->as_string(), "5");
  // Ours, all of them (this engine reports Env in an order of its own and adds entries).
  std::vector<std::string> env;
  for (const auto& entry : strings(config->find("Env"))) {
    for (std::string_view ours : {"ALPHA=", "TOKEN=", "VRELL_RUNNER_AGENT_ID=", "VRELL_RUNNER_ID=",
                                  "VRELL_RUNNER_LAUNCH_EPOCH=", "ZED="}) {
      if (entry.starts_with(ours)) env.push_back(entry);
    }
  }
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"ALPHA=a", "TOKEN=t", "VRELL_RUNNER_AGENT_ID=agent-1",
                                           "VRELL_RUNNER_ID=runner-life", "VRELL_RUNNER_LAUNCH_EPOCH=5", "ZED=z"}));
  EXPECT_EQ(config->find("WorkingDir")->as_string(), (dir_ / "work").string());
  const auto* host = answer->find("HostConfig");
  ASSERT_NE(host, nullptr);
  auto binds = strings(host->find("Binds"));
  EXPECT_TRUE(has_bind(binds, (dir_ / "work").string() + ":" + (dir_ / "work").string())) << binds.size();
  EXPECT_TRUE(has_bind(binds, state.string() + ":" + state.string()));
  EXPECT_TRUE(has_bind(binds, (dir_ / "vol").string() + ":/data:ro"));
  const auto* restart = host->find("RestartPolicy");
  ASSERT_NE(restart, nullptr);
  EXPECT_EQ(restart->find("Name")->as_string(), "no");

  // Created, not started.
  EXPECT_EQ(run(status(*executor, id)), false);
  auto started = run(start(*executor, id));
  ASSERT_TRUE(started.has_value()) << started.error().report();
  EXPECT_EQ(run(status(*executor, id)), true);

  // A second create of the same runner, agent and epoch meets the engine's name conflict.
  auto again = run(create(*executor, start_command("s3cret"), state));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "create container vrell-runner-runner-life-agent-1-5");

  auto record = runner::persistence::AssignmentRecord::make("assignment-1", "agent-1", 5);
  record.executor = runner::protocol::Executor::Docker;
  record.start_identity = "docker:" + id;

  // A restarted runner (a fresh executor under the same id) adopts it.
  auto restarted = DockerExecutor::connect("runner-life", socket(), runner::docker::DiscoveryEnv::from_process(), kGenerous);
  ASSERT_TRUE(restarted.has_value());
  auto adopted = run(owned(*restarted, record));
  ASSERT_TRUE(adopted.has_value()) << adopted.error().report();
  ASSERT_TRUE(adopted->has_value());
  EXPECT_EQ((*adopted)->find("Running")->as_bool(), true);

  // Another runner, or another agent, is refused and leaves the container alone.
  auto foreign = DockerExecutor::connect("runner-other", socket(), runner::docker::DiscoveryEnv::from_process(), kGenerous);
  ASSERT_TRUE(foreign.has_value());
  auto refused_stop = run(stop_owned(*foreign, record));
  ASSERT_FALSE(refused_stop.has_value());
  EXPECT_EQ(refused_stop.error().message(), "container ownership mismatch; refusing adoption");
  auto other_agent = record;
  other_agent.agent_id = "agent-2";
  auto refused_agent = run(owned(*restarted, other_agent));
  ASSERT_FALSE(refused_agent.has_value());
  EXPECT_EQ(refused_agent.error().message(), "container ownership mismatch; refusing adoption");
  EXPECT_EQ(run(status(*executor, id)), true);

  // The container writes its marker into the workspace right after it starts.
  const fs::path marker = dir_ / "work" / "marker";
  for (int i = 0; i < 600 && read_file(marker).find("z-t\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(read_file(marker), (dir_ / "work").string() + "\nz-t\n");

  auto stopped = run(stop_owned(*restarted, record));
  ASSERT_TRUE(stopped.has_value()) << stopped.error().report();
  EXPECT_EQ(run(status(*executor, id)), false);
  auto vanished = run(owned(*restarted, record));
  ASSERT_TRUE(vanished.has_value()) << vanished.error().report();
  EXPECT_FALSE(vanished->has_value());
  // Removing what is gone counts as done.
  auto removed_again = run(stop(*restarted, id));
  EXPECT_TRUE(removed_again.has_value()) << removed_again.error().report();
  auto gone_stop = run(stop_owned(*restarted, record));
  EXPECT_TRUE(gone_stop.has_value()) << gone_stop.error().report();
}
