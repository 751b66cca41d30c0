// The lifecycle log: record layouts, the private rotated file and the bounded queue.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/json/json.hpp"
#include "runner/lifecycle/file_sink.hpp"
#include "runner/lifecycle/log.hpp"

namespace {

namespace fs = std::filesystem;
using runner::lifecycle::Event;
using runner::lifecycle::FileSink;
using runner::lifecycle::LifecycleLog;
using runner::lifecycle::LogOptions;

// Owns one directory for the length of a test: made by the constructor, removed with all its
// contents by the destructor.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/runner-lifecycle-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
};

// A file that is missing or cannot be opened reads as an empty string. The polling loops below
// rely on that: before the writer has created the file they see zero lines and try again.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A closing newline adds no empty last line, so "a\nb\n" and "a\nb" both give two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

// Blocks the test until the log's flush coroutine ends. The context has to run before the future
// is read, because nothing else drives the coroutine and get() would wait forever; get() also
// rethrows what the coroutine threw.
void flush(const LifecycleLog& log) {
  boost::asio::io_context ctx;
  auto done = boost::asio::co_spawn(ctx, log.flush(), boost::asio::use_future);
  ctx.run();
  done.get();
}

// A log writing to `path` with its mirror on a pipe we read back.
struct Harness {
  // Has to stay above `path`: members are initialised in declaration order, and the constructor
  // builds `path` from this directory.
  TempDir dir;
  int pipe_fds[2]{-1, -1};
  fs::path path;
  explicit Harness(std::string name = "lifecycle.log") : path(dir.path / name) {
    // The mirror thread outlives the harness; a write to the closed pipe must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // EXPECT and not ASSERT, since a fatal assertion returns from its function and cannot be used
    // in a constructor.
    EXPECT_EQ(::pipe(pipe_fds), 0);
  }
  // Closes the read end only. The mirror thread may still write to the other descriptor, and
  // closing that would free its number for an unrelated file.
  ~Harness() {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  }
  // Takes `path` as it is at the time of the call, so a test that wants another path must change
  // it first.
  LogOptions options(bool debug = false) {
    LogOptions o;
    o.path = path;
    o.debug = debug;
    o.mirror_fd = pipe_fds[1];
    return o;
  }
  // What the mirror wrote so far (non-blocking).
  std::string mirrored() {
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    std::string out;
    char buf[4096];
    for (;;) {
      // An empty pipe gives -1 and a closed one gives 0; both end the loop. O_NONBLOCK was set on
      // the read end alone, so the mirror's own writes can still block. What is read here is gone
      // from the pipe: a second call returns only newer bytes.
      ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

// Keys come in the order the parsed object yields them. The tests compare them as vectors, so a
// field that changes place fails just like one that is absent.
std::vector<std::string> keys_of(const std::string& line) {
  auto v = base::json::parse(line);
  EXPECT_TRUE(v.has_value()) << line;
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->as_object()) keys.push_back(k);
  return keys;
}

// Dereferences the parse result unchecked, so it is only for complete lines that the log wrote.
base::json::Value parsed(const std::string& line) { return *base::json::parse(line); }

// Writes six records through five calls, since emit is used twice, and pins the fields of each
// layout with their order. Identifiers go in using several UUID spellings and must come out in
// one: lower case with hyphens, or null when the text is no UUID. Debug is on because the control
// frame record depends on it.
TEST(LifecycleLog, FiveRecordLayoutsWithCanonicalIdentifiers) {
  Harness h;
  auto log = LifecycleLog::with_options("6F1C2B9E3D4A4F5B8C7D9E0F1A2B3C4D", h.options(true));
  log.emit(Event::Disconnected, 3, 0, 4401);
  log.emit(Event::ReconnectWait, 3, 500, std::nullopt);
  runner::protocol::AssignmentProjection p;
  // The braces are stripped on output, while the assignment id below is no UUID and turns into
  // null without costing the record.
  p.agent_id = "{11111111-2222-4333-8444-555555555555}";
  p.assignment_id = "not-a-uuid";
  p.state = runner::protocol::AssignmentState::Exited;
  p.exit_code = 2;
  log.projection(p);
  log.control_frame("written", "runner_heartbeat", std::nullopt, 7, 99);
  runner::protocol::AssignmentStart start;
  // Here the URN prefix is removed, and the bare 32 digits of the assignment id get their hyphens
  // back.
  start.command_id = "urn:uuid:11111111-2222-4333-8444-555555555555";
  start.agent_id = "x";
  start.assignment_id = "11111111222243338444555555555555";
  start.launch_epoch = 4;
  log.spawn(start, 4242, std::nullopt);
  log.capture("a", "b", std::nullopt, {"capturing", 0}, {"complete", 12});
  flush(log);

  auto file = lines_of(read_all(h.path));
  // Fatal, because the checks below index up to file[5].
  ASSERT_EQ(file.size(), 6u);
  // The mirror carries the same lines in the same order as the file, and the single flush above
  // was enough for both.
  EXPECT_EQ(lines_of(h.mirrored()), file);
  const std::string id = "6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d";

  EXPECT_EQ(keys_of(file[0]), (std::vector<std::string>{"at", "event", "runner_id", "attempt", "backoff_ms", "close_code"}));
  auto e = parsed(file[0]);
  EXPECT_EQ(e.find("event")->as_string(), "disconnected");
  EXPECT_EQ(e.find("runner_id")->as_string(), id);
  // Comparing the compact JSON text checks the type too: a close code written as a string would
  // come out with quotes.
  EXPECT_EQ(base::json::write_compact(*e.find("close_code")), "4401");
  // An absent value is written as null and its key stays, so the two emit records share one
  // layout.
  EXPECT_TRUE(parsed(file[1]).find("close_code")->is_null());
  EXPECT_EQ(base::json::write_compact(*parsed(file[1]).find("backoff_ms")), "500");

  EXPECT_EQ(keys_of(file[2]), (std::vector<std::string>{"at", "event", "runner_id", "agent_id", "assignment_id", "state",
                                                        "exit_code", "signal"}));
  auto a = parsed(file[2]);
  EXPECT_EQ(a.find("agent_id")->as_string(), "11111111-2222-4333-8444-555555555555");
  EXPECT_TRUE(a.find("assignment_id")->is_null());
  EXPECT_EQ(a.find("state")->as_string(), "exited");
  EXPECT_TRUE(a.find("signal")->is_null());

  EXPECT_EQ(keys_of(file[3]), (std::vector<std::string>{"at", "event", "runner_id", "direction", "kind", "command_id",
                                                        "connection", "bytes"}));
  EXPECT_EQ(keys_of(file[4]), (std::vector<std::string>{"at", "event", "runner_id", "agent_id", "assignment_id",
                                                        "command_id", "launch_epoch", "pid", "runner_version",
                                                        "runner_revision", "executable_sha256"}));
  auto s = parsed(file[4]);
  EXPECT_EQ(s.find("command_id")->as_string(), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(s.find("assignment_id")->as_string(), "11111111-2222-4333-8444-555555555555");
  EXPECT_TRUE(s.find("agent_id")->is_null());
  // The version comes from the runner and not from the spawn arguments; this literal has to change
  // together with it.
  EXPECT_EQ(s.find("runner_version")->as_string(), "0.14.0");
  EXPECT_EQ(keys_of(file[5]), (std::vector<std::string>{"at", "event", "runner_id", "agent_id", "assignment_id",
                                                        "launch_epoch", "stdout", "stderr"}));
  EXPECT_EQ(base::json::write_compact(*parsed(file[5]).find("stderr")), R"({"state":"complete","dropped_bytes":12})");
  // Looks at the raw text and not the parsed object: `at` must be the very first bytes of each
  // line.
  for (const auto& line : file) EXPECT_TRUE(line.starts_with("{\"at\":\"")) << line;
}

// Of the four calls only spawn leaves a line, with a null runner_id. The others are left out
// without stopping the log.
TEST(LifecycleLog, WithoutUuidRunnerIdOnlyIdFreeKindsAreWritten) {
  Harness h;
  auto log = LifecycleLog::with_options("runner-1", h.options(false));
  log.emit(Event::Registered, 1, 0, std::nullopt);
  log.projection(runner::protocol::AssignmentProjection{});
  log.control_frame("received", "ping", std::nullopt, 1, 10);  // debug off
  runner::protocol::AssignmentStart start;
  // The given digest is passed on as it stands, even though it is only two characters long.
  log.spawn(start, 1, std::string("ab"));
  flush(log);
  auto file = lines_of(read_all(h.path));
  ASSERT_EQ(file.size(), 1u);
  auto s = parsed(file[0]);
  EXPECT_EQ(s.find("event")->as_string(), "process_spawned");
  EXPECT_TRUE(s.find("runner_id")->is_null());
  EXPECT_EQ(s.find("executable_sha256")->as_string(), "ab");
}

// The final flush waits for a stuck writer as long as the runner's Durations say, and no longer.
TEST(LifecycleLog, TheFlushLimitIsTheOneGiven) {
  // The variable is set around create alone, so that later tests in the same process do not
  // inherit a path in a directory that is gone.
  TempDir dir;
  ::setenv("VRELL_RUNNER_LIFECYCLE_LOG", (dir.path / "given.log").c_str(), 1);
  auto created = LifecycleLog::create("6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d", dir.path, std::chrono::milliseconds(1234));
  ::unsetenv("VRELL_RUNNER_LIFECYCLE_LOG");
  EXPECT_EQ(created.flush_limit(), std::chrono::milliseconds(1234));

  Harness h;
  std::promise<void> gate;
  auto options = h.options();
  // While the promise is unset the writer stays held, so the flush below can only end through its
  // limit.
  options.writer_gate = gate.get_future().share();
  options.flush_limit = std::chrono::milliseconds(600);
  auto log = LifecycleLog::with_options("6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d", options);
  log.emit(Event::ConnectAttempt, 1, 0, std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  flush(log);
  // Only the lower bound is checked; an upper one would fail on a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  // Releases the writer. A promise destroyed unset would leave a broken_promise error in the
  // shared future instead of a value.
  gate.set_value();
}

// With the writer held, the queue takes 32 of the 40 records and refuses the last 8. The oldest
// are kept, so the last line in the file is attempt 32 and not 40.
TEST(LifecycleLog, BurstPastTheQueueIsDroppedAndCounted) {
  Harness h;
  std::promise<void> gate;
  auto options = h.options();
  options.writer_gate = gate.get_future().share();
  auto log = LifecycleLog::with_options("6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d", options);
  for (int i = 0; i < 40; ++i) log.emit(Event::ConnectAttempt, static_cast<std::uint32_t>(i + 1), 0, std::nullopt);
  EXPECT_EQ(log.dropped(), 8u);
  // A flush request that cannot be queued returns at once and is not counted.
  flush(log);
  EXPECT_EQ(log.dropped(), 8u);
  gate.set_value();
  // A flush finds room once the writer has drained the queue.
  std::vector<std::string> file;
  // Opening the gate does not mean the queue has room yet, and a flush that finds none returns at
  // once. Hence the repeated flush and read until 32 lines are there or the deadline passes.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       file.size() < 32 && std::chrono::steady_clock::now() < deadline;) {
    flush(log);
    file = lines_of(read_all(h.path));
  }
  ASSERT_EQ(file.size(), 32u);
  EXPECT_EQ(base::json::write_compact(*parsed(file.back()).find("attempt")), "32");
}

// Checks the books of the mirror: each record either shows up on the pipe or is included in a
// report of lost lines. The test first starves the mirror until it loses lines, then reads and
// writes in turn until the reports add up to the log's own counter.
TEST(LifecycleLog, LinesLostFromTheMirrorAreCountedAndReportedBeforeTheNextOne) {
  Harness h;
  // A small pipe nobody reads yet: the mirror soon blocks, its queue fills, and later lines reach
  // the file only.
  ASSERT_GT(::fcntl(h.pipe_fds[1], F_SETPIPE_SZ, 4096), 0);
  auto log = LifecycleLog::with_options("6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d", h.options());
  // Both the number of records emitted so far and the attempt number of the latest one; the sums
  // at the end are checked against it.
  std::size_t written = 0;
  // One record at a time, each waited for in the file, so the record queue itself never overflows.
  const auto emit_one = [&] {
    log.emit(Event::ReconnectWait, static_cast<std::uint32_t>(++written), 0, std::nullopt);
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         lines_of(read_all(h.path)).size() < written && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A fatal assertion inside the lambda leaves only the lambda, and the test itself goes on.
    ASSERT_EQ(lines_of(read_all(h.path)).size(), written);
  };
  // Enough lines to fill the 4096-byte pipe and the mirror's queue behind it; with too few,
  // nothing would be lost and the next check would fail.
  for (int i = 0; i < 100; ++i) emit_one();
  EXPECT_GT(log.mirror_dropped(), 0u);
  // The two counters are separate: a line lost on the mirror is not a dropped record, because the
  // file still has it.
  EXPECT_EQ(log.dropped(), 0u);

  // Read standard error from now on. Every loss is reported right before the next line that gets
  // through: keep writing until the reports account for every lost line.
  std::string mirrored;
  struct Seen {
    std::size_t records = 0;
    std::uint64_t reported = 0;
  };
  // Counts from the whole text each time instead of adding up, so no line is counted twice however
  // the reads were split.
  const auto tally = [&] {
    Seen seen;
    // Cuts off a last line that has only partly arrived. With no newline at all, rfind gives npos,
    // and npos + 1 wraps to 0, so the result is empty.
    const auto complete = mirrored.substr(0, mirrored.rfind('\n') + 1);
    const auto lines = lines_of(complete);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto v = parsed(lines[i]);
      if (v.find("event")->as_string() != "stderr_lines_dropped") {
        ++seen.records;
        continue;
      }
      EXPECT_EQ(keys_of(lines[i]), (std::vector<std::string>{"at", "event", "runner_id", "dropped"}));
      // Each report holds the losses since the report before it, so the reports are summed.
      seen.reported += *v.find("dropped")->as_number().as_uint();
      // A report always comes with the line that got through.
      if (i + 1 < lines.size()) {
        EXPECT_EQ(parsed(lines[i + 1]).find("event")->as_string(), "reconnect_wait");
      }
    }
    return seen;
  };
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline;) {
    mirrored += h.mirrored();
    if (tally().reported == log.mirror_dropped()) break;
    // A report travels only with a later line, so waiting alone would never bring it. This new
    // line may be lost as well, which raises mirror_dropped(); the comparison therefore reads the
    // counter afresh each round.
    emit_one();
  }
  // Then wait for the mirror to write what it still holds.
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < deadline; flush(log)) {
    // Nothing is emitted in this loop, so `written` stands still and only lines already queued for
    // the mirror can still arrive.
    mirrored += h.mirrored();
    if (tally().records + log.mirror_dropped() == written) break;
  }
  const Seen seen = tally();
  EXPECT_EQ(seen.reported, log.mirror_dropped()) << mirrored;
  EXPECT_EQ(seen.records + seen.reported, written) << mirrored;
  // tally() ignores an unfinished last line; this makes sure there was none.
  EXPECT_EQ(mirrored.back(), '\n');
  // The file has every record and no report.
  EXPECT_EQ(read_all(h.path).find("stderr_lines_dropped"), std::string::npos);
}

// With no writer to answer it, the flush must return instead of waiting, and the one record counts
// as lost.
TEST(LifecycleLog, FlushWithoutWriterReturnsAndEveryRecordCountsAsDropped) {
  auto log = LifecycleLog::disabled("6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d");
  log.emit(Event::OperatorStop, 0, 0, std::nullopt);
  flush(log);
  EXPECT_EQ(log.dropped(), 1u);
}

// Each case puts something at the log path that must not be written to, then checks that the
// record reached the mirror and no byte reached the file.
TEST(LifecycleLog, UnsafeFileIsNotWrittenButTheMirrorGoesOn) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&, const fs::path&)> prepare;  // (log path, dir)
  };
  // The named pipe has no reader, and a blocking open for writing would wait for one, so that case
  // also needs an open that does not hang.
  std::vector<Case> cases = {
      {"mode 0644", [](const fs::path& p, const fs::path&) {
         std::ofstream(p) << "";
         fs::permissions(p, fs::perms(0644));
       }},
      {"symlink to own file", [](const fs::path& p, const fs::path& dir) {
         std::ofstream(dir / "target") << "";
         // The target has the private mode, which leaves the link itself as the only ground for
         // refusal.
         fs::permissions(dir / "target", fs::perms(0600));
         fs::create_symlink(dir / "target", p);
       }},
      {"second hard link", [](const fs::path& p, const fs::path& dir) {
         std::ofstream(p) << "";
         // Mode 0600 again, so that only the second name is at issue.
         fs::permissions(p, fs::perms(0600));
         fs::create_hard_link(p, dir / "other");
       }},
      {"named pipe", [](const fs::path& p, const fs::path&) { ::mkfifo(p.c_str(), 0600); }},
      {"missing directory", [](const fs::path&, const fs::path&) {}},
  };
  for (const auto& c : cases) {
    Harness h;
    // Must come before options(), which copies the path.
    if (c.name == "missing directory") h.path = h.dir.path / "absent" / "lifecycle.log";
    c.prepare(h.path, h.dir.path);
    auto log = LifecycleLog::with_options("6f1c2b9e-3d4a-4f5b-8c7d-9e0f1a2b3c4d", h.options());
    log.emit(Event::ConnectAttempt, 1, 0, std::nullopt);
    flush(log);
    EXPECT_EQ(lines_of(h.mirrored()).size(), 1u) << c.name;
    std::error_code ec;
    // The error_code form returns false for a missing directory instead of throwing. A named pipe
    // is skipped here too; opening it to read would block.
    if (fs::is_regular_file(h.path, ec)) {
      EXPECT_EQ(read_all(h.path), "") << c.name;
    }
    if (fs::exists(h.dir.path / "target")) {
      EXPECT_EQ(read_all(h.dir.path / "target"), "") << c.name;
    }
    // A missing parent directory is not created on the way.
    EXPECT_FALSE(fs::exists(h.dir.path / "absent")) << c.name;
  }
}

TEST(FileSink, RotatesBeforeAnAppendThatWouldPassOneMebibyte) {
  TempDir dir;
  auto path = dir.path / "lifecycle.log";
  {
    std::ofstream out(path);
    out << std::string(1'048'500, 'x');
  }
  // A looser mode would make open() refuse the file, as the 0644 case above shows.
  fs::permissions(path, fs::perms(0600));
  // An older rotated file that the rotation has to replace.
  std::ofstream(dir.path / "lifecycle.log.1") << "old";
  auto sink = FileSink::open(path);
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(sink->size(), 1'048'500u);
  // 76 bytes fit exactly; the next byte does not.
  std::string fits(75, 'a');
  fits.push_back('\n');
  ASSERT_TRUE(sink->record(fits));
  EXPECT_EQ(fs::file_size(path), 1'048'576u);
  // These 5 bytes would bring the full file to 1,048,581, so it moves to .1 over the old content
  // and the line starts a new file.
  ASSERT_TRUE(sink->record("next\n"));
  EXPECT_EQ(read_all(path), "next\n");
  EXPECT_EQ(fs::file_size(dir.path / "lifecycle.log.1"), 1'048'576u);
  // The file made by the rotation is private as well.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_TRUE(sink->record(""));
}

// The first 1,048,576 bytes fill the file, which is then rotated to .1; the remaining 10 go to the
// new one.
TEST(FileSink, SplitsAnAppendLongerThanOneMebibyte) {
  TempDir dir;
  auto path = dir.path / "out.log";
  auto sink = FileSink::open(path);
  ASSERT_TRUE(sink.has_value());
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  ASSERT_TRUE(sink->record(std::string(1'048'576 + 10, 'z')));
  EXPECT_EQ(fs::file_size(dir.path / "out.log.1"), 1'048'576u);
  EXPECT_EQ(fs::file_size(path), 10u);
}

TEST(FileSink, NewFileUnderAMaskWithoutOwnerWriteIsRefused) {
  TempDir dir;
  auto path = dir.path / "out.log";
  // Owner write is masked out, so a file requested with 0600 comes out as 0400. The mask belongs
  // to the whole process and is put back before any assertion can leave the test.
  mode_t old = ::umask(0277);
  auto sink = FileSink::open(path);
  ::umask(old);
  EXPECT_FALSE(sink.has_value());
  // The refused file stays on disk, empty.
  ASSERT_TRUE(fs::exists(path));
  EXPECT_EQ(fs::file_size(path), 0u);
}

}  // namespace
