// The credential in the control URL.

#include <gtest/gtest.h>

#include "runner/auth/auth.hpp"

namespace {

using runner::auth::append_credential;
using runner::auth::control_url_with_credential_from;
using runner::auth::has_token_param;

TEST(ControlUrl, TokenParameterTestOnRawText) {
  struct Case {
    const char* url;
    bool has;
  } cases[] = {
      {"wss://h/ws/runners?a=1&token=x#frag", true}, {"wss://h/?token", true},  {"wss://h/?token=", true},
      {"wss://h/?Token=x", false},                   {"wss://h/?tokens=x", false}, {"wss://h/?%74oken=x", false},
      {"wss://h/ws", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_token_param(c.url), c.has) << c.url;
}

TEST(ControlUrl, CredentialIsAppendedPercentEncoded) {
  struct Case {
    const char* url;
    const char* credential;
    const char* expected;
  } cases[] = {
      {"wss://h", "k", "wss://h/?token=k"},
      {"wss://h/ws/runners?", "k", "wss://h/ws/runners?token=k"},
      {"wss://h/ws/runners?a=1", "k", "wss://h/ws/runners?a=1&token=k"},
      {"wss://h/ws/runners?Token=1#f", "a+b/c= d", "wss://h/ws/runners?Token=1&token=a%2Bb%2Fc%3D%20d#f"},
      {"wss://h/x", "\xc3\xa9-._~", "wss://h/x?token=%C3%A9-._~"},
  };
  for (const auto& c : cases) EXPECT_EQ(append_credential(c.url, c.credential), c.expected) << c.url;
}

TEST(ControlUrl, GivenUrlWithTokenIsKeptAndOthersNeedADiscoveredCredential) {
  sdk::config::EnvMap env;
  auto kept = control_url_with_credential_from(std::string("ws://h:1/ws/runners?token=&x=1#f"), env, std::nullopt);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "ws://h:1/ws/runners?token=&x=1#f");

  auto missing = control_url_with_credential_from(std::string("ws://h/ws/runners"), env, std::nullopt);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("no Quellan credential found")) << missing.error().message();

  env["VRELL_API_KEY"] = "  key/1 ";
  auto appended = control_url_with_credential_from(std::string("ws://h/ws/runners"), env, std::nullopt);
  ASSERT_TRUE(appended.has_value());
  EXPECT_EQ(*appended, "ws://h/ws/runners?token=key%2F1");

  env["VRELL_AGENTS_API_BASE"] = "https://example.test/agents";
  auto derived = control_url_with_credential_from(std::nullopt, env, std::nullopt);
  ASSERT_TRUE(derived.has_value());
  EXPECT_EQ(*derived, "wss://example.test/ws/runners?token=key%2F1");
}

TEST(RegistrationClient, BaseAndBearerComeFromTheControlUrl) {
  auto client = runner::auth::registration_client(true, "ws://127.0.0.1:8080/base/ws/runners/?token=a%20b");
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->agents_api_base().href(), "http://127.0.0.1:8080/base/agents");
  EXPECT_EQ(client->credential(), "a b");
  auto no_token = runner::auth::registration_client(true, "ws://127.0.0.1:8080/ws/runners");
  ASSERT_FALSE(no_token.has_value());
  auto bad = runner::auth::registration_client(true, "https://h/ws/runners?token=x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid Quellan agents API URL");
}

}  // namespace
