// The state directory: lock, runner.json, overrides, tags and timestamps.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "runner/state/lock.hpp"
#include "runner/state/register.hpp"
#include "runner/state/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace runner::state;

// Each test gets its own directory, and the destructor removes it with everything below it, also
// when a failed ASSERT returns from the test early.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/runner-state-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Reads in binary so the tests can compare exact bytes, trailing newline included. A file that
// cannot be opened reads as an empty string.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RunnerLock, SecondAcquireIsContendedWithTheHolderPid) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so acquire has to create both levels before it can place the
  // lock file.
  auto state = dir.path / "a" / "b";
  auto first = RunnerLock::acquire(state);
  ASSERT_TRUE(first.has_value());
  auto lock_file = state / "vrell-runner.lock";
  EXPECT_EQ(read_all(lock_file), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(fs::status(lock_file).permissions(), fs::perms(0600));
  // The second attempt comes from the same process and is still refused, so the error names this
  // test's own pid. A lock counted per process would let it through.
  auto second = RunnerLock::acquire(state);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "vrell-runner lock is held by live pid " + std::to_string(::getpid()));
  // Assigning an error destroys the RunnerLock held inside the expected, and that gives the lock
  // up.
  first = std::unexpected(LockError{});  // release
  {
    // The stale text is longer than a pid line, so acquire must truncate before it writes. With
    // pid 4321, writing "4321\n" over these 16 bytes without truncating would leave "6789012345\n"
    // behind it.
    std::ofstream(lock_file) << "123456789012345\n";
  }
  auto third = RunnerLock::acquire(state);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(read_all(lock_file), std::to_string(::getpid()) + "\n");
}

// Blanks around the number and one leading plus are accepted. Anything else gives 0, including
// 4294967296, which is one more than 32 bits can hold.
TEST(RunnerLock, PidTextOfTheLockFile) {
  struct Case {
    std::string text;
    std::uint32_t pid;
  } cases[] = {{" 42 \n", 42}, {"+42", 42}, {"abc", 0}, {"-42", 0}, {"", 0}, {"++4", 0}, {"4294967296", 0}};
  for (const auto& c : cases) EXPECT_EQ(parse_lock_pid(c.text), c.pid) << c.text;
}

TEST(RunnerLock, UnusableDirectoryIsAnIoError) {
  TempDir dir;
  // A regular file stands where a parent directory is needed, so the state directory cannot be
  // made. That must be reported as Io and not as a lock held by someone else.
  std::ofstream(dir.path / "file") << "x";
  auto lock = RunnerLock::acquire(dir.path / "file" / "state");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
  EXPECT_TRUE(lock.error().message().starts_with("vrell-runner lock I/O error: ")) << lock.error().message();
}

TEST(RunnerStore, FreshIdentityIsNotWrittenAndSaveRoundTrips) {
  TempDir dir;
  RunnerStore store(dir.path / "state");
  // Loading from a missing directory returns defaults with an empty id and leaves the disk
  // untouched; the check that "state" does not exist proves it. Writing takes an explicit save.
  auto fresh = store.load_or_create();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->runner_id, "");
  EXPECT_EQ(fresh->name, "runner");
  EXPECT_EQ(fresh->created_at_unix, fresh->updated_at_unix);
  EXPECT_FALSE(fs::exists(dir.path / "state"));

  RunnerState s{1, "6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d", "box", {"a", "b"}, 10, 20};
  ASSERT_TRUE(store.save(s).has_value());
  EXPECT_EQ(read_all(store.file()),
            "{\n  \"version\": 1,\n  \"runner_id\": \"6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d\",\n  \"name\": \"box\",\n  \"tags\": [\n    \"a\",\n    \"b\"\n"
            "  ],\n  \"created_at_unix\": 10,\n  \"updated_at_unix\": 20\n}\n");
  EXPECT_EQ(fs::status(store.file()).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir.path / "state").permissions(), fs::perms(0700));
  EXPECT_EQ(*store.load_or_create(), s);
  // A temporary file left behind by save would show up here as a second name.
  for (const auto& entry : fs::directory_iterator(dir.path / "state"))
    EXPECT_EQ(entry.path().filename(), "runner.json");
}

// Each text must be refused: a wrong version, a missing field, a repeated field, text that is not
// JSON and a malformed id. The message is matched as a prefix because some messages go on with
// details after it.
TEST(RunnerStore, RefusedFiles) {
  struct Case {
    std::string text;
    std::string message;  // outermost
    std::string cause;    // substring of the first cause, if any
  } cases[] = {
      {R"({"version":2,"runner_id":"","name":"r","tags":[],"created_at_unix":1,"updated_at_unix":1})",
       "unsupported runner.json version 2; expected 1", ""},
      {R"({"version":1,"runner_id":"","name":"r","created_at_unix":1,"updated_at_unix":1})", "parse ", "tags"},
      {R"({"version":1,"runner_id":"","name":"r","name":"s","tags":[],"created_at_unix":1,"updated_at_unix":1})",
       "parse ", "name"},
      {"not json", "parse ", ""},
      {R"({"version":1,"runner_id":"id-1","name":"r","tags":[],"created_at_unix":1,"updated_at_unix":1})",
       "invalid runner_id in ", "invalid"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the load reads it.
    std::ofstream(dir.path / "runner.json") << c.text;
    auto loaded = RunnerStore(dir.path).load_or_create();
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_TRUE(loaded.error().message().starts_with(c.message)) << loaded.error().message();
    if (!c.cause.empty()) {
      ASSERT_NE(loaded.error().cause(), nullptr);
      EXPECT_NE(loaded.error().cause()->message().find(c.cause), std::string::npos) << loaded.error().cause()->message();
    }
  }
  TempDir dir;
  std::ofstream(dir.path / "runner.json")
      << R"(["x", 1, "ignored"])";
  // A JSON array with the values in field order is also accepted, but this one has a string in the
  // version's place and too few elements.
  EXPECT_FALSE(RunnerStore(dir.path).load_or_create().has_value());
  std::ofstream(dir.path / "runner.json") << R"([1,"6F1C2B9E3D4A4F5B8C7D9E0F1A2B3C4D","n",["t"],3,4])";
  auto array_form = RunnerStore(dir.path).load_or_create();
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->tags, std::vector<std::string>{"t"});
  // A stored id is kept in its canonical lower-case hyphenated form.
  EXPECT_EQ(array_form->runner_id, "6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d");
}

TEST(Overrides, NameAndTagRules) {
  RunnerState s{1, "", "runner", {"old"}, 1, 1};
  // A name that is blank after trimming counts as not given. The result tells whether anything
  // changed, and false goes with an untouched timestamp.
  EXPECT_EQ(*apply_cli_overrides(s, std::string("   "), {}), false);
  EXPECT_EQ(s.updated_at_unix, 1u);
  // Tags are trimmed, blanks dropped, duplicates merged and the rest sorted, so " b", "a ", "b"
  // and "" become a and b. The new list replaces "old" and is not added to it.
  EXPECT_EQ(*apply_cli_overrides(s, std::string("  box\t"), {" b", "a ", "b", ""}), true);
  EXPECT_EQ(s.name, "box");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_GT(s.updated_at_unix, 1u);
  const auto stamp = s.updated_at_unix;
  // Giving the values already stored is no change, so the timestamp stays as it was.
  EXPECT_EQ(*apply_cli_overrides(s, std::string("box"), {"a", "b"}), false);
  EXPECT_EQ(s.updated_at_unix, stamp);
  // A list holding nothing but blank tags is treated like no list, so it cannot be used to clear
  // the stored tags.
  EXPECT_EQ(*apply_cli_overrides(s, std::nullopt, {" ", ""}), false);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));

  // The tab is inside the name, where trimming does not reach it, unlike the one at the end of "
  // box\t" above.
  auto bad_name = apply_cli_overrides(s, std::string("a\tb"), {});
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error().message(), "name must not contain control characters");
  // U+0085 is a control character outside ASCII, so a test for bytes below 32 would miss it.
  auto bad_tag = apply_cli_overrides(s, std::nullopt, {"x\u0085y"});
  ASSERT_FALSE(bad_tag.has_value());
  EXPECT_EQ(bad_tag.error().message(), "tag must not contain control characters");
  EXPECT_EQ(s.name, "box");
}

TEST(Tags, EffectiveTagsAndRegistrationRecord) {
  // The built-in tags are merged into the user's and the result is sorted; "linux" is given here
  // as well and still appears once.
  EXPECT_EQ(effective_tags({"gpu", "linux"}), (std::vector<std::string>{"gpu", "linux", "self-hosted", "x86_64"}));
  RunnerState s{1, "", "box", {"gpu"}, 1, 1};
  // The registration record adds the executor names to the same merged list, which is how "docker"
  // and "process" get in.
  auto record = build_register(s, {runner::protocol::Executor::Docker, runner::protocol::Executor::Process});
  EXPECT_EQ(record.tags, (std::vector<std::string>{"docker", "gpu", "linux", "process", "self-hosted", "x86_64"}));
  EXPECT_EQ(record.version, "0.14.0");
  EXPECT_EQ(record.platform.os, "linux");
}

TEST(Executors, ProbeDecidesDockerAndIsSkippedWhenDisabled) {
  int probes = 0;
  // Both probes count their calls, so the final total shows when detection asked and when it did
  // not.
  DockerProbe yes = [&](const std::optional<std::string>&) { ++probes; return true; };
  DockerProbe throws = [&](const std::optional<std::string>&) -> bool { ++probes; throw std::runtime_error("x"); };
  using runner::protocol::Executor;
  EXPECT_EQ(detect_executors(true, true, std::nullopt, yes), (std::vector<Executor>{Executor::Process, Executor::Docker}));
  // An exception from the probe means Docker is not there; it must not escape from
  // detect_executors.
  EXPECT_EQ(detect_executors(false, true, std::nullopt, throws), std::vector<Executor>{});
  EXPECT_EQ(detect_executors(true, false, std::nullopt, yes), std::vector<Executor>{Executor::Process});
  // The first two calls probe once each. The third has Docker disabled and must not probe, so the
  // count stays at 2.
  EXPECT_EQ(probes, 2);
}

TEST(Timestamps, ProlepticGregorianUtc) {
  EXPECT_EQ(iso8601_from_unix(0), "1970-01-01T00:00:00Z");
  // 2000 is a leap year because it divides by 400, so 29 February must exist.
  EXPECT_EQ(iso8601_from_unix(951782400), "2000-02-29T00:00:00Z");
  // Times before 1970 are clamped to the epoch.
  EXPECT_EQ(iso8601_from_unix(-5), "1970-01-01T00:00:00Z");
  // This value is beyond the signed 32-bit range, which ends at 2147483647.
  EXPECT_EQ(iso8601_from_unix(4102444799), "2099-12-31T23:59:59Z");
}

TEST(AtomicWrite, CreatesTheDirectoryAndLeavesNoTemporary) {
  TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path / "x" / "y", "agents.json", "data").has_value());
  EXPECT_EQ(read_all(dir.path / "x" / "y" / "agents.json"), "data");
  EXPECT_EQ(fs::status(dir.path / "x" / "y" / "agents.json").permissions(), fs::perms(0600));
  // One entry means that the temporary file was renamed or removed; a leftover would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "x" / "y"), fs::directory_iterator()), 1);
}

}  // namespace
