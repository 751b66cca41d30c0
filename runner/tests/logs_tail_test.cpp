/*
 * Checks the reader that returns the end of an assignment's output log, limited in bytes and in
 * lines. The fixture keeps an agent directory and a launch record; tests write a log file there,
 * change the record or the file, and call run(), which builds the request and passes all three to
 * tail(). A result carries either base64 content with an identifier of the file read, or a refusal
 * code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/encode/encode.hpp"
#include "runner/logs/tail.hpp"

namespace runner::logs {
namespace {

using namespace runner::protocol;
using runner::persistence::AssignmentRecord;

class LogTailTest : public ::testing::Test {
 protected:
  // The directory is named after the process, so tests in one process share it and each has to
  // clear it first. The epoch 7 set here must come back in the results.
  void SetUp() override {
    agent_dir_ = std::filesystem::path(::testing::TempDir()) / ("tail-" + std::to_string(::getpid()));
    std::filesystem::remove_all(agent_dir_);
    std::filesystem::create_directories(agent_dir_ / ".quellan");
    record_ = AssignmentRecord::make("as", "ag", 7);
  }
  // The mode is set after writing because the umask would alter it at creation, and an existing
  // file keeps its old one.
  void write(std::string_view name, std::string_view bytes, mode_t mode = 0600) {
    const auto p = agent_dir_ / ".quellan" / std::string(name);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), mode);
  }
  AssignmentLogResult run(std::uint64_t max_bytes, std::uint64_t max_lines,
                          LogGeneration generation = LogGeneration::Current) {
    AssignmentLogTail c{"c", "as", "ag", LogSource::Stdout, generation, max_bytes, max_lines};
    return tail(record_, c, agent_dir_);
  }
  // Missing content and an empty file both give "", so callers check `unavailable` separately.
  static std::string content(const AssignmentLogResult& r) {
    auto bytes = base::encode::base64_decode(r.content_base64.value_or(""));
    return bytes ? std::string(bytes->begin(), bytes->end()) : "<bad>";
  }
  std::filesystem::path agent_dir_;
  std::optional<AssignmentRecord> record_;
};

TEST_F(LogTailTest, SelectsLinesAndBytes) {
  // The byte limit may cut inside a line: the last 8 bytes of "one\ntwo\nthree\n" are
  // "o\nthree\n". A closing newline ends the last line and does not start another, so one line of
  // "a\nb\n" is "b\n".
  struct Case {
    std::string file;
    std::uint64_t max_bytes, max_lines;
    std::string want;
    bool truncated;
  };
  const Case cases[] = {
      {"a\nb\n", 100, 1, "b\n", true},
      {"a\nb", 100, 1, "b", true},
      {"a\nb\n", 100, 2, "a\nb\n", false},
      {std::string(100, 'x'), 10, 5, std::string(10, 'x'), true},
      {"one\ntwo\nthree\n", 8, 5, "o\nthree\n", true},
      {"", 10, 1, "", false},
  };
  for (const auto& c : cases) {
    write("agent.out.log", c.file);
    auto r = run(c.max_bytes, c.max_lines);
    EXPECT_FALSE(r.unavailable) << c.file;
    EXPECT_EQ(content(r), c.want) << c.file;
    EXPECT_EQ(r.truncated, c.truncated) << c.file;
    EXPECT_EQ(r.launch_epoch, 7u);
    ASSERT_TRUE(r.file_generation);
    EXPECT_EQ(r.file_generation->size(), 64u);
  }
}

TEST_F(LogTailTest, RefusalsCarryTheirCode) {
  write("agent.out.log", "data\n");
  // Accepted are 1 to 65536 bytes and 1 to 1000 lines; both ends are tried.
  EXPECT_EQ(run(0, 1).unavailable, "invalid_limit");
  EXPECT_EQ(run(65537, 1).unavailable, "invalid_limit");
  EXPECT_EQ(run(10, 0).unavailable, "invalid_limit");
  EXPECT_EQ(run(10, 1001).unavailable, "invalid_limit");
  EXPECT_FALSE(run(65536, 1000).unavailable);
  EXPECT_EQ(run(10, 1, LogGeneration::Previous).unavailable, "unavailable");

  write("agent.out.log", "data\n", 0644);
  auto loose = run(10, 1);
  EXPECT_EQ(loose.unavailable, "unavailable");
  EXPECT_FALSE(loose.truncated);
  EXPECT_FALSE(loose.content_base64);

  write("real.log", "data\n");
  std::filesystem::remove(agent_dir_ / ".quellan" / "agent.out.log");
  std::filesystem::create_symlink(agent_dir_ / ".quellan" / "real.log", agent_dir_ / ".quellan" / "agent.out.log");
  EXPECT_EQ(run(10, 1).unavailable, "unavailable");

  record_->executor = Executor::Docker;
  EXPECT_EQ(run(10, 1).unavailable, "not_supported");
  // The record is still a Docker one here, so this also shows that a wrong assignment is reported
  // ahead of the unsupported executor.
  record_->assignment_id = "other";
  EXPECT_EQ(run(10, 1).unavailable, "unavailable");
  record_.reset();
  EXPECT_EQ(run(0, 1).unavailable, "invalid_limit");  // limits are checked first
}

TEST_F(LogTailTest, FileGenerationFollowsThePhysicalFile) {
  write("agent.out.log", "first\n");
  const auto before = run(10, 1).file_generation;
  // A rename keeps the same file under a new name, so its identifier must move along to the
  // previous generation.
  std::filesystem::rename(agent_dir_ / ".quellan" / "agent.out.log", agent_dir_ / ".quellan" / "agent.out.log.1");
  write("agent.out.log", "second\n");
  EXPECT_NE(run(10, 1).file_generation, before);
  EXPECT_EQ(run(10, 1, LogGeneration::Previous).file_generation, before);
}

}  // namespace
}  // namespace runner::logs
