// The pure half of a container launch: name, labels, binds, credentials header and create body.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/encode/encode.hpp"
#include "base/json/json.hpp"
#include "runner/docker/launch.hpp"

namespace fs = std::filesystem;
using runner::docker::docker_mounts;
using runner::protocol::LaunchConfig;

namespace {

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "docker-launch-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

TEST(DockerLaunch, ContainerNameReplacesEachOtherCodePoint) {
  EXPECT_EQ(runner::docker::container_name("r/1", "\xC3\xA4 b", 7), "vrell-runner-r-1---b-7");
  EXPECT_EQ(runner::docker::container_name("Run.ner_ID", "a--b", 4294967295u), "vrell-runner-Run.ner_ID-a--b-4294967295");
  // A four-byte code point is one character too.
  EXPECT_EQ(runner::docker::container_name("\xF0\x9F\x98\x80x", "", 0), "vrell-runner--x--0");
}

TEST(DockerLaunch, LabelsAreExactlyTheThreeMarkers) {
  auto labels = runner::docker::container_labels("r1", "agent", 12);
  EXPECT_EQ(labels, (std::map<std::string, std::string>{
                        {"vrell.runner.agent_id", "agent"}, {"vrell.runner.id", "r1"}, {"vrell.runner.launch_epoch", "12"}}));
}

TEST(DockerLaunch, MountsAndShadowingRules) {
  TempDir tmp;
  const std::string src = tmp.path.string();
  struct Row {
    std::string name;
    std::optional<std::string> workdir;
    std::string state;
    std::vector<std::string> volumes;
    std::vector<std::string> binds;  // empty with `error` set
    std::string error;
  };
  const std::vector<Row> rows = {
      {"no workspace", std::nullopt, "/s/agent/x", {}, {}, "docker executor requires the retained assignment workspace"},
      {"workspace and state", "/w/a", "/s/agent/x", {}, {"/w/a:/w/a", "/s/agent/x:/s/agent/x"}, ""},
      {"workspace equal to state", "/s/agent/x", "/s/agent/x", {}, {"/s/agent/x:/s/agent/x"}, ""},
      {"volumes in order, ro suffix, trailing slash kept",
       "/w/a",
       "/s/agent/x",
       {src + ":/data/", src + ":/opt/ro:ro"},
       {"/w/a:/w/a", "/s/agent/x:/s/agent/x", src + ":/data/", src + ":/opt/ro:ro"},
       ""},
      {"target shares a name prefix with the workspace", "/w/a", "/s/agent/x", {src + ":/w/ab"},
       {"/w/a:/w/a", "/s/agent/x:/s/agent/x", src + ":/w/ab"}, ""},
      {"target inside the workspace", "/w/a", "/s/agent/x", {src + ":/w/a/sub"},
       {"/w/a:/w/a", "/s/agent/x:/s/agent/x", src + ":/w/a/sub"}, ""},
      {"target over the state directory's parent", "/w/a", "/s/agent/x", {src + ":/s"}, {},
       "docker volume target shadows assignment configuration"},
      {"target inside the state directory", "/w/a", "/s/agent/x", {src + ":/s/agent/x/.claude/"}, {},
       "docker volume target shadows assignment configuration"},
      {"root target", "/w/a", "/s/agent/x", {src + ":/"}, {}, "docker volume target shadows assignment configuration"},
      {"state sibling sharing a prefix is fine", "/w/a", "/s/agent/x", {src + ":/s/agent/xy"},
       {"/w/a:/w/a", "/s/agent/x:/s/agent/x", src + ":/s/agent/xy"}, ""},
      {"target is the workspace's parent", "/w/a", "/s/agent/x", {src + ":/w/"}, {},
       "docker volume target shadows the assignment workspace: \"" + src + ":/w/\""},
      {"target is the workspace", "/w/a", "/s/agent/x", {src + ":/w/a:ro"}, {},
       "docker volume target shadows the assignment workspace: \"" + src + ":/w/a:ro\""},
      {"target walking up into the state directory", "/w/a", "/s/agent/x", {src + ":/x/../s/agent/x"}, {},
       "docker volume target shadows assignment configuration"},
      {"target above the root lands on the state directory", "/w/a", "/s/agent/x", {src + ":/../../s"}, {},
       "docker volume target shadows assignment configuration"},
      {"target with doubled slashes and dots inside the state directory", "/w/a", "/s/agent/x",
       {src + ":/s//agent/./x/../x/.claude"}, {}, "docker volume target shadows assignment configuration"},
      {"target walking up onto the workspace", "/w/a", "/s/agent/x", {src + ":/w/b/../a/"}, {},
       "docker volume target shadows the assignment workspace: \"" + src + ":/w/b/../a/\""},
      {"target walking out of the state directory to a sibling is bound as written", "/w/a", "/s/agent/x",
       {src + ":/s/agent/x/../y"}, {"/w/a:/w/a", "/s/agent/x:/s/agent/x", src + ":/s/agent/x/../y"}, ""},
      {"source missing", "/w/a", "/s/agent/x", {src + "/nope:/data"}, {},
       "docker volume source must be an existing directory: \"" + src + "/nope:/data\""},
      {"malformed volume keeps the parser's text", "/w/a", "/s/agent/x", {"relative:/data"}, {},
       "docker volume source must be absolute: \"relative:/data\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    LaunchConfig config;
    config.executor = runner::protocol::Executor::Docker;
    config.command = {"busybox"};
    config.workdir = row.workdir;
    if (!row.volumes.empty()) config.docker = runner::protocol::DockerOptions{row.volumes};
    auto mounts = docker_mounts(config, row.state);
    if (!row.error.empty()) {
      ASSERT_FALSE(mounts.has_value());
      EXPECT_EQ(mounts.error().message(), row.error);
    } else {
      ASSERT_TRUE(mounts.has_value()) << mounts.error().report();
      EXPECT_EQ(mounts->binds, row.binds);
      EXPECT_EQ(mounts->working_dir, *row.workdir);
    }
  }
}

TEST(DockerLaunch, StatePathMustBeUtf8) {
  LaunchConfig config;
  config.workdir = "/w/a";
  auto mounts = docker_mounts(config, fs::path(std::string("/s/\xFF")));
  ASSERT_FALSE(mounts.has_value());
  EXPECT_EQ(mounts.error().message(), "assignment state path must be UTF-8");
}

TEST(DockerLaunch, RegistryAuthHeader) {
  LaunchConfig config;
  config.executor = runner::protocol::Executor::Docker;
  config.registry_url = "127.0.0.1:5000";
  EXPECT_FALSE(runner::docker::registry_auth_header(config).has_value()) << "a URL alone sends no credentials";

  config.registry_auth = runner::protocol::RegistryAuth{"  tester \t", " pa ss "};
  auto header = runner::docker::registry_auth_header(config);
  ASSERT_TRUE(header.has_value());
  auto bytes = base::encode::base64url_decode(*header);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(base::encode::as_text(*bytes)),
            R"({"username":"tester","password":" pa ss ","serveraddress":"127.0.0.1:5000"})");

  config.registry_url.reset();
  bytes = base::encode::base64url_decode(*runner::docker::registry_auth_header(config));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(base::encode::as_text(*bytes)), R"({"username":"tester","password":" pa ss "})");
}

TEST(DockerLaunch, TheRegistryAnImageNamesAndWhetherTheCredentialsBelongToIt) {
  struct Row {
    std::string image;
    std::string registry;
  } rows[] = {
      {"ubuntu", "docker.io"},
      {"ubuntu:22.04", "docker.io"},
      {"library/ubuntu", "docker.io"},
      {"team/agent:1", "docker.io"},
      {"docker.io/team/agent", "docker.io"},
      {"index.docker.io/team/agent", "docker.io"},
      {"registry.corp.example/team/agent:1", "registry.corp.example"},
      {"Registry.Corp.Example/agent", "registry.corp.example"},
      {"127.0.0.1:5000/vrell/busybox:test", "127.0.0.1:5000"},
      {"localhost/agent", "localhost"},
      {"localhost:5000/agent", "localhost:5000"},
      {"corp:5000/agent", "corp:5000"},
      {"Corp/agent", "corp"},  // upper case: a host, never a Hub namespace
      {"evil.example/pull-me", "evil.example"},
      {"registry.corp.example.evil.example/x", "registry.corp.example.evil.example"},
      {"team/registry.corp.example/x", "docker.io"},
      {"agent@sha256:0123", "docker.io"},
  };
  for (const auto& row : rows) EXPECT_EQ(runner::docker::image_registry(row.image), row.registry) << row.image;

  struct Url {
    std::string url;
    std::string host;
  } urls[] = {
      {"registry.corp.example", "registry.corp.example"},
      {" https://Registry.Corp.Example/v2/ ", "registry.corp.example"},
      {"http://127.0.0.1:5000", "127.0.0.1:5000"},
      {"https://index.docker.io/v1/", "docker.io"},
      {"docker.io", "docker.io"},
      {"https://", ""},
      {"", ""},
  };
  for (const auto& u : urls) EXPECT_EQ(runner::docker::registry_host(u.url), u.host) << u.url;

  struct Check {
    std::optional<std::string> registry_url;
    bool with_auth;
    std::string image;
    bool ok;
  } checks[] = {
      {"registry.corp.example", true, "registry.corp.example/team/agent:1", true},
      {"https://registry.corp.example/", true, "registry.corp.example/agent", true},
      {"127.0.0.1:5000", true, "127.0.0.1:5000/vrell/busybox:test", true},
      {"https://index.docker.io/v1/", true, "ubuntu", true},
      {"registry.corp.example", false, "evil.example/pull-me", true},  // nothing to send
      {"registry.corp.example", true, "evil.example/pull-me", false},
      {"registry.corp.example", true, "pull-me", false},
      {"registry.corp.example", true, "team/pull-me", false},
      {"registry.corp.example", true, "registry.corp.example:5000/agent", false},
      {"registry.corp.example:5000", true, "registry.corp.example/agent", false},
      {"registry.corp.example", true, "registry.corp.example.evil.example/agent", false},
      {"registry.corp.example", true, "localhost/agent", false},
      {"docker.io", true, "localhost/agent", false},
      {std::nullopt, true, "ubuntu", false},
      {"", true, "ubuntu", false},
  };
  for (const auto& c : checks) {
    LaunchConfig config;
    config.executor = runner::protocol::Executor::Docker;
    config.registry_url = c.registry_url;
    if (c.with_auth) config.registry_auth = runner::protocol::RegistryAuth{"corp-user", "corp-pass"};
    auto checked = runner::docker::check_registry_auth(c.image, config);
    EXPECT_EQ(checked.has_value(), c.ok) << c.image << " for " << c.registry_url.value_or("(none)");
    if (!checked) {
      EXPECT_EQ(checked.error().message().find("corp-pass"), std::string::npos);
    }
  }
  LaunchConfig config;
  config.executor = runner::protocol::Executor::Docker;
  config.registry_url = "registry.corp.example";
  config.registry_auth = runner::protocol::RegistryAuth{"corp-user", "corp-pass"};
  EXPECT_EQ(runner::docker::check_registry_auth("evil.example/pull-me", config).error().message(),
            "registry_auth is for registry \"registry.corp.example\" but image \"evil.example/pull-me\" names "
            "registry \"evil.example\"; credentials not sent");
}

TEST(DockerLaunch, CreateBodySetsOnlyTheListedMembers) {
  runner::docker::Mounts mounts{{"/w:/w"}, "/w"};
  auto labels = runner::docker::container_labels("r", "a", 1);
  auto body = runner::docker::create_body("img:1", {}, {{"B", "2"}, {"A", "1"}}, mounts, labels);
  EXPECT_EQ(base::json::write_compact(body),
            R"({"Image":"img:1","Env":["A=1","B=2"],"WorkingDir":"/w","Labels":{"vrell.runner.agent_id":"a",)"
            R"("vrell.runner.id":"r","vrell.runner.launch_epoch":"1"},"HostConfig":{"Binds":["/w:/w"],)"
            R"("RestartPolicy":{"Name":"no"}}})");
  body = runner::docker::create_body("img:1", {"x", "y"}, {}, mounts, labels);
  ASSERT_NE(body.find("Cmd"), nullptr);
  EXPECT_EQ(base::json::write_compact(*body.find("Cmd")), R"(["x","y"])");
}
