// A writer killed at any moment leaves the target holding exactly one complete version.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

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
