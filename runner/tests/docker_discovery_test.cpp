// Finding the daemon: the order of the sources, what is silently skipped and the error texts.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encode/encode.hpp"
#include "runner/docker/endpoint.hpp"
#include "runner/docker/executor.hpp"

namespace fs = std::filesystem;
using runner::docker::DiscoveryEnv;
using runner::docker::discover_endpoint;
using runner::docker::Endpoint;

namespace {

struct Sandbox {
  fs::path root;
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "docker-discovery-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "home");
    fs::create_directories(root / "cfg");
  }
  ~Sandbox() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // Discovery only tests for existence, so a plain file stands in for a socket.
  fs::path touch(const fs::path& relative) const {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path).put('x');
    return path;
  }
  void write(const fs::path& relative, const std::string& text) const {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void context(const std::string& name, const std::string& host, const std::string& config_dir = "cfg") const {
    const std::string digest = base::encode::hex_encode(base::encode::sha256(name));
    write(fs::path(config_dir) / "contexts" / "meta" / digest / "meta.json",
          fmt::format(R"({{"Name":"{}","Endpoints":{{"docker":{{"Host":"{}","SkipTLSVerify":false}}}}}})", name, host));
  }
  // Home and system socket inside the sandbox; no variables set.
  DiscoveryEnv env() const {
    DiscoveryEnv e;
    e.home = root / "home";
    e.system_socket = root / "sys.sock";
    return e;
  }
};

constexpr std::string_view kDaemonError = "connect docker daemon (DOCKER_HOST/default socket)";

struct Case {
  std::string name;
  std::function<DiscoveryEnv(const Sandbox&)> arrange;
  std::optional<std::string> explicit_socket;  // "@" is replaced by the sandbox root
  std::string expect;                          // a socket path relative to the sandbox, or "error:<outer text>"
};

std::string fill(std::string text, const Sandbox& box) {
  if (auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, box.root.string());
  return text;
}

}  // namespace

TEST(DockerDiscovery, SourcesAreConsultedInOrder) {
  const std::vector<Case> cases = {
      {"explicit socket wins over DOCKER_HOST",
       [](const Sandbox& b) {
         b.touch("explicit.sock");
         b.touch("host.sock");
         auto e = b.env();
         e.docker_host = "unix://" + (b.root / "host.sock").string();
         return e;
       },
       "@/explicit.sock", "explicit.sock"},
      {"explicit socket written with unix://", [](const Sandbox& b) { b.touch("explicit.sock"); return b.env(); },
       "unix://@/explicit.sock", "explicit.sock"},
      {"explicit socket that does not exist",
       [](const Sandbox& b) { b.touch("sys.sock"); return b.env(); }, "@/missing.sock",
       "error:connect docker socket @/missing.sock"},
      {"DOCKER_HOST unix socket beats context and system socket",
       [](const Sandbox& b) {
         b.touch("host.sock");
         b.touch("sys.sock");
         b.touch("ctx.sock");
         b.context("work", "unix://" + (b.root / "ctx.sock").string());
         auto e = b.env();
         e.docker_context = "work";
         e.docker_host = "unix://" + (b.root / "host.sock").string();
         return e;
       },
       std::nullopt, "host.sock"},
      {"DOCKER_HOST unix socket that does not exist",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         auto e = b.env();
         e.docker_host = "unix://" + (b.root / "gone.sock").string();
         return e;
       },
       std::nullopt, "error:" + std::string(kDaemonError)},
      {"DOCKER_HOST ssh is refused",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         auto e = b.env();
         e.docker_host = "ssh://user@host";
         return e;
       },
       std::nullopt, "error:" + std::string(kDaemonError)},
      {"DOCKER_HOST empty is unset",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         auto e = b.env();
         e.docker_host = "";
         return e;
       },
       std::nullopt, "sys.sock"},
      {"DOCKER_CONTEXT names a unix context",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         b.touch("ctx.sock");
         b.context("work", "unix://" + (b.root / "ctx.sock").string());
         auto e = b.env();
         e.docker_config = (b.root / "cfg").string();
         e.docker_context = "work";
         return e;
       },
       std::nullopt, "ctx.sock"},
      {"currentContext of config.json",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         b.touch("ctx.sock");
         b.context("work", "unix://" + (b.root / "ctx.sock").string());
         b.write("cfg/config.json", R"({"auths":{},"currentContext":"work"})");
         auto e = b.env();
         e.docker_config = (b.root / "cfg").string();
         return e;
       },
       std::nullopt, "ctx.sock"},
      {"empty DOCKER_CONFIG falls back to .docker in the home directory",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         b.touch("ctx.sock");
         b.context("work", "unix://" + (b.root / "ctx.sock").string(), "home/.docker");
         b.write("home/.docker/config.json", R"({"currentContext":"work"})");
         auto e = b.env();
         e.docker_config = "";
         return e;
       },
       std::nullopt, "ctx.sock"},
      {"context default is never looked up",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         b.touch("ctx.sock");
         b.context("default", "unix://" + (b.root / "ctx.sock").string());
         auto e = b.env();
         e.docker_config = (b.root / "cfg").string();
         e.docker_context = "default";
         return e;
       },
       std::nullopt, "sys.sock"},
      {"context Default is looked up",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         b.touch("ctx.sock");
         b.context("Default", "unix://" + (b.root / "ctx.sock").string());
         auto e = b.env();
         e.docker_config = (b.root / "cfg").string();
         e.docker_context = "Default";
         return e;
       },
       std::nullopt, "ctx.sock"},
      {"tcp context is ignored",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         b.context("remote", "tcp://10.0.0.1:2375");
         auto e = b.env();
         e.docker_config = (b.root / "cfg").string();
         e.docker_context = "remote";
         return e;
       },
       std::nullopt, "sys.sock"},
      {"bare unix:// context is ignored",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         b.context("bare", "unix://");
         auto e = b.env();
         e.docker_config = (b.root / "cfg").string();
         e.docker_context = "bare";
         return e;
       },
       std::nullopt, "sys.sock"},
      {"context whose socket is missing, broken config.json and meta.json",
       [](const Sandbox& b) {
         b.touch("home/.docker/run/docker.sock");
         b.context("gone", "unix://" + (b.root / "gone.sock").string());
         b.write("cfg/config.json", "{not json");
         auto e = b.env();
         e.docker_config = (b.root / "cfg").string();
         return e;
       },
       std::nullopt, "home/.docker/run/docker.sock"},
      {"system socket before the home socket",
       [](const Sandbox& b) {
         b.touch("sys.sock");
         b.touch("home/.docker/run/docker.sock");
         return b.env();
       },
       std::nullopt, "sys.sock"},
      {"colima socket last",
       [](const Sandbox& b) {
         b.touch("home/.colima/default/docker.sock");
         return b.env();
       },
       std::nullopt, "home/.colima/default/docker.sock"},
      {"dangling link at the system socket does not count",
       [](const Sandbox& b) {
         fs::create_symlink(b.root / "nowhere", b.root / "sys.sock");
         b.touch("home/.docker/run/docker.sock");
         return b.env();
       },
       std::nullopt, "home/.docker/run/docker.sock"},
      {"without a home only the system socket is tried",
       [](const Sandbox& b) {
         b.touch("home/.docker/run/docker.sock");
         auto e = b.env();
         e.home.reset();
         return e;
       },
       std::nullopt, "error:" + std::string(kDaemonError)},
      {"nothing found", [](const Sandbox& b) { return b.env(); }, std::nullopt, "error:" + std::string(kDaemonError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    DiscoveryEnv env = c.arrange(box);
    std::optional<std::string> socket;
    if (c.explicit_socket) socket = fill(*c.explicit_socket, box);
    auto found = discover_endpoint(socket, env);
    if (c.expect.starts_with("error:")) {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error().message(), fill(c.expect.substr(6), box));
      EXPECT_NE(found.error().cause(), nullptr) << "the client's cause is kept";
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().report();
      EXPECT_EQ(found->kind, Endpoint::Kind::Unix);
      EXPECT_EQ(found->unix_path, (box.root / c.expect).string());
    }
  }
}

TEST(DockerDiscovery, DockerHostAddresses) {
  struct Row {
    std::string value;
    std::optional<Endpoint> expect;
  };
  const std::vector<Row> rows = {
      {"tcp://127.0.0.1:2376", Endpoint{Endpoint::Kind::Http, {}, "127.0.0.1", 2376}},
      {"http://docker.local:8080/", Endpoint{Endpoint::Kind::Http, {}, "docker.local", 8080}},
      {"tcp://[::1]:2375", Endpoint{Endpoint::Kind::Http, {}, "::1", 2375}},
      {"https://127.0.0.1:2376", std::nullopt},
      {"npipe:////./pipe/docker_engine", std::nullopt},
      {"tcp://:2375", std::nullopt},
      {"tcp://host:notaport", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    auto parsed = runner::docker::parse_docker_host(row.value);
    EXPECT_EQ(parsed.has_value(), row.expect.has_value());
    if (parsed && row.expect) {
      EXPECT_EQ(*parsed, *row.expect);
    }
  }
}

TEST(DockerDiscovery, ConnectKeepsTheRunnerIdAndSendsNothing) {
  Sandbox box;
  auto socket = box.touch("explicit.sock");
  auto executor = runner::docker::DockerExecutor::connect("runner-7", socket.string(), box.env());
  ASSERT_TRUE(executor.has_value()) << executor.error().report();
  EXPECT_EQ(executor->runner_id(), "runner-7");
  EXPECT_EQ(executor->endpoint().unix_path, socket.string());
  // A copy names the same daemon under the same id.
  auto copy = *executor;
  EXPECT_EQ(copy.endpoint(), executor->endpoint());
  EXPECT_EQ(copy.runner_id(), "runner-7");
}

// Contexts written by the real Docker command-line client, when one is installed.
TEST(DockerDiscovery, ContextMadeByTheDockerCli) {
  if (std::system("command -v docker >/dev/null 2>&1") != 0) GTEST_SKIP() << "no docker command-line client";
  Sandbox box;
  auto socket = box.touch("cli.sock");
  const fs::path config = box.root / "cfg";
  const std::string prefix = fmt::format("env -u DOCKER_HOST -u DOCKER_CONTEXT DOCKER_CONFIG='{}' docker context ",
                                         config.string());
  ASSERT_EQ(std::system((prefix + fmt::format("create vrell-test --docker host=unix://{} >/dev/null 2>&1",
                                              socket.string()))
                            .c_str()),
            0);
  DiscoveryEnv env = box.env();
  env.docker_config = config.string();
  env.docker_context = "vrell-test";
  auto named = discover_endpoint(std::nullopt, env);
  ASSERT_TRUE(named.has_value()) << named.error().report();
  EXPECT_EQ(named->unix_path, socket.string());

  ASSERT_EQ(std::system((prefix + "use vrell-test >/dev/null 2>&1").c_str()), 0);
  env.docker_context.reset();
  auto current = discover_endpoint(std::nullopt, env);
  ASSERT_TRUE(current.has_value()) << current.error().report();
  EXPECT_EQ(current->unix_path, socket.string());
}
