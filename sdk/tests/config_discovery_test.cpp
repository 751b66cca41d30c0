// Configuration discovery: the key-value grammar, the directory rules, credential precedence, API
// base and WebSocket URL normalisation, and the error texts.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sdk/config/config.hpp"
#include "sdk/tests/support/temp_dir.hpp"

namespace sdk::config {
namespace {

using sdk::testing::TempDir;
using sdk::testing::write_file;

TEST(ConfigErrors, DisplayTexts) {
  // The texts are compared in full, so changing a message means changing this table as well.
  const std::pair<ConfigError, const char*> cases[] = {
      {ConfigError::MissingCredential,
       "no Quellan credential found; set VRELL_API_KEY, run `vrell configure`, set VRELL_AGENTS_API_KEY, or run `vrell "
       "agent login`"},
      {ConfigError::InvalidApiBase, "invalid Quellan agents API URL"},
      {ConfigError::CredentialFile, "could not read Quellan credential file"},
      {ConfigError::CredentialFileTooLarge, "Quellan credential file is too large"},
      {ConfigError::InvalidAgentCredentialFile, "Quellan agent credential file is not valid JSON"},
      {ConfigError::ConfigWrite, "could not write Quellan config file"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(message(error), text);
}

// A line is trimmed, skipped if it starts with "#" or has no "=", relieved of an "export " prefix,
// and split at the first "=". Key and value are trimmed again, and then one pair of matching
// quotes around the value is removed. Because trimming comes before unquoting, blanks inside the
// quotes survive.
TEST(ConfigFile, KeyValueGrammar) {
  struct Case {
    const char* name;
    std::string text;
    ConfigValues expected;
  };
  // The prefix must be lower case and followed by a space, so "export\tB=2" yields a key that
  // still contains the word and the tab. A lone or mismatched quote stays in the value, and a
  // backslash is an ordinary character. In the last case the literal is split after \x83 because
  // the following A would otherwise be read as another hex digit.
  const Case cases[] = {
      {"export_and_single_quotes", "export VRELL_API_KEY='sk 1'\n", {{"VRELL_API_KEY", "sk 1"}}},
      {"export_then_spaces", "  export    A = b  \r\n", {{"A", "b"}}},
      {"export_needs_one_space_lowercase", "EXPORT A=1\nexport\tB=2\n", {{"EXPORT A", "1"}, {"export\tB", "2"}}},
      {"empty_value", "KEY =\n", {{"KEY", ""}}},
      {"one_double_quote", "A=\"\n", {{"A", "\""}}},
      {"two_double_quotes", "A=\"\"\n", {{"A", ""}}},
      {"mixed_quotes_stay", "A=\"x'\n", {{"A", "\"x'"}}},
      {"inner_space_kept", "A=\" x \"\n", {{"A", " x "}}},
      {"no_escapes", "A=\"a\\nb\"\n", {{"A", "a\\nb"}}},
      {"comments_and_no_equals", "# A=1\n  #B=2\nplain line\n\n", {}},
      {"empty_key", "=x\n", {{"", "x"}}},
      {"first_equals_splits", "A=b=c\n", {{"A", "b=c"}}},
      {"last_occurrence_wins", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"crlf_and_no_final_newline", "A=1\r\nB=2", {{"A", "1"}, {"B", "2"}}},
      {"unicode_space_trimmed", "\xe2\x80\x83" "A=1\xc2\xa0\n", {{"A", "1"}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same path is reused for all cases, so write_file has to replace the old content.
    write_file(dir / "config", c.text);
    auto values = load_kv_file(dir / "config");
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, c.expected);
  }
}

TEST(ConfigFile, MissingIsEmptyAndSizeAndEncodingAreChecked) {
  TempDir dir;
  // A missing file is not an error but the same as an empty one.
  EXPECT_EQ(load_kv_file(dir / "absent"), ConfigValues{});

  // 2 bytes for "A=", 65533 for the value and 1 for the newline make exactly 65536, the largest
  // size that is accepted.
  std::string exact = "A=" + std::string(65536 - 3, 'x') + "\n";
  write_file(dir / "config", exact);
  auto ok = load_kv_file(dir / "config");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->at("A").size(), 65533u);

  // One byte more, 65537, is over the limit.
  write_file(dir / "config", exact + "x");
  EXPECT_EQ(load_kv_file(dir / "config").error(), ConfigError::CredentialFileTooLarge);
  // Even a credential in the environment does not hide a file that is too large.
  EnvMap env{{"VRELL_HOME", dir.path().string()}, {"VRELL_API_KEY", "k"}};
  EXPECT_EQ(discover_client_config_from(env, std::nullopt).error(), ConfigError::CredentialFileTooLarge);

  // The byte 0xff cannot occur in UTF-8, so the file is refused as a whole instead of giving a
  // damaged value.
  write_file(dir / "config", "A=\xff\n");
  EXPECT_EQ(load_kv_file(dir / "config").error(), ConfigError::CredentialFile);

  std::filesystem::remove(dir / "config");
  // Something exists at the path but cannot be read as a file, which must be reported and not
  // taken for a missing file.
  std::filesystem::create_directory(dir / "config");
  EXPECT_EQ(load_kv_file(dir / "config").error(), ConfigError::CredentialFile);
}

TEST(ConfigDir, HomeAndDataDirectoryRules) {
  const std::filesystem::path home = "/home/u";
  const std::filesystem::path data = "/data/app";
  struct Case {
    EnvMap env;
    std::optional<std::filesystem::path> from_home;
    std::optional<std::filesystem::path> from_data;
  };
  // VRELL_HOME, once trimmed, overrides both fallbacks and is taken literally: nothing is appended
  // and "~" is not expanded. A blank value counts as unset, and the lower-case name is a different
  // variable.
  const Case cases[] = {
      {{}, "/home/u/.quellan", "/data/app"},
      {{{"VRELL_HOME", "  /custom  "}}, "/custom", "/custom"},
      {{{"VRELL_HOME", "~/x"}}, "~/x", "~/x"},
      {{{"VRELL_HOME", " \t"}}, "/home/u/.quellan", "/data/app"},
      {{{"vrell_home", "/lower"}}, "/home/u/.quellan", "/data/app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config_dir_from_home(c.env, home), c.from_home);
    EXPECT_EQ(config_dir_from_data_dir(c.env, data), c.from_data);
  }
  // With neither the variable nor a directory to start from there is no config directory, which is
  // not treated as an error here.
  EXPECT_EQ(config_dir_from_home({}, std::nullopt), std::nullopt);
  EXPECT_EQ(config_dir_from_data_dir({}, std::nullopt), std::nullopt);
}

struct CredentialCase {
  const char* name;
  EnvMap env;
  // The content of the file named config; nullopt means the file is not created, which differs
  // from an empty file. The same goes for agent_key and agent-key.json.
  std::optional<std::string> config;
  std::optional<std::string> agent_key;
  // Holds the key that should be found or, when discovery should fail, the error.
  std::variant<std::string, ConfigError> expected;
};

TEST(ConfigCredential, Precedence) {
  // The order is VRELL_API_KEY from the environment, then from the config file, then
  // VRELL_AGENTS_API_KEY from the environment, then "key" in agent-key.json; blank values are
  // passed over. JSON without a usable string key counts as no credential, whereas text that is
  // not JSON is an error. The last cases fix the order of failures: an unreadable config file is
  // reported first, then a missing credential, then a bad base URL.
  const CredentialCase cases[] = {
      {"env_first", {{"VRELL_API_KEY", " env "}, {"VRELL_AGENTS_API_KEY", "agents"}}, "VRELL_API_KEY=file",
       R"({"key":"json"})", std::string("env")},
      {"blank_env_falls_to_file", {{"VRELL_API_KEY", "  "}}, "VRELL_API_KEY= file ", std::nullopt, std::string("file")},
      {"file_before_agents_env", {{"VRELL_AGENTS_API_KEY", "agents"}}, "VRELL_API_KEY=file", std::nullopt,
       std::string("file")},
      {"agents_env_before_json", {{"VRELL_AGENTS_API_KEY", "agents"}}, std::nullopt, R"({"key":"json"})",
       std::string("agents")},
      {"json_last", {}, "OTHER=1", R"({"key":"  json  ","other":1})", std::string("json")},
      {"agents_key_in_file_ignored", {}, "VRELL_AGENTS_API_KEY=file", std::nullopt, ConfigError::MissingCredential},
      {"nothing", {}, std::nullopt, std::nullopt, ConfigError::MissingCredential},
      {"json_array", {}, std::nullopt, R"(["key"])", ConfigError::MissingCredential},
      {"json_key_number", {}, std::nullopt, R"({"key":5})", ConfigError::MissingCredential},
      {"json_key_blank", {}, std::nullopt, R"({"key":" "})", ConfigError::MissingCredential},
      {"json_not_json", {}, std::nullopt, "key=abc", ConfigError::InvalidAgentCredentialFile},
      {"json_not_utf8", {}, std::nullopt, "{\"key\":\"\xff\"}", ConfigError::CredentialFile},
      {"json_too_large", {}, std::nullopt, std::string(65537, ' '), ConfigError::CredentialFileTooLarge},
      {"config_error_before_credential", {{"VRELL_API_KEY", "k"}}, "A=\xfe", std::nullopt, ConfigError::CredentialFile},
      {"credential_before_base", {{"VRELL_AGENTS_API_BASE", "ftp://h"}}, std::nullopt, std::nullopt,
       ConfigError::MissingCredential},
      {"bad_base_after_credential", {{"VRELL_API_KEY", "k"}, {"VRELL_AGENTS_API_BASE", "ftp://h"}}, std::nullopt,
       std::nullopt, ConfigError::InvalidApiBase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so files written for one case cannot satisfy the next.
    TempDir dir;
    if (c.config) write_file(dir / "config", *c.config);
    if (c.agent_key) write_file(dir / "agent-key.json", *c.agent_key);
    EnvMap env = c.env;
    // The same directory is reached in two ways: here through VRELL_HOME, and below as a direct
    // argument with the variable left out. Both must give the same key or the same error.
    env["VRELL_HOME"] = dir.path().string();
    auto found = discover_client_config_from(env, std::nullopt);
    auto from_data = discover_client_config_from_config_dir(c.env, dir.path());
    if (const auto* key = std::get_if<std::string>(&c.expected)) {
      // Asserted before the key is read, because the result holds no configuration when discovery
      // failed.
      ASSERT_TRUE(found.has_value()) << message(found.error());
      EXPECT_EQ(found->api_key.expose(), *key);
      ASSERT_TRUE(from_data.has_value());
      EXPECT_EQ(from_data->api_key.expose(), *key);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), std::get<ConfigError>(c.expected));
      ASSERT_FALSE(from_data.has_value());
      EXPECT_EQ(from_data.error(), std::get<ConfigError>(c.expected));
    }
  }
}

TEST(ConfigCredential, WithoutDirectoryOnlyTheEnvironmentCounts) {
  // Without a home directory or VRELL_HOME no file can be looked up, so an empty environment ends
  // in a missing credential.
  EXPECT_EQ(discover_client_config_from({}, std::nullopt).error(), ConfigError::MissingCredential);
  auto c = discover_client_config_from({{"VRELL_AGENTS_API_KEY", "a"}}, std::nullopt);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->api_key.expose(), "a");
  // With no base configured, the production one is the default.
  EXPECT_EQ(c->agents_api_base.href(), production_agents_base());
  EXPECT_FALSE(c->timeout.has_value());
  EXPECT_FALSE(c->http_trace_file.has_value());
}

TEST(ConfigCredential, TraceFileAndBasesComeFromEnvironmentThenFile) {
  TempDir dir;
  write_file(dir / "config",
             "VRELL_HTTP_TRACE_FILE= /tmp/file-trace \nVRELL_API_BASE=http://file:1\nVRELL_AGENTS_API_BASE=  \n");
  EnvMap env{{"VRELL_HOME", dir.path().string()}, {"VRELL_API_KEY", "k"}};
  auto c = discover_client_config_from(env, std::nullopt);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->http_trace_file, "/tmp/file-trace");
  EXPECT_EQ(c->agents_api_base.href(), "http://file:1/agents");

  env["VRELL_HTTP_TRACE_FILE"] = "/tmp/env-trace";
  // The environment overrides the file for both settings, and the trailing /api is replaced by
  // /agents instead of being extended.
  env["VRELL_API_BASE"] = "http://env:2/api";
  c = discover_client_config_from(env, std::nullopt);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->http_trace_file, "/tmp/env-trace");
  EXPECT_EQ(c->agents_api_base.href(), "http://env:2/agents");

  // The agents base beats the API base when both are set. Its path is kept and extended, so /x
  // becomes /x/agents.
  env["VRELL_AGENTS_API_BASE"] = "http://agents:3/x";
  EXPECT_EQ(discover_agents_api_base_from(env, std::nullopt)->href(), "http://agents:3/x/agents");
}

// Copies of the host constants as std::string, so the tables below can build URLs with +.
const std::string kProdApi(kProductionApiHost);
const std::string kDevApi(kDevelopmentApiHost);
const std::string kProdAgents(kProductionAgentsHost);
const std::string kDevAgents(kDevelopmentAgentsHost);

TEST(ConfigUrls, NormalizeAgentsBase) {
  struct Case {
    std::string input;
    // True for an agents URL given outright, false for one derived from the product API base. It
    // decides whether known hosts are mapped: the production agents host with /v1 keeps its path
    // when explicit, but becomes the standard production base when derived.
    bool explicit_base;
    std::optional<std::string> expected;  // nullopt: InvalidApiBase
  };
  const Case cases[] = {
      {"", true, production_agents_base()},
      {"  ", false, production_agents_base()},
      {"h", true, "https://h/agents"},
      {"https://h/x/api/", true, "https://h/x/agents"},
      {"h:1/agents/?q=1#f", true, "https://h:1/agents"},
      {"HTTPS://User:Pw@H.Example:443/Agents", true, "https://User:Pw@h.example/Agents/agents"},
      {"https://h/agents", true, "https://h/agents"},
      {"https://" + kProdAgents + "/v1", true, "https://" + kProdAgents + "/v1/agents"},
      {"ftp://h", true, std::nullopt},
      {"mailto:x@h", true, "https://mailto:x@h/agents"},
      {"http://", false, std::nullopt},
      {"https://h:99999", false, std::nullopt},
      {kProdApi, false, production_agents_base()},
      {"http://" + kProdApi + ":8080/", false, "http://" + kProdApi + ":8080/agents"},
      {"http://" + kProdApi + ":80/v2", false, production_agents_base()},
      {"https://" + std::string(kSecondProductionApiHost), false, production_agents_base()},
      {"https://" + kDevApi, false, development_agents_base()},
      {"https://" + std::string(kSecondDevelopmentApiHosts[1]) + "/x", false, development_agents_base()},
      {"https://" + kProdAgents + "/v1", false, production_agents_base()},
      {"https://" + kDevAgents + "/api", false, development_agents_base()},
      {"https://" + kProdAgents + "/api", false, production_agents_base()},
      {"https://" + kProdApi + "/api", false, "https://" + kProdApi + "/agents"},
      {"https://h/v1", false, "https://h/v1/agents"},
      {"http://h:8080/", false, "http://h:8080/agents"},
      {"https://h/x/api?y=1", false, "https://h/x/agents"},
      {"https://h/deep/agents///", false, "https://h/deep/agents"},
      {"https://[::1]:8443/", false, "https://[::1]:8443/agents"},
  };
  for (const auto& c : cases) {
    // The flag is part of the trace because some inputs appear in the table with both values and
    // different results.
    SCOPED_TRACE(c.input + (c.explicit_base ? " (explicit)" : " (derived)"));
    auto r = normalize_agents_base(c.input, c.explicit_base);
    if (c.expected) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->href(), *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), ConfigError::InvalidApiBase);
    }
  }
}

TEST(ConfigUrls, WebSocketUrls) {
  struct Case {
    std::string input;
    std::optional<std::string> expected;
  };
  // The scheme turns from https to wss and from http to ws, and /ws is added unless the path
  // already ends in it. Default ports disappear, as do query and fragment. Unlike
  // normalize_agents_base, empty input and input without a scheme are refused instead of being
  // completed.
  const Case normalize[] = {
      {"https://h/agents/ws/", "wss://h/agents/ws"},
      {"http://h:80/x?q=1#f", "ws://h/x/ws"},
      {"ws://h:81", "ws://h:81/ws"},
      {" wss://h/ws ", "wss://h/ws"},
      {"https://h:443/", "wss://h/ws"},
      {"", std::nullopt},
      {"h/agents", std::nullopt},
      {"ftp://h/", std::nullopt},
  };
  for (const auto& c : normalize) {
    SCOPED_TRACE(c.input);
    auto r = normalize_agents_ws_url(c.input);
    // Comparing the two has_value() results first means that expected is known to be set when it
    // is dereferenced below.
    ASSERT_EQ(r.has_value(), c.expected.has_value());
    if (r) {
      EXPECT_EQ(r->href(), *c.expected);
    }
  }
  // One trailing /agents is taken off and /ws put on, so /agents/agents becomes /agents/ws. Known
  // API hosts lead to the fixed WebSocket URL of their environment, but a custom port such as 8443
  // or an extra path such as /x keeps the host and follows the general rule.
  const Case defaults[] = {
      {"https://h/agents", "wss://h/ws"},
      {"http://h:8080/x/agents/", "ws://h:8080/x/ws"},
      {"https://h/agents/agents", "wss://h/agents/ws"},
      {production_agents_base(), production_agents_ws_url()},
      {"https://" + std::string(kSecondProductionApiHost) + "/agents", production_agents_ws_url()},
      {development_agents_base(), development_agents_ws_url()},
      {"https://" + std::string(kSecondDevelopmentApiHosts[0]) + "/agents", development_agents_ws_url()},
      {"https://" + kProdApi + ":8443/agents", "wss://" + kProdApi + ":8443/ws"},
      {"https://" + kProdApi + "/x/agents", "wss://" + kProdApi + "/x/ws"},
  };
  for (const auto& c : defaults) {
    SCOPED_TRACE(c.input);
    // This function takes a parsed URL, not text, so each input must parse on its own first.
    auto base = base::url::Url::parse(c.input);
    ASSERT_TRUE(base.has_value());
    auto r = default_agents_ws_url(*base);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->href(), *c.expected);
  }
}

TEST(ConfigUrls, NormalizedNetloc) {
  // Whether a port is dropped depends on the scheme: 443 goes with https but stays with http,
  // where the default is 80. An IPv6 address keeps its brackets, so the port can still be told
  // apart.
  const std::pair<const char*, const char*> cases[] = {
      {"https://EXAMPLE.com/", "example.com"},
      {"https://example.com:443/", "example.com"},
      {"http://example.com:443/", "example.com:443"},
      {"wss://[::1]:8443/", "[::1]:8443"},
      {"http://127.0.0.1:80/", "127.0.0.1"},
  };
  for (const auto& [url, netloc] : cases) EXPECT_EQ(normalized_netloc(*base::url::Url::parse(url)), netloc) << url;
}

TEST(ConfigSecret, CopiesAndMovesKeepOneOwner) {
  SecretString a("sk-1");
  SecretString b = a;
  EXPECT_EQ(b.expose(), "sk-1");
  SecretString c = std::move(a);
  EXPECT_EQ(c.expose(), "sk-1");
  // The moved-from secret must be empty. A plain std::string promises just a valid state after a
  // move, so this has to come from SecretString itself.
  EXPECT_TRUE(a.empty());
  // Assigns over a secret that already holds a value; the old text must be replaced entirely.
  b = SecretString("sk-2");
  EXPECT_EQ(b.expose(), "sk-2");
  c = b;
  EXPECT_EQ(c, b);
}

TEST(ConfigEnvironment, SnapshotOfTheProcess) {
  ::setenv("SDK_TEST_SNAPSHOT", " v ", 1);
  ::setenv("SDK_TEST_NOT_UTF8", "\xff", 1);
  // The map is a copy: both variables are removed from the process right after this, and the
  // checks below still find the value.
  EnvMap env = process_environment();
  ::unsetenv("SDK_TEST_SNAPSHOT");
  ::unsetenv("SDK_TEST_NOT_UTF8");
  // The snapshot keeps the blanks as they were; trimming happens later, when set_value reads the
  // entry.
  EXPECT_EQ(env.at("SDK_TEST_SNAPSHOT"), " v ");
  EXPECT_EQ(set_value(env, "SDK_TEST_SNAPSHOT"), "v");
  // A variable whose value is not UTF-8 is left out, so one odd entry does not make the whole
  // snapshot fail.
  EXPECT_FALSE(env.contains("SDK_TEST_NOT_UTF8"));
}

}  // namespace
}  // namespace sdk::config
