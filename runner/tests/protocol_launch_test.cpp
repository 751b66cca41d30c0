// Launch configuration checks, volume parsing and the rendering that start fingerprints hash.

#include <gtest/gtest.h>

#include <functional>

#include "base/json/json.hpp"
#include "runner/protocol/json_text.hpp"
#include "runner/protocol/launch.hpp"

namespace runner::protocol {
namespace {

LaunchConfig base_config(Executor executor) {
  LaunchConfig c;
  c.executor = executor;
  c.command = {"x"};
  return c;
}

std::vector<std::string> volumes(std::size_t n) { return std::vector<std::string>(n, "/a:/b"); }

struct ValidateCase {
  const char* name;
  std::function<void(LaunchConfig&)> edit;
  Executor executor;
  const char* error;  // nullptr: passes
};

TEST(ProtocolLaunch, ValidateRulesInOrder) {
  const std::string user_max(4096, 'u');
  const std::string pass_max(65536, 'p');
  const ValidateCase cases[] = {
      {"plain_process", [](LaunchConfig&) {}, Executor::Process, nullptr},
      {"docker_on_process", [](LaunchConfig& c) { c.docker = DockerOptions{}; }, Executor::Process,
       "docker launch options require the docker executor"},
      {"auth_on_process",
       [](LaunchConfig& c) {
         c.registry_url = "r";
         c.registry_auth = RegistryAuth{"u", "p"};
       },
       Executor::Process, "registry_auth requires docker executor and registry_url"},
      {"auth_without_url", [](LaunchConfig& c) { c.registry_auth = RegistryAuth{"u", "p"}; }, Executor::Docker,
       "registry_auth requires docker executor and registry_url"},
      {"auth_with_empty_url",
       [](LaunchConfig& c) {
         c.registry_url = "";
         c.registry_auth = RegistryAuth{"u", "p"};
       },
       Executor::Docker, "registry_auth requires docker executor and registry_url"},
      {"auth_with_blank_url",
       [](LaunchConfig& c) {
         c.registry_url = " ";
         c.registry_auth = RegistryAuth{"u", "p"};
       },
       Executor::Docker, nullptr},
      {"auth_blank_user",
       [](LaunchConfig& c) {
         c.registry_url = "r";
         c.registry_auth = RegistryAuth{"   ", "p"};
       },
       Executor::Docker, "registry_auth requires non-empty bounded username and password"},
      {"auth_unicode_blank_user",
       [](LaunchConfig& c) {
         c.registry_url = "r";
         c.registry_auth = RegistryAuth{"\xe2\x80\x83\xc2\xa0", "p"};
       },
       Executor::Docker, "registry_auth requires non-empty bounded username and password"},
      {"auth_empty_password",
       [](LaunchConfig& c) {
         c.registry_url = "r";
         c.registry_auth = RegistryAuth{"u", ""};
       },
       Executor::Docker, "registry_auth requires non-empty bounded username and password"},
      {"auth_blank_password_counts",
       [](LaunchConfig& c) {
         c.registry_url = "r";
         c.registry_auth = RegistryAuth{"u", " "};
       },
       Executor::Docker, nullptr},
      {"auth_at_limits",
       [&](LaunchConfig& c) {
         c.registry_url = "r";
         c.registry_auth = RegistryAuth{user_max, pass_max};
       },
       Executor::Docker, nullptr},
      {"auth_user_over",
       [&](LaunchConfig& c) {
         c.registry_url = "r";
         c.registry_auth = RegistryAuth{user_max + "u", "p"};
       },
       Executor::Docker, "registry_auth requires non-empty bounded username and password"},
      {"auth_password_over",
       [&](LaunchConfig& c) {
         c.registry_url = "r";
         c.registry_auth = RegistryAuth{"u", pass_max + "p"};
       },
       Executor::Docker, "registry_auth requires non-empty bounded username and password"},
      {"overlap_sorted",
       [](LaunchConfig& c) {
         c.env = {{"B", "1"}, {"A", "2"}, {"E", "3"}};
         c.secrets = {{"C", "x"}, {"B", "y"}, {"A", "z"}};
       },
       Executor::Docker, "env and secrets keys overlap: A, B"},
      {"overlap_is_case_sensitive",
       [](LaunchConfig& c) {
         c.env = {{"a", "1"}};
         c.secrets = {{"A", "1"}};
       },
       Executor::Docker, nullptr},
      {"overlap_before_docker_rule",
       [](LaunchConfig& c) {
         c.env = {{"K", "1"}};
         c.secrets = {{"K", "1"}};
         c.docker = DockerOptions{};
       },
       Executor::Process, "env and secrets keys overlap: K"},
      {"volumes_at_limit", [](LaunchConfig& c) { c.docker = DockerOptions{volumes(64)}; }, Executor::Docker, nullptr},
      {"volumes_over_limit_before_parsing",
       [](LaunchConfig& c) {
         auto v = volumes(65);
         v[0] = "bad";
         c.docker = DockerOptions{v};
       },
       Executor::Docker, "docker volumes accept at most 64 entries"},
      {"first_bad_volume",
       [](LaunchConfig& c) { c.docker = DockerOptions{{"/ok:/ok", "rel:/b", "/a"}}; }, Executor::Docker,
       "docker volume source must be absolute: \"rel:/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchConfig config = base_config(c.executor);
    c.edit(config);
    auto r = config.validate();
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().cause(), nullptr);
    }
  }
}

TEST(ProtocolLaunch, ParseDockerVolume) {
  struct Case {
    std::string volume;
    std::optional<VolumeMount> mount;
    std::string error;
  };
  const Case cases[] = {
      {"/a:/b", VolumeMount{"/a", "/b", false}, ""},
      {"/a:/b:ro", VolumeMount{"/a", "/b", true}, ""},
      {"/host/../etc:/data", VolumeMount{"/host/../etc", "/data", false}, ""},
      {"/a:/b:rw", std::nullopt, "docker volume mode must be ro or omitted: \"/a:/b:rw\""},
      {"/a:/b:RO", std::nullopt, "docker volume mode must be ro or omitted: \"/a:/b:RO\""},
      {"/a:/b:", std::nullopt, "docker volume mode must be ro or omitted: \"/a:/b:\""},
      {"/a", std::nullopt, "docker volume must be source:target[:ro]: \"/a\""},
      {"/a:/b:ro:x", std::nullopt, "docker volume must be source:target[:ro]: \"/a:/b:ro:x\""},
      {"", std::nullopt, "docker volume must be source:target[:ro]: \"\""},
      {":/b", std::nullopt, "docker volume paths must be non-empty and NUL-free: \":/b\""},
      {"/a:", std::nullopt, "docker volume paths must be non-empty and NUL-free: \"/a:\""},
      {std::string("/a\0x:/b", 7), std::nullopt, "docker volume paths must be non-empty and NUL-free: \"/a\\0x:/b\""},
      {"a:/b", std::nullopt, "docker volume source must be absolute: \"a:/b\""},
      {"/a:b", std::nullopt, "docker volume target must be absolute: \"/a:b\""},
      {"a\"\\\t\n:/b", std::nullopt, "docker volume source must be absolute: \"a\\\"\\\\\\t\\n:/b\""},
      {"\x7f\xc3\xa9\xcc\x81:/b", std::nullopt, "docker volume source must be absolute: \"\\u{7f}\xc3\xa9\\u{301}:/b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume);
    auto r = parse_docker_volume(c.volume);
    if (c.mount) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.mount);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

LaunchConfig read(std::string_view text) {
  JsonText t(text, 128);
  auto node = t.value();
  EXPECT_TRUE(node.has_value());
  auto config = LaunchConfig::read(*node);
  EXPECT_TRUE(config.has_value()) << config.error();
  return config.value_or(LaunchConfig{});
}

TEST(ProtocolLaunch, ReadingAndRendering) {
  // Only the required members: the rendering holds exactly those five, in order.
  auto minimal = read(R"({"secrets":{},"env":{},"args":[],"command":["bin","-v"],"executor":"process","extra":{"x":1}})");
  EXPECT_EQ(base::json::write_compact(minimal.to_value()),
            R"({"executor":"process","command":["bin","-v"],"args":[],"env":{},"secrets":{}})");
  EXPECT_TRUE(minimal.validate().has_value());

  // A null docker member counts as absent; an empty docker object is present with no volumes.
  auto null_docker = read(R"({"executor":"process","command":[],"args":[],"env":{},"secrets":{},"docker":null,"workdir":null})");
  EXPECT_FALSE(null_docker.docker.has_value());
  EXPECT_FALSE(null_docker.workdir.has_value());
  EXPECT_TRUE(null_docker.validate().has_value());
  auto empty_docker = read(R"({"executor":"process","command":[],"args":[],"env":{},"secrets":{},"docker":{}})");
  ASSERT_TRUE(empty_docker.docker.has_value());
  EXPECT_TRUE(empty_docker.docker->volumes.empty());
  EXPECT_EQ(empty_docker.validate().error().message(), "docker launch options require the docker executor");
  EXPECT_EQ(base::json::write_compact(empty_docker.to_value()),
            R"({"executor":"process","command":[],"args":[],"env":{},"secrets":{},"docker":{"volumes":[]}})");

  // A key repeated inside env keeps its last value; maps render sorted by bytes.
  auto env = read(R"({"executor":{"docker":null},"command":[],"args":[],"env":{"b":"1","B":"2","b":"3"},"secrets":{}})");
  EXPECT_EQ(env.executor, Executor::Docker);
  EXPECT_EQ(base::json::write_compact(env.to_value()),
            R"({"executor":"docker","command":[],"args":[],"env":{"B":"2","b":"3"},"secrets":{}})");
}

}  // namespace
}  // namespace runner::protocol
