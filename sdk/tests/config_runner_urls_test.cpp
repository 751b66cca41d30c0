// The runner's control URL helpers: default control URL, the API base it leads back to, and the
// registration configuration taken from its token.

#include <gtest/gtest.h>

#include "sdk/config/config.hpp"

namespace sdk::config {
namespace {

const std::string kProdAgents(kProductionAgentsHost);
const std::string kDevAgents(kDevelopmentAgentsHost);
const std::string kProdApi(kProductionApiHost);
const std::string kDevApi(kDevelopmentApiHost);

TEST(RunnerUrls, DefaultControlUrl) {
  EXPECT_EQ(default_runner_control_url(production_agents_base()), "wss://" + kProdAgents + "/ws/runners");
  EXPECT_EQ(default_runner_control_url(development_agents_base()), "wss://" + kDevAgents + "/ws/runners");
  EXPECT_EQ(default_runner_control_url("https://h/x/agents"), "wss://h/x/ws/runners");
  EXPECT_EQ(default_runner_control_url("http://h:8080"), "ws://h:8080/ws/runners");
  EXPECT_EQ(default_runner_control_url("ftp://h").error(), ConfigError::InvalidApiBase);
}

TEST(RunnerUrls, ApiBaseFromControlUrl) {
  struct Case {
    std::string control;
    std::optional<std::string> base;
  };
  const Case cases[] = {
      {"wss://" + kProdAgents + "/ws/runners?token=t", production_agents_base()},
      {"wss://" + kDevAgents + "/ws/runners", development_agents_base()},
      {"wss://" + kProdAgents + ":443/ws/runners", production_agents_base()},
      {"wss://" + kProdAgents + ":8443/ws/runners", "https://" + kProdAgents + ":8443/agents"},
      {"wss://" + kProdAgents + "/x/ws/runners", "https://" + kProdAgents + "/x/agents"},
      {"ws://h:8080/base/ws/runners/", "http://h:8080/base/agents"},
      {"wss://user@h/elsewhere#frag", "https://user@h/agents"},
      {"https://h/ws/runners", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    auto r = runner_api_base_from_control_url(c.control);
    if (c.base) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->href(), *c.base);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ConfigError::InvalidApiBase);
    }
  }
  // A default control URL leads back to the base it came from.
  for (const std::string& base : {production_agents_base(), development_agents_base(), std::string("https://h/x/agents")}) {
    auto control = default_runner_control_url(base);
    ASSERT_TRUE(control.has_value());
    EXPECT_EQ(runner_api_base_from_control_url(*control)->href(), base);
  }
}

TEST(RunnerUrls, ClientConfigTakesTheFirstDecodedToken) {
  const auto base = *base::url::Url::parse("https://h/agents");
  struct Case {
    std::string control;
    std::optional<std::string> credential;
  };
  const Case cases[] = {
      {"wss://h/ws/runners?a=1&token=sk%2Bx+y&token=second", "sk+x y"},
      {"wss://h/ws/runners?token", ""},
      {"wss://h/ws/runners?token=", ""},
      {"wss://h/ws/runners?%74oken=first&token=second", "first"},
      {"wss://h/ws/runners?Token=x&tokens=y", std::nullopt},
      {"wss://h/ws/runners", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    auto r = runner_client_config(c.control, base);
    if (c.credential) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->api_key.expose(), *c.credential);
      EXPECT_EQ(r->agents_api_base, base);
      EXPECT_FALSE(r->http_trace_file.has_value());
      EXPECT_FALSE(r->timeout.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ConfigError::MissingCredential);
    }
  }
  EXPECT_EQ(runner_client_config("::", base).error(), ConfigError::InvalidApiBase);
}

}  // namespace
}  // namespace sdk::config
