// Gate::from_env: the mode's spellings, the endpoint's trust (loopback, the two classifier URLs and
// the agents base's origin) and which key a trusted endpoint carries.

#include <map>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "base/net/http_client.hpp"
#include "bridge/room_gate/gate.hpp"

namespace {

namespace rg = bridge::room_gate;
using Env = std::map<std::string, std::string>;

// The returned function captures its own copy of the map, so it stays valid after the caller's
// temporary map is gone, as in the calls below that pass a braced list.
rg::Gate::Lookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    // Absent and empty are different answers: a missing name gives nothing, while a name set to ""
    // gives an empty string. The mode table relies on this, since unset is quiet and "" draws a
    // warning.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// These are written out as literals and first compared with the gate's own two values, so the
// endpoint rows further down rest on fixed text. They serve there both as input and as the
// expected result.
const std::string kProd = "https://api.quellan.com/v1/ordovin";
const std::string kDev = "https://api.dev.quellan.com/v1/ordovin";

TEST(RoomGateEnv, ClassifierUrls) {
  EXPECT_EQ(rg::production_classifier_url(), kProd);
  EXPECT_EQ(rg::development_classifier_url(), kDev);
}

TEST(RoomGateEnv, ModeSpellings) {
  struct Case {
    std::optional<std::string> mode;
    std::optional<rg::Mode> expected;  // nothing: no gate
    bool warns;
  };
  // The spelling must match exactly: a change of case or a stray space makes the value unknown.
  // Unknown values fall back to Enforce with a warning, so "OFF" leaves the gate on and " shadow"
  // does not weaken it. Unset also means Enforce, but without a warning.
  const std::vector<Case> cases{
      {std::nullopt, rg::Mode::Enforce, false}, {"enforce", rg::Mode::Enforce, false},
      {"shadow", rg::Mode::Shadow, false},       {"Shadow", rg::Mode::Enforce, true},
      {" shadow", rg::Mode::Enforce, true},      {"shadow ", rg::Mode::Enforce, true},
      {"", rg::Mode::Enforce, true},             {"\xff", rg::Mode::Enforce, true},
      {"off", std::nullopt, false},              {"OFF", rg::Mode::Enforce, true},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the count below belongs to that row alone.
    base::log::Capture capture;
    // A loopback endpoint is accepted without an agents base, so a missing gate in this loop can
    // come only from the mode.
    Env env{{"VRELL_ACP_ROOM_ADMISSION_URL", "http://127.0.0.1:9/decide"}};
    if (c.mode) env["VRELL_ACP_ROOM_ADMISSION"] = *c.mode;
    auto gate = rg::Gate::from_lookup(lookup(env));
    const std::string name = c.mode ? *c.mode : "(unset)";
    // Fatal on purpose: if a gate appeared for a row that expects none, the next check would read
    // an empty optional.
    ASSERT_EQ(gate != nullptr, c.expected.has_value()) << name;
    if (gate) {
      EXPECT_EQ(gate->mode(), *c.expected) << name;
    }
    // The exact count matters: a bad mode is reported once, and a good one not at all.
    EXPECT_EQ(capture.find("invalid room admission mode; using enforce").size(), c.warns ? 1u : 0u) << name;
  }
  // Off reads nothing else: an invalid endpoint is not even noticed.
  base::log::Capture capture;
  EXPECT_EQ(rg::Gate::from_lookup(lookup({{"VRELL_ACP_ROOM_ADMISSION", "off"}, {"VRELL_ACP_ROOM_ADMISSION_URL", "nope"}})),
            nullptr);
  // Stronger than searching for one message: with the mode off, no record of any kind may be
  // logged.
  EXPECT_TRUE(capture.records().empty());
}

// Each row builds a gate from its own variables, then checks the endpoint it settled on, the key
// it would send and the limits of its HTTP client.
TEST(RoomGateEnv, EndpointTrustAndKeys) {
  struct Case {
    std::string name;
    Env env;
    std::optional<std::string> endpoint;  // nothing: no gate, with the endpoint warning
    std::optional<std::string> key;
  };
  // The two keys differ in value, so a result shows which variable it came from.
  const Env keys{{"VRELL_AGENTS_API_KEY", "agents-key"}, {"VRELL_ACP_ROOM_ADMISSION_KEY", "room-key"}};
  // Both keys are added by default, so a row that expects no key shows that an available key was
  // held back, not that none was set. Passing false leaves both out; insert keeps whatever the row
  // has already set.
  auto with = [&](Env env, bool with_keys = true) {
    if (with_keys) env.insert(keys.begin(), keys.end());
    return env;
  };
  // A loopback URL must name an IP address and have no user or query, and it gets no key. Any
  // other explicit URL must be a classifier URL and share its origin with the agents base; the
  // same origin with path /v2/x is refused. Without an explicit URL, the base's origin picks the
  // classifier: port 443 equals the https default and the path is ignored. Production takes only
  // the agents key, while development prefers it and falls back to the room key.
  const std::vector<Case> cases{
      {"nothing configured", with({}), std::nullopt, std::nullopt},
      {"loopback http", with({{"VRELL_ACP_ROOM_ADMISSION_URL", "http://127.0.0.1:9/x/y"}}), "http://127.0.0.1:9/x/y",
       std::nullopt},
      {"loopback https any port", with({{"VRELL_ACP_ROOM_ADMISSION_URL", "https://127.0.0.5:8443/p"}}),
       "https://127.0.0.5:8443/p", std::nullopt},
      {"loopback IPv6", with({{"VRELL_ACP_ROOM_ADMISSION_URL", "http://[::1]:9/"}}), "http://[::1]:9/", std::nullopt},
      {"localhost is not an IP", with({{"VRELL_ACP_ROOM_ADMISSION_URL", "http://localhost:9/"}}), std::nullopt,
       std::nullopt},
      {"loopback with a query", with({{"VRELL_ACP_ROOM_ADMISSION_URL", "http://127.0.0.1:9/?a=1"}}), std::nullopt,
       std::nullopt},
      {"loopback with a user", with({{"VRELL_ACP_ROOM_ADMISSION_URL", "http://u@127.0.0.1:9/"}}), std::nullopt,
       std::nullopt},
      {"not a URL", with({{"VRELL_ACP_ROOM_ADMISSION_URL", "127.0.0.1:9"}}), std::nullopt, std::nullopt},
      {"production base", with({{"VRELL_AGENTS_API_BASE", "https://api.quellan.com/agents"}}), kProd, "agents-key"},
      {"production base, explicit port and other path",
       with({{"VRELL_AGENTS_API_BASE", "https://api.quellan.com:443/anything/else"}}), kProd, "agents-key"},
      {"production base over http", with({{"VRELL_AGENTS_API_BASE", "http://api.quellan.com/agents"}}), std::nullopt,
       std::nullopt},
      {"production base, no key", with({{"VRELL_AGENTS_API_BASE", "https://api.quellan.com/agents"}}, false), kProd,
       std::nullopt},
      {"production base, only the room key",
       {{"VRELL_AGENTS_API_BASE", "https://api.quellan.com/agents"}, {"VRELL_ACP_ROOM_ADMISSION_KEY", "room-key"}}, kProd,
       std::nullopt},
      {"other host base", with({{"VRELL_AGENTS_API_BASE", "https://example.com/agents"}}), std::nullopt, std::nullopt},
      {"invalid base", with({{"VRELL_AGENTS_API_BASE", "https://api.quellan.com/agents?x=1"}}), std::nullopt,
       std::nullopt},
      {"explicit production URL, base elsewhere",
       with({{"VRELL_ACP_ROOM_ADMISSION_URL", kProd}, {"VRELL_AGENTS_API_BASE", "https://api.dev.quellan.com/agents"}}),
       std::nullopt, std::nullopt},
      {"explicit production URL, no base", with({{"VRELL_ACP_ROOM_ADMISSION_URL", kProd}}), std::nullopt, std::nullopt},
      {"explicit production URL, its base",
       with({{"VRELL_ACP_ROOM_ADMISSION_URL", kProd}, {"VRELL_AGENTS_API_BASE", "https://api.quellan.com/agents"}}), kProd,
       "agents-key"},
      {"explicit other https URL, same origin",
       with({{"VRELL_ACP_ROOM_ADMISSION_URL", "https://api.quellan.com/v2/x"},
             {"VRELL_AGENTS_API_BASE", "https://api.quellan.com/agents"}}),
       std::nullopt, std::nullopt},
      {"development base, both keys", with({{"VRELL_AGENTS_API_BASE", "https://api.dev.quellan.com/agents"}}), kDev,
       "agents-key"},
      {"development base, only the room key",
       {{"VRELL_AGENTS_API_BASE", "https://api.dev.quellan.com/agents"}, {"VRELL_ACP_ROOM_ADMISSION_KEY", "room-key"}},
       kDev, "room-key"},
      {"keys are taken as set", {{"VRELL_AGENTS_API_BASE", "https://api.quellan.com/agents"}, {"VRELL_AGENTS_API_KEY", " k "}},
       kProd, " k "},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    auto gate = rg::Gate::from_lookup(lookup(c.env));
    // Stops the test before a missing expected endpoint could be read below.
    ASSERT_EQ(gate != nullptr, c.endpoint.has_value()) << c.name;
    // A refused endpoint is reported once. That includes the row with nothing configured, so
    // having no endpoint at all also warns.
    EXPECT_EQ(capture.find("invalid room admission endpoint").size(), c.endpoint ? 0u : 1u) << c.name;
    if (!gate) continue;
    EXPECT_EQ(gate->endpoint(), *c.endpoint) << c.name;
    // Both sides are optionals, so "no key" must be truly absent; an empty string would not match.
    EXPECT_EQ(gate->key_for_tests(), c.key) << c.name;
    // The client never follows a proxy, a redirect or takes more than the gate's limits.
    EXPECT_FALSE(gate->client().options().proxy_from_environment) << c.name;
    // With no redirects allowed, a reply cannot send the request on from the checked endpoint to
    // an address that was not checked.
    EXPECT_EQ(gate->client().options().max_redirects, 0) << c.name;
    EXPECT_EQ(gate->client().options().connect_timeout, std::chrono::milliseconds(200)) << c.name;
    EXPECT_EQ(gate->client().options().timeout, std::chrono::milliseconds(3000)) << c.name;
  }
}

}  // namespace
