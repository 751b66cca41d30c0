// The four file commands against a real state directory and working directory: what each does,
// which assignments may use them, their limits and the listing.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runner/tests/files_support.hpp"

namespace runner::files::testing {
namespace {

using FilesOps = FilesFixture;

TEST_F(FilesOps, WriteReadListDeleteRoundTrip) {
  auto w = files::write(store(), write_cmd("notes/today.md", b64("hello\n")));
  EXPECT_EQ(code(w), "ok");
  EXPECT_EQ(w.command_id, "c-write");
  EXPECT_EQ(w.assignment_id, kAssignment);
  EXPECT_EQ(w.agent_id, kAgent);
  EXPECT_EQ(slurp(work_ / "notes/today.md"), "hello\n");

  auto r = files::read(store(), read_cmd("notes/today.md"));
  EXPECT_EQ(code(r), "ok");
  EXPECT_EQ(unb64(r.content_base64), "hello\n");

  auto l = files::list(store(), list_cmd(""));
  ASSERT_EQ(code(l), "ok");
  ASSERT_TRUE(l.entries);
  ASSERT_EQ(l.entries->size(), 1u);
  EXPECT_EQ(l.entries->at(0).name, "notes");
  EXPECT_EQ(l.entries->at(0).type, protocol::FileEntryKind::Directory);
  EXPECT_FALSE(l.entries->at(0).size);

  auto sub = files::list(store(), list_cmd("notes"));
  ASSERT_EQ(code(sub), "ok");
  ASSERT_EQ(sub.entries->size(), 1u);
  EXPECT_EQ(sub.entries->at(0), (protocol::AssignmentFileEntry{"today.md", protocol::FileEntryKind::File, 6}));

  auto d = files::remove(store(), delete_cmd("notes/today.md"));
  EXPECT_EQ(code(d), "ok");
  EXPECT_FALSE(fs::exists(work_ / "notes/today.md"));
  EXPECT_TRUE(fs::is_directory(work_ / "notes"));
}

TEST_F(FilesOps, WriteCreatesParentsOpenAndReplacesWithAPrivateSingleLinkFile) {
  const mode_t old_umask = ::umask(0077);
  auto w = files::write(store(), write_cmd("a/b/c.txt", b64("one")));
  ::umask(old_umask);
  ASSERT_EQ(code(w), "ok");
  for (const auto* d : {"a", "a/b"}) {
    EXPECT_EQ(fs::status(work_ / d).permissions(), static_cast<fs::perms>(0755)) << d;
  }
  EXPECT_EQ(fs::status(work_ / "a/b/c.txt").permissions(), static_cast<fs::perms>(0600));

  // An earlier file's mode does not survive the replacement.
  put_file(work_ / "shared.txt", "old");
  fs::permissions(work_ / "shared.txt", static_cast<fs::perms>(0644));
  ASSERT_EQ(code(files::write(store(), write_cmd("shared.txt", b64("new")))), "ok");
  EXPECT_EQ(slurp(work_ / "shared.txt"), "new");
  EXPECT_EQ(fs::status(work_ / "shared.txt").permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(fs::hard_link_count(work_ / "shared.txt"), 1u);
  EXPECT_TRUE(temporaries(work_).empty());
  EXPECT_TRUE(temporaries(work_ / "a/b").empty());
}

TEST_F(FilesOps, WriteRefusalsLeaveNothingBehind) {
  fs::create_directories(work_ / "dir");
  put_file(work_ / "plain", "keep");
  struct Case {
    std::string path;
    std::string content;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"dir", b64("x"), "invalid_path"},                       // over a directory
      {"plain/child", b64("x"), "invalid_path"},               // through a file
      {"/abs", b64("x"), "invalid_path"},                      // absolute paths are never written
      {"notes/../x", b64("x"), "invalid_path"},
      {"x", "YQ", "invalid_path"},                             // padding is required
      {"x", "YR==", "invalid_path"},                           // non-zero trailing bits
      {"x", "Y Q==", "invalid_path"},
      {"x", std::string(1398105, 'A'), "too_large"},
      {"x", std::string(1398104, '!'), "invalid_path"},        // long enough but not base64
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code(files::write(store(), write_cmd(c.path, c.content))), c.expected) << c.path;
  }
  EXPECT_EQ(slurp(work_ / "plain"), "keep");
  EXPECT_FALSE(fs::exists(work_ / "x"));
  EXPECT_TRUE(temporaries(work_).empty());
  EXPECT_TRUE(temporaries(work_ / "dir").empty());
}

TEST_F(FilesOps, WriteSizeLimitIsOneMebibyteDecoded) {
  const std::string exact(1048576, 'z');
  const std::string over(1048577, 'z');
  const auto exact64 = b64(exact);
  const auto over64 = b64(over);
  ASSERT_EQ(exact64.size(), 1398104u);
  ASSERT_EQ(over64.size(), 1398104u);  // passes the text limit, fails the decoded one
  EXPECT_EQ(code(files::write(store(), write_cmd("big", exact64))), "ok");
  EXPECT_EQ(fs::file_size(work_ / "big"), 1048576u);
  EXPECT_EQ(code(files::write(store(), write_cmd("big", over64))), "too_large");
  EXPECT_EQ(fs::file_size(work_ / "big"), 1048576u);
}

TEST_F(FilesOps, ReadLimits) {
  put_file(work_ / "empty", "");
  put_file(work_ / "one", "1");
  put_file(work_ / "tiny", "abc");
  put_file(work_ / "mib", std::string(1048576, 'm'));
  put_file(work_ / "mib_plus", std::string(1048577, 'm'));
  struct Case {
    const char* path;
    std::uint64_t max_bytes;
    const char* expected;
    std::size_t size = 0;
  };
  const std::vector<Case> cases = {
      {"empty", 0, "ok", 0},
      {"one", 0, "too_large"},
      {"tiny", 3, "ok", 3},
      {"tiny", 2, "too_large"},
      {"tiny", 52428800, "ok", 3},
      {"tiny", 52428801, "too_large"},
      {"mib", 10 << 20, "ok", 1048576},
      {"mib_plus", 10 << 20, "too_large"},  // the effective limit is 1 MiB whatever was asked
  };
  for (const auto& c : cases) {
    auto r = files::read(store(), read_cmd(c.path, c.max_bytes));
    EXPECT_EQ(code(r), c.expected) << c.path << " " << c.max_bytes;
    if (r.ok) {
      EXPECT_EQ(unb64(r.content_base64).size(), c.size) << c.path;
    }
  }
}

TEST_F(FilesOps, ReadPathsOfADockerAssignment) {
  put_file(work_ / "notes.txt", "inside");
  fs::create_directories(work_ / "sub");
  put_file(work_ / "secret", "s");
  struct Case {
    std::string path;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "ok"},
      {(work_ / "notes.txt").string(), "ok"},  // absolute inside the working directory
      {work_.string() + "//notes.txt", "ok"},
      {"/etc/passwd", "not_supported"},
      {work_.string() + "x/notes.txt", "not_supported"},
      {work_.string() + "/sub/../secret", "invalid_path"},
      {"sub/../secret", "invalid_path"},
      {"a//b", "invalid_path"},
      {std::string("no\0tes.txt", 10), "invalid_path"},
      {std::string(4097, 'n'), "invalid_path"},
      {"missing", "not_found"},
      {"nodir/missing", "not_found"},
      {"notes.txt/x", "invalid_path"},  // a file where a directory is needed
      {"sub", "invalid_path"},          // not a regular file
  };
  for (const auto& c : cases) {
    auto r = files::read(store(), read_cmd(c.path));
    EXPECT_EQ(code(r), c.expected) << c.path.substr(0, 60);
  }
}

TEST_F(FilesOps, ProcessAssignmentsReadHostFilesByAbsolutePath) {
  put_record(record(AssignmentState::Running, Executor::Process));
  put_file(outside_ / "host.txt", "host file");
  fs::create_symlink(outside_ / "host.txt", outside_ / "host-link");
  struct Case {
    fs::path path;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {outside_ / "host.txt", "ok"},
      {outside_ / "host-link", "ok"},  // links are followed for host paths
      {outside_ / "missing", "not_found"},
      {outside_, "invalid_path"},
      {"/dev/null", "invalid_path"},
  };
  for (const auto& c : cases) {
    auto r = files::read(store(), read_cmd(c.path.string()));
    EXPECT_EQ(code(r), c.expected) << c.path;
    if (r.ok) {
      EXPECT_EQ(unb64(r.content_base64), "host file");
    }
  }
  auto hosts = files::read(store(), read_cmd("/etc/hosts"));
  EXPECT_EQ(code(hosts), "ok");
  EXPECT_EQ(unb64(hosts.content_base64), slurp("/etc/hosts"));

  // Relative paths of a process assignment stay in the working directory.
  EXPECT_EQ(code(files::read(store(), read_cmd("../outside/host.txt"))), "invalid_path");
  // Host paths exist only for reading.
  EXPECT_EQ(code(files::write(store(), write_cmd((outside_ / "host.txt").string(), b64("x")))), "invalid_path");
  EXPECT_EQ(slurp(outside_ / "host.txt"), "host file");
}

TEST_F(FilesOps, DeleteOnlyRemovesPlainFiles) {
  fs::create_directories(work_ / "dir");
  put_file(work_ / "dir/f", "x");
  struct Case {
    const char* path;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"dir", "invalid_path"},
      {"missing", "not_found"},
      {"nodir/missing", "not_found"},
      {"dir/", "invalid_path"},
      {"dir/f", "ok"},
      {"dir/f", "not_found"},
  };
  for (const auto& c : cases) EXPECT_EQ(code(files::remove(store(), delete_cmd(c.path))), c.expected) << c.path;
  EXPECT_TRUE(fs::is_directory(work_ / "dir"));
}

TEST_F(FilesOps, AssignmentChecksComeFirst) {
  using S = AssignmentState;
  struct Case {
    const char* what;
    std::optional<AssignmentRecord> stored;
    std::string assignment = kAssignment;
    std::string agent = kAgent;
    const char* expected;
    bool by_record = true;  // decided by the record rather than its working directory
  };
  auto in = [&](S s) { return std::optional<AssignmentRecord>(record(s)); };
  auto other_assignment = record();
  other_assignment.assignment_id = "11111111-2222-4333-8444-555555555555";
  auto no_workdir = record();
  no_workdir.workdir.reset();
  auto relative_workdir = record();
  relative_workdir.workdir = "relative/work";
  auto missing_workdir = record();
  missing_workdir.workdir = (base_ / "gone").string();
  std::string upper = kAssignment;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string simple = kAssignment;
  std::erase(simple, '-');

  const std::vector<Case> cases = {
      {"pending", in(S::Pending), kAssignment, kAgent, "ok"},
      {"starting_failed", in(S::StartingFailed), kAssignment, kAgent, "ok"},
      {"running", in(S::Running), kAssignment, kAgent, "ok"},
      {"stopped", in(S::Stopped), kAssignment, kAgent, "ok"},
      {"exited", in(S::Exited), kAssignment, kAgent, "ok"},
      {"starting", in(S::Starting), kAssignment, kAgent, "unavailable"},
      {"stopping", in(S::Stopping), kAssignment, kAgent, "unavailable"},
      {"failed", in(S::Failed), kAssignment, kAgent, "unavailable"},
      {"no record", std::nullopt, kAssignment, kAgent, "unavailable"},
      {"other assignment", other_assignment, kAssignment, kAgent, "unavailable"},
      {"upper-case id", in(S::Running), upper, kAgent, "unavailable"},
      {"id without hyphens", in(S::Running), simple, kAgent, "unavailable"},
      {"agent id not a uuid", in(S::Running), kAssignment, "agent-1", "unavailable"},
      {"no working directory", no_workdir, kAssignment, kAgent, "unavailable", false},
      {"relative working directory", relative_workdir, kAssignment, kAgent, "invalid_path", false},
      {"missing working directory", missing_workdir, kAssignment, kAgent, "unavailable", false},
  };
  put_file(work_ / "f", "x");
  for (const auto& c : cases) {
    put_records(c.stored ? std::vector<AssignmentRecord>{*c.stored} : std::vector<AssignmentRecord>{});
    auto r = read_cmd("f");
    r.assignment_id = c.assignment;
    r.agent_id = c.agent;
    EXPECT_EQ(code(files::read(store(), r)), c.expected) << c.what;
    auto l = list_cmd("");
    l.assignment_id = c.assignment;
    l.agent_id = c.agent;
    EXPECT_EQ(code(files::list(store(), l)), c.expected) << c.what;
    // The record is checked before the path, the path before the working directory.
    if (!c.by_record || std::string(c.expected) == "unavailable") {
      auto w = write_cmd("../escape", b64("x"));
      w.assignment_id = c.assignment;
      w.agent_id = c.agent;
      EXPECT_EQ(code(files::write(store(), w)), c.by_record ? "unavailable" : "invalid_path") << c.what;
    }
  }
}

TEST_F(FilesOps, UnreadableInventoryIsAnIoError) {
  put_file(state_ / "agents.json", "{ not json");
  EXPECT_EQ(code(files::read(store(), read_cmd("f"))), "io_error");
  put_file(state_ / "agents.json", R"({"version": 2, "assignments": []})");
  EXPECT_EQ(code(files::list(store(), list_cmd(""))), "io_error");
}

TEST_F(FilesOps, ListingShowsDirectoriesFirstAndHidesLinks) {
  put_file(work_ / "b.txt", "bb");
  put_file(work_ / "a", "");
  put_file(work_ / "C", "ccc");
  fs::create_directories(work_ / "B");
  fs::create_directories(work_ / "a_dir");
  fs::create_symlink(work_ / "a", work_ / "link-to-file");
  fs::create_directory_symlink(work_ / "B", work_ / "link-to-dir");
  fs::create_symlink(work_ / "nowhere", work_ / "dangling");
  auto l = files::list(store(), list_cmd(""));
  ASSERT_EQ(code(l), "ok");
  using K = protocol::FileEntryKind;
  const std::vector<protocol::AssignmentFileEntry> expected = {
      {"a_dir", K::Directory, std::nullopt},
      {"B", K::Directory, std::nullopt},
      {"a", K::File, 0},
      {"b.txt", K::File, 2},
      {"C", K::File, 3},
  };
  EXPECT_EQ(*l.entries, expected);
  EXPECT_EQ(code(files::list(store(), list_cmd("missing"))), "not_found");
  // A name the result could not carry as text fails the listing rather than being mangled.
  fs::create_directories(work_ / "odd");
  put_file(work_ / "odd" / "caf\xE9", "latin-1");
  EXPECT_EQ(code(files::list(store(), list_cmd("odd"))), "io_error");
  EXPECT_EQ(code(files::list(store(), list_cmd("b.txt"))), "invalid_path");
  EXPECT_EQ(code(files::list(store(), list_cmd("a_dir/"))), "invalid_path");
}

TEST_F(FilesOps, ListingEntryCountLimit) {
  fs::create_directories(work_ / "many");
  for (int i = 0; i < 4096; ++i) put_file(work_ / "many" / ("f" + std::to_string(i)), "");
  // Links are not listed, so they do not count.
  fs::create_symlink("f0", work_ / "many" / "extra-link");
  auto ok = files::list(store(), list_cmd("many"));
  ASSERT_EQ(code(ok), "ok");
  EXPECT_EQ(ok.entries->size(), 4096u);
  put_file(work_ / "many" / "one-more", "");
  EXPECT_EQ(code(files::list(store(), list_cmd("many"))), "too_large");
}

TEST_F(FilesOps, ListingByteLimit) {
  // {"name":"<221 bytes>","type":"file","size":0} is 255 bytes; with its separator 256, so 2048
  // such entries make exactly 524288.
  fs::create_directories(work_ / "wide");
  for (int i = 0; i < 2048; ++i) {
    std::string name = std::to_string(i);
    name.resize(221, 'n');
    put_file(work_ / "wide" / name, "");
  }
  auto ok = files::list(store(), list_cmd("wide"));
  ASSERT_EQ(code(ok), "ok");
  EXPECT_EQ(ok.entries->size(), 2048u);
  std::string first = "0";
  first.resize(221, 'n');
  fs::rename(work_ / "wide" / first, work_ / "wide" / (first + "n"));
  EXPECT_EQ(code(files::list(store(), list_cmd("wide"))), "too_large");
}

}  // namespace
}  // namespace runner::files::testing
