/*
 * Checks how a process assignment gets its MCP port and how that port reaches the launch
 * environment. requested_port() reads an explicit wish from the launch config, allocate() settles
 * it against the ports recorded for other assignments and a probe of the machine, and configure()
 * fills in the port and server variables not yet given. The probe is passed in as a function, so
 * most tests need no real socket.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runner/mcp/port.hpp"

namespace runner::mcp {
namespace {

using runner::protocol::Executor;
using runner::protocol::LaunchConfig;

// Makes the outcome depend on the recorded claims alone.
const PortProbe kNothingBound = [](std::uint16_t) { return false; };

TEST(McpPortTest, RequestedPortParsing) {
  struct Case {
    std::optional<std::string> value;
    bool in_secrets;
    // Two levels of optional: the call may fail, and a call that succeeds may still hold no port
    // when the variable is not set.
    std::optional<std::uint16_t> want;
    bool fails;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, false}, {"18600", false, 18600, false}, {"+18600", false, 18600, false},
      {"18600", true, 18600, false},           {"0", false, std::nullopt, true}, {"65536", false, std::nullopt, true},
      {"-1", false, std::nullopt, true},       {"", false, std::nullopt, true},  {" 1", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    LaunchConfig config;
    // Both arms are maps of the same type, so the expression picks the map itself and the value is
    // stored in the config.
    if (c.value) (c.in_secrets ? config.secrets : config.env)["VRELL_ACP_MCP_PORT"] = *c.value;
    auto got = requested_port(config);
    ASSERT_EQ(got.has_value(), !c.fails) << c.value.value_or("<none>");
    if (got) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), "VRELL_ACP_MCP_PORT must be an integer from 1 to 65535");
    }
  }
}

TEST(McpPortTest, AllocationAgainstRecords) {
  const std::vector<PortClaim> claims = {
      {"a", Executor::Process, 18521}, {"b", Executor::Docker, 18522}, {"c", Executor::Process, std::nullopt}};
  // 18521 belongs to a process record, so the search moves on to 18522.
  PortSubject fresh{"new", Executor::Process, std::nullopt};
  ASSERT_TRUE(allocate(fresh, claims, std::nullopt, kNothingBound));
  EXPECT_EQ(fresh.mcp_port, 18522);  // a Docker record's port does not block

  PortSubject kept{"a", Executor::Process, 18521};  // its own record does not count
  ASSERT_TRUE(allocate(kept, claims, std::nullopt, kNothingBound));
  EXPECT_EQ(kept.mcp_port, 18521);

  // An explicit request is never moved to the next free port; a clash is an error.
  PortSubject clash{"new", Executor::Process, std::nullopt};
  auto refused = allocate(clash, claims, 18521, kNothingBound);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "MCP port 18521 is invalid or reserved by another process assignment");

  // A Docker subject ends up without a port, even though it came in with 18700.
  PortSubject docker{"d", Executor::Docker, 18700};
  ASSERT_TRUE(allocate(docker, claims, std::nullopt, kNothingBound));
  EXPECT_FALSE(docker.mcp_port);

  // Two process records with the same port fail the allocation for any subject, even for one that
  // holds neither.
  const std::vector<PortClaim> twice = {{"a", Executor::Process, 18521}, {"b", Executor::Process, 18521}};
  PortSubject any{"z", Executor::Process, std::nullopt};
  auto conflicting = allocate(any, twice, std::nullopt, kNothingBound);
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().message(), "invalid or conflicting persisted MCP port allocation");
}

TEST(McpPortTest, AutomaticChoiceSkipsPortsBoundOnTheMachine) {
  // A real listener on a port the kernel picked: the probe must see it, and stop seeing it once closed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port field is still zero, which asks the kernel for a free port; getsockname below tells
  // which one it took.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t bound = ntohs(addr.sin_port);
  EXPECT_TRUE(loopback_port_in_use(bound));

  // Allocation walks upwards from the first candidate and passes over every port the probe refuses.
  std::vector<std::uint16_t> asked;
  PortSubject subject{"n", Executor::Process, std::nullopt};
  ASSERT_TRUE(allocate(subject, {}, std::nullopt, [&](std::uint16_t p) {
    asked.push_back(p);
    // Refuses 18521 to 18523, so the fourth question is the first to succeed, and the list of
    // questions proves that no port was skipped or asked twice.
    return p < 18524;
  }));
  EXPECT_EQ(subject.mcp_port, 18524);
  EXPECT_EQ(asked, (std::vector<std::uint16_t>{18521, 18522, 18523, 18524}));
  // A requested or recorded port is kept as it is: it is the assignment's own.
  PortSubject recorded{"n", Executor::Process, 18521};
  ASSERT_TRUE(allocate(recorded, {}, std::nullopt, [](std::uint16_t) { return true; }));
  EXPECT_EQ(recorded.mcp_port, 18521);

  ::close(fd);
  EXPECT_FALSE(loopback_port_in_use(bound));
}

TEST(McpPortTest, ConfigureKeepsGivenValues) {
  // The server is given and the port is not: only the port is filled in, and the two need not
  // agree.
  LaunchConfig only_server;
  only_server.env["VRELL_ACP_MCP_SERVER"] = "http://127.0.0.1:1/mcp";
  ASSERT_TRUE(configure(only_server, 18530));
  EXPECT_EQ(only_server.env["VRELL_ACP_MCP_PORT"], "18530");
  EXPECT_EQ(only_server.env["VRELL_ACP_MCP_SERVER"], "http://127.0.0.1:1/mcp");

  LaunchConfig plus;
  // The text keeps its plus sign, while the URL is built from the parsed number; the 18530 passed
  // in gives way to the configured value.
  plus.env["VRELL_ACP_MCP_PORT"] = "+18600";
  ASSERT_TRUE(configure(plus, 18530));
  EXPECT_EQ(plus.env["VRELL_ACP_MCP_PORT"], "+18600");
  EXPECT_EQ(plus.env["VRELL_ACP_MCP_SERVER"], "http://127.0.0.1:18600/mcp");

  LaunchConfig none;
  // With no port from either side, the URL falls back to 18521.
  ASSERT_TRUE(configure(none, std::nullopt));
  EXPECT_EQ(none.env["VRELL_ACP_MCP_SERVER"], "http://127.0.0.1:18521/mcp");
}

}  // namespace
}  // namespace runner::mcp
