// Mac sharing's checks: the handle rule, the relay base address and the operation check.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json/json.hpp"
#include "desktop/mac_sharing/manager.hpp"

namespace desktop::mac_sharing {
namespace {

TEST(MacSharingChecks, HandleRule) {
  const std::string text =
      "Handle must be 3\u201363 lowercase letters, numbers, or hyphens, and start and end with a letter or number.";
  struct Case {
    std::string handle;
    bool ok;
  };
  const Case cases[] = {
      {"a-1", true},          {std::string(63, 'a'), true}, {"my-mac-2", true}, {"ab", false},
      {std::string(64, 'a'), false}, {"My-mac", false},      {"-mac", false},    {"mac-", false},
      {"@mac", false},        {" mac", false},              {"ma_c", false},    {"m\xc3\xa9" "c", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    auto r = validate_handle(c.handle);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok && !r) {
      EXPECT_EQ(r.error(), text);
    }
  }
}

TEST(MacSharingChecks, RelayBase) {
  struct Case {
    const char* base;
    const char* relay;  // nullptr: not configured
  };
  const Case cases[] = {
      {"https://api.quellan.com/agents", "wss://agents.quellan.com/ws"},
      {"https://api.vrell.app/agents", "wss://agents.quellan.com/ws"},
      {"https://API.Quellan.com:443/agents", "wss://agents.quellan.com/ws"},
      {"https://api.dev.quellan.com/agents", "wss://agents.dev.quellan.com/ws"},
      {"https://api.dev.vrell.app/agents", "wss://agents.dev.quellan.com/ws"},
      {"https://api.staging.vrell.app/agents", "wss://agents.dev.quellan.com/ws"},
      {"https://api.quellan.com/agents/", "wss://api.quellan.com/ws"},
      {"http://127.0.0.1:8080/agents", "ws://127.0.0.1:8080/ws"},
      {"https://example.com/base/agents?x=1#f", "wss://example.com/base/ws"},
      {"https://example.com/ws", "wss://example.com/ws"},
      {"ftp://example.com/agents", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto url = base::url::Url::parse(c.base);
    ASSERT_TRUE(url.has_value());
    auto r = relay_base_url(*url);
    if (c.relay) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.relay);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), "Mac sharing is not configured for this backend.");
    }
  }
}

ha::Resource exec(std::vector<std::string> argv, std::uint32_t timeout = 30, std::optional<std::string> cwd = "/") {
  return ha::ExecResource{std::move(argv), std::move(cwd), timeout, false};
}

TEST(MacSharingChecks, OperationCheck) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("mac-sharing-checks-" + std::to_string(::getpid()));
  fs::create_directories(dir / "real");
  std::ofstream(dir / "file") << "x";
  fs::remove(dir / "link");
  fs::create_directory_symlink(dir / "real", dir / "link");
  const std::string args = "Exec arguments exceed the supported limits or contain NUL.";
  std::string nul("a\0b", 3);
  struct Case {
    const char* name;
    ha::Resource operation;
    std::string outcome;  // the checked cwd, or "!" and the text
  };
  std::vector<std::string> many(256, "x"), too_many(257, "x");
  const Case cases[] = {
      {"256_args", exec(many), "/"},
      {"257_args", exec(too_many), "!" + args},
      {"empty_program", exec({"", "x"}), "!" + args},
      {"nul", exec({"echo", nul}), "!" + args},
      {"arg_16384", exec({"echo", std::string(16'384, 'a')}), "/"},
      {"arg_16385", exec({"echo", std::string(16'385, 'a')}), "!" + args},
      {"total_32768", exec({"echo", std::string(16'384, 'a'), std::string(16'380, 'a')}), "/"},
      {"total_32769", exec({"echo", std::string(16'384, 'a'), std::string(16'381, 'a')}), "!" + args},
      {"timeout_300", exec({"ls"}, 300), "/"},
      {"timeout_301", exec({"ls"}, 301), "!Exec timeout must be between 1 and 300 seconds."},
      {"missing_dir", exec({"ls"}, 30, (dir / "nope").string()), "!Choose a valid working directory."},
      {"file", exec({"ls"}, 30, (dir / "file").string()), "!The working directory must be a directory."},
      {"symlink", exec({"ls"}, 30, (dir / "link").string()), fs::canonical(dir / "real").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_exec(c.operation);
    if (c.outcome.starts_with("!")) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.outcome.substr(1));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(std::get<ha::ExecResource>(*r).cwd, c.outcome);
    }
  }
  // Without cwd the current directory is taken; connect passes unchanged.
  auto none = validate_exec(exec({"ls"}, 30, std::nullopt));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(std::get<ha::ExecResource>(*none).cwd, fs::canonical(fs::current_path()).string());
  auto connect = validate_exec(ha::ConnectResource{22});
  ASSERT_TRUE(connect.has_value());
  EXPECT_EQ(std::get<ha::ConnectResource>(*connect).port, 22);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace desktop::mac_sharing
