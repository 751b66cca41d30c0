// The writers of the shared `config` file: kept lines, entry order, removal, modes and atomicity.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "sdk/config/config.hpp"
#include "sdk/tests/support/temp_dir.hpp"

namespace sdk::config {
namespace {

using sdk::testing::mode_of;
using sdk::testing::read_file;
using sdk::testing::TempDir;
using sdk::testing::write_file;

std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ConfigWriters, WriteKeepsOtherLinesAndAppendsSortedEntries) {
  struct Case {
    const char* name;
    std::string before;
    std::map<std::string, std::string> values;
    std::string after;
  };
  const Case cases[] = {
      {"replace_in_place_of_old", "VRELL_API_KEY=old\n# comment\n\nOTHER=1\n", {{"VRELL_API_KEY", "new"}},
       "# comment\n\nOTHER=1\nVRELL_API_KEY=new\n"},
      {"two_entries_sorted", "A=1\n", {{"Z", "z"}, {"B", "b"}}, "A=1\nB=b\nZ=z\n"},
      {"spaced_entry_replaced", "  VRELL_API_KEY  =  old  \nX=1", {{"VRELL_API_KEY", "v"}}, "X=1\nVRELL_API_KEY=v\n"},
      {"export_entry_stays", "export VRELL_API_KEY=old\n", {{"VRELL_API_KEY", "v"}},
       "export VRELL_API_KEY=old\nVRELL_API_KEY=v\n"},
      {"crlf_rewritten", "A=1\r\nB=2\r\n", {{"C", "3"}}, "A=1\nB=2\nC=3\n"},
      {"value_written_raw", "", {{"K", " \"quoted\" "}}, "K= \"quoted\" \n"},
      {"case_sensitive_keys", "vrell_api_key=x\n", {{"VRELL_API_KEY", "v"}}, "vrell_api_key=x\nVRELL_API_KEY=v\n"},
      {"blank_line_kept", "\n", {{"A", "1"}}, "\nA=1\n"},
      {"not_utf8_starts_empty", "A=\xff\n", {{"B", "2"}}, "B=2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / "config", c.before);
    ASSERT_TRUE(write_config_values(dir.path(), c.values).has_value());
    EXPECT_EQ(read_file(dir / "config"), c.after);
    EXPECT_EQ(mode_of(dir / "config"), 0600u);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config"});
  }
}

TEST(ConfigWriters, ReaderSeesTheNewValueOverAnExportedOne) {
  TempDir dir;
  write_file(dir / "config", "export VRELL_API_KEY=old\n");
  ASSERT_TRUE(save_api_key(dir.path(), "  new  ").has_value());
  EXPECT_EQ(read_file(dir / "config"), "export VRELL_API_KEY=old\nVRELL_API_KEY=new\n");
  EXPECT_EQ(load_kv_file(dir / "config")->at("VRELL_API_KEY"), "new");
}

TEST(ConfigWriters, CreatesDirectoryAndPrivateFile) {
  TempDir dir;
  const auto nested = dir / "a" / "b";
  // Even with a permissive umask the credential file never exists with group or other bits.
  mode_t old = ::umask(0);
  auto r = save_api_key(nested, "k");
  ::umask(old);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(read_file(nested / "config"), "VRELL_API_KEY=k\n");
  EXPECT_EQ(mode_of(nested / "config"), 0600u);

  // A file that was more open becomes private on the next write.
  ::chmod((nested / "config").c_str(), 0644);
  ASSERT_TRUE(save_api_base(nested, " https://h/ ").has_value());
  EXPECT_EQ(mode_of(nested / "config"), 0600u);
  EXPECT_EQ(read_file(nested / "config"), "VRELL_API_KEY=k\nVRELL_API_BASE=https://h/\n");
}

TEST(ConfigWriters, SymlinkedFileIsWrittenThrough) {
  TempDir dir;
  std::filesystem::create_directory(dir / "dotfiles");
  write_file(dir / "dotfiles" / "quellan", "A=1\n");
  std::filesystem::create_directory(dir / "home");
  std::filesystem::create_symlink(dir / "dotfiles" / "quellan", dir / "home" / "config");
  ASSERT_TRUE(save_api_key(dir / "home", "k").has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "home" / "config"));
  EXPECT_EQ(read_file(dir / "dotfiles" / "quellan"), "A=1\nVRELL_API_KEY=k\n");
  EXPECT_EQ(mode_of(dir / "dotfiles" / "quellan"), 0600u);
  ASSERT_TRUE(remove_config_values(dir / "home", {"A"}).has_value());
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "home" / "config"));
  EXPECT_EQ(read_file(dir / "dotfiles" / "quellan"), "VRELL_API_KEY=k\n");
}

TEST(ConfigWriters, WriteFailureIsConfigWrite) {
  TempDir dir;
  write_file(dir / "file", "x");
  EXPECT_EQ(write_config_values(dir / "file", {{"A", "1"}}).error(), ConfigError::ConfigWrite);
  ::chmod(dir.path().c_str(), 0755);
  std::filesystem::create_directory(dir / "ro");
  ::chmod((dir / "ro").c_str(), 0555);
  EXPECT_TRUE(sdk::testing::as_unprivileged(
      [&] { return save_api_key(dir / "ro", "k").error() == ConfigError::ConfigWrite; }));
}

TEST(ConfigWriters, RemoveKeepsModeAndOtherLines) {
  TempDir dir;
  write_file(dir / "config", "# c\nA=1\n  B = 2\nexport A=3\nC=4\n");
  ::chmod((dir / "config").c_str(), 0640);
  ASSERT_TRUE(remove_config_values(dir.path(), {"A", "B"}).has_value());
  EXPECT_EQ(read_file(dir / "config"), "# c\nexport A=3\nC=4\n");
  EXPECT_EQ(mode_of(dir / "config"), 0640u);

  // Removing the last entry leaves an empty file without a line feed.
  write_file(dir / "config", "VRELL_API_BASE=x\r\n");
  ASSERT_TRUE(save_api_base(dir.path(), " \t ").has_value());
  EXPECT_EQ(read_file(dir / "config"), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config"});
}

TEST(ConfigWriters, RemoveFromMissingFileCreatesNothing) {
  TempDir dir;
  ASSERT_TRUE(remove_config_values(dir / "absent", {"A"}).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  ASSERT_TRUE(remove_config_values(dir.path(), {"A"}).has_value());
  EXPECT_TRUE(entries(dir.path()).empty());
}

TEST(ConfigWriters, SignOutClearsCredentialsOnly) {
  TempDir dir;
  write_file(dir / "config",
             "VRELL_API_KEY=a\nVRELL_AGENTS_API_KEY=b\nQUELLAN_API_KEY=c\nVRELL_API_BASE=d\nVRELL_AGENTS_API_BASE=e\n");
  write_file(dir / "agent-key.json", R"({"key":"k"})");
  ASSERT_TRUE(clear_stored_credentials(dir.path()).has_value());
  EXPECT_EQ(read_file(dir / "config"), "VRELL_API_BASE=d\nVRELL_AGENTS_API_BASE=e\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "agent-key.json"));
  // Nothing left to find: discovery reports the missing credential.
  EnvMap env{{"VRELL_HOME", dir.path().string()}};
  EXPECT_EQ(discover_client_config_from(env, std::nullopt).error(), ConfigError::MissingCredential);
  // A second sign-out, with agent-key.json already gone, still succeeds.
  EXPECT_TRUE(clear_stored_credentials(dir.path()).has_value());
}

TEST(ConfigWriters, SignOutFailureKeepsAgentKey) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  std::filesystem::create_directory(dir / "sub");
  write_file(dir / "sub" / "config", "VRELL_API_KEY=a\n");
  write_file(dir / "sub" / "agent-key.json", R"({"key":"k"})");
  ::chmod((dir / "sub" / "config").c_str(), 0644);
  ::chmod((dir / "sub").c_str(), 0555);
  EXPECT_TRUE(sdk::testing::as_unprivileged([&] {
    auto r = clear_stored_credentials(dir / "sub");
    return !r.has_value() && r.error() == "could not write Quellan config file";
  }));
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "agent-key.json"));
  EXPECT_EQ(read_file(dir / "sub" / "config"), "VRELL_API_KEY=a\n");
}

}  // namespace
}  // namespace sdk::config
