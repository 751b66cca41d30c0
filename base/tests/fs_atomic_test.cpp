// A writer killed at any moment leaves the target holding exactly one complete version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "base/fs/fs.hpp"

namespace {

namespace stdfs = std::filesystem;

std::string pattern(char fill, std::size_t size) {
  std::string s(size, fill);
  // Mark both ends so a truncated or spliced file cannot pass as complete.
  s.front() = '<';
  s.back() = '>';
  return s;
}

TEST(FsAtomic, KilledWriterLeavesOldOrNewContent) {
  std::string tmpl = (stdfs::temp_directory_path() / "vrell-atomic-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const stdfs::path dir = tmpl;
  const stdfs::path target = dir / "state";
  // Different sizes and fillers: a torn write shows as a wrong length or mixed bytes.
  const std::string a = pattern('a', 256 * 1024);
  const std::string b = pattern('b', 384 * 1024 + 17);
  ASSERT_TRUE(base::fs::write_atomic(target, a));

  std::mt19937 rng(std::random_device{}());
  constexpr int kRounds = 60;
  int leaked = 0;
  for (int round = 0; round < kRounds; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(progress[0]);
      for (unsigned i = 0;; ++i) {
        if (!base::fs::write_atomic(target, i % 2 ? a : b)) ::_exit(2);
        char byte = 1;
        if (::write(progress[1], &byte, 1) != 1) ::_exit(3);
      }
    }
    ::close(progress[1]);
    // Let the child finish a random number of writes (zero included), then kill it after a random
    // further delay, so that kills land in every phase of a write.
    int completed = std::uniform_int_distribution<int>(0, 2)(rng);
    for (int i = 0; i < completed; ++i) {
      char byte;
      ASSERT_EQ(::read(progress[0], &byte, 1), 1);
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 4000)(rng));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(progress[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed on its own, status " << status;

    auto content = base::fs::read_file(target, 1 << 20);
    ASSERT_TRUE(content) << content.error().report();
    ASSERT_TRUE(*content == a || *content == b) << "round " << round << ": torn content of " << content->size()
                                                << " bytes";
    // A temporary sibling may survive a kill; it is private and never mistaken for the target.
    for (const auto& e : stdfs::directory_iterator(dir)) {
      if (e.path() == target) continue;
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
      EXPECT_TRUE(e.path().filename().string().starts_with("state.")) << e.path();
      stdfs::remove(e.path());
      ++leaked;
    }
  }
  RecordProperty("leaked_temporaries", leaked);
  std::error_code ec;
  stdfs::remove_all(dir, ec);
}

}  // namespace

namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FsAtomic, HiddenTemporaryNameAndInjectedFaultsLeaveTheOldFile) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vrell-atomic-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const auto target = dir / "mirel.json";
  ASSERT_TRUE(base::fs::write_atomic(target, "old"));

  // The sibling seen at the flush step is ".mirel.json." and six of [A-Za-z0-9].
  std::vector<std::string> seen;
  base::fs::AtomicWriteOptions options;
  options.hidden_temporary_name = true;
  options.keep_existing_owner = true;
  options.fault = [&](base::fs::AtomicWriteStep step) {
    if (step == base::fs::AtomicWriteStep::kFlush) seen = names_in(dir);
    return 0;
  };
  ASSERT_TRUE(base::fs::write_atomic(target, "new", options));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], "mirel.json");
  EXPECT_EQ(seen[0].size(), std::string(".mirel.json.").size() + 6);
  EXPECT_TRUE(seen[0].starts_with(".mirel.json."));
  for (char c : seen[0].substr(12)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << seen[0];

  for (auto failing : {base::fs::AtomicWriteStep::kCreate, base::fs::AtomicWriteStep::kWrite,
                       base::fs::AtomicWriteStep::kFlush, base::fs::AtomicWriteStep::kRename}) {
    options.fault = [failing](base::fs::AtomicWriteStep step) { return step == failing ? EIO : 0; };
    auto r = base::fs::write_atomic(target, "newer", options);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->code().value(), EIO) << static_cast<int>(failing);
    EXPECT_EQ(*base::fs::read_file(target, 100), "new");
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"mirel.json"});
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
