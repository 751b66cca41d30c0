/*
 * Exercises read_override on real files in a temporary directory, and the debug switch read from
 * the environment. A readable file within the cap is returned unchanged with one info record
 * naming its source; a missing one yields nothing silently; any other refusal tested here yields
 * nothing with one warning that gives the reason. The tests therefore check the return value and
 * the captured log together. The fixture builds a new directory for each test and removes it
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/log/log.hpp"
#include "bridge/context/overrides.hpp"

namespace bridge::context {
namespace {

namespace fs = std::filesystem;

class ReadOverride : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/caps-ctx-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // The context directory sits one level below the root, which leaves room beside it for a
    // symlink to it and for a directory that does not exist.
    dir_ = root_ / "context";
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path write(const std::string& name, const std::string& content) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Keeps the text of the records and drops their levels; a test that cares about the level reads
  // the records itself.
  std::vector<std::string> messages(const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) out.push_back(r.message);
    return out;
  }

  fs::path root_;
  fs::path dir_;
};

TEST_F(ReadOverride, AcceptsUpToTheCapAndLogsTheSource) {
  base::log::Capture capture;
  // Exactly as long as the cap of 16, which is still accepted; the refusal test uses 17.
  const std::string text(16, 'x');
  auto path = write("DM.md", text);
  EXPECT_EQ(read_override(path, 16, "BASE_DM"), text);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record.level, base::log::Level::info);
  struct stat st {};
  // The log gives the modification time in whole seconds, so the expected value is read from the
  // file itself and not from the clock.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(record.message, "quellan-agents context: BASE_DM source=local-override file=" + path.string() +
                                " mtime=" + std::to_string(st.st_mtim.tv_sec));
}

TEST_F(ReadOverride, KeepsSurroundingWhitespace) {
  auto path = write("AGENT.md", "\n  body \n");
  EXPECT_EQ(read_override(path, 100, "BASE_AGENT"), "\n  body \n");
}

TEST_F(ReadOverride, RefusalsAreWarnedAndYieldNothing) {
  struct Case {
    std::string name;
    std::string content;
    std::string why;
  };
  // The second content is only four bytes long, well within the cap, so it is the invalid bytes
  // and not the size that get it refused.
  const Case cases[] = {
      {"big.md", std::string(17, 'x'), "local context too large"},
      {"bad.md", std::string("ok\xff\xfe"), "invalid UTF-8"},
  };
  for (const auto& c : cases) {
    // A capture for each case, so the exact comparison below sees that case's single message.
    base::log::Capture capture;
    auto path = write(c.name, c.content);
    EXPECT_EQ(read_override(path, 16, "L"), std::nullopt) << c.name;
    EXPECT_EQ(messages(capture), std::vector<std::string>{"quellan-agents context: L local override " + path.string() +
                                                          " unreadable (" + c.why + "); not used"})
        << c.name;
  }
}

TEST_F(ReadOverride, BlankTextIsWarned) {
  base::log::Capture capture;
  auto path = write("blank.md", " \n\t\n");
  EXPECT_EQ(read_override(path, 100, "L"), std::nullopt);
  EXPECT_EQ(messages(capture),
            std::vector<std::string>{"quellan-agents context: L local override " + path.string() + " is blank; not used"});
}

TEST_F(ReadOverride, MissingFileOrDirectoryIsSilent) {
  base::log::Capture capture;
  EXPECT_EQ(read_override(dir_ / "none.md", 100, "L"), std::nullopt);
  EXPECT_EQ(read_override(root_ / "nodir" / "none.md", 100, "L"), std::nullopt);
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ReadOverride, RefusesSymlinksFifosAndDirectories) {
  auto target = write("real.md", "real text");
  // The link leads to a good regular file, so a refusal can only be due to the link itself.
  fs::create_symlink(target, dir_ / "link.md");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here: a
  // reader that opened it that way would hang this test.
  ASSERT_EQ(::mkfifo((dir_ / "fifo.md").c_str(), 0600), 0);
  fs::create_directory(dir_ / "sub.md");
  // Here the file is regular and it is the directory holding it that is reached through a link.
  fs::create_directory_symlink(dir_, root_ / "linked");

  struct Case {
    fs::path path;
    std::string why;  // empty: the system's text, checked only for presence
  };
  const Case cases[] = {
      {dir_ / "link.md", ""},
      {dir_ / "fifo.md", "not a regular file"},
      {dir_ / "sub.md", "not a regular file"},
      {root_ / "linked" / "real.md", "context directory is a symlink"},
  };
  for (const auto& c : cases) {
    base::log::Capture capture;
    EXPECT_EQ(read_override(c.path, 100, "L"), std::nullopt) << c.path;
    auto got = messages(capture);
    ASSERT_EQ(got.size(), 1u) << c.path;
    const std::string head = "quellan-agents context: L local override " + c.path.string() + " unreadable (";
    // Searching from position 0 only makes this a prefix test; the system's own error text after
    // it may vary.
    EXPECT_EQ(got[0].rfind(head, 0), 0u) << got[0];
    if (!c.why.empty()) {
      EXPECT_EQ(got[0], head + c.why + "); not used");
    }
  }
}

TEST(DebugEnabled, OnlyTheExactOne) {
  struct Case {
    const char* value;
    bool want;
  };
  // A null value stands for an unset variable. The results change from case to case, so they hold
  // only if the variable is read at each call and not remembered.
  const Case cases[] = {{"1", true}, {"true", false}, {"1 ", false}, {" 1", false}, {"01", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VRELL_ACP_CONTEXT_DEBUG", c.value, 1);
    } else {
      ::unsetenv("VRELL_ACP_CONTEXT_DEBUG");
    }
    EXPECT_EQ(debug_enabled(), c.want) << (c.value ? c.value : "<unset>");
  }
  ::unsetenv("VRELL_ACP_CONTEXT_DEBUG");
}

}  // namespace
}  // namespace bridge::context
