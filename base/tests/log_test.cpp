/*
 * Checks the logger from end to end: how a record becomes a line, which records a filter lets
 * through, how captures collect them in memory, and what the installed writer puts on stdout or
 * stderr. Tables drive the line layout and filter tests. The capture tests depend on a
 * process-wide clock, which their fixture sets and resets. A writer can be installed only once per
 * process, so those tests run in a forked child and judge it by its output and exit status; the
 * child must set the environment variable before init reads it.
 */
#include "base/log/log.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using base::log::Field;
using base::log::Filter;
using base::log::Level;
using base::log::Record;
using namespace std::chrono;

// 2026-01-02T03:04:05.000007Z
const system_clock::time_point kTime = system_clock::time_point(seconds(1767323045)) + microseconds(7);

// Stamps each record with kTime, so that the expected lines can be spelled out to the microsecond.
Record make(Level level, std::string target, std::string message, std::vector<Field> fields = {}) {
  return Record{kTime, level, std::move(target), std::move(message), std::move(fields)};
}

TEST(LogFormat, Timestamp) {
  EXPECT_EQ(base::log::format_timestamp(system_clock::time_point{}), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(base::log::format_timestamp(kTime), "2026-01-02T03:04:05.000007Z");
  // Sub-microsecond parts are cut, never rounded up into the next second.
  auto almost = system_clock::time_point(seconds(1767323045)) + nanoseconds(999'999'999);
  EXPECT_EQ(base::log::format_timestamp(almost), "2026-01-02T03:04:05.999999Z");
  // Leap day and end of year.
  EXPECT_EQ(base::log::format_timestamp(system_clock::time_point(seconds(951782400))), "2000-02-29T00:00:00.000000Z");
  EXPECT_EQ(base::log::format_timestamp(system_clock::time_point(seconds(1767225599)) + microseconds(123456)),
            "2025-12-31T23:59:59.123456Z");
}

struct LineCase {
  const char* name;
  Record record;
  std::string expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in its messages;
// without it, the parameter would show up as a dump of raw bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LogLine : public testing::TestWithParam<LineCase> {};

TEST_P(LogLine, Layout) { EXPECT_EQ(base::log::format_line(GetParam().record), GetParam().expected); }

// Levels are right-aligned to five characters, hence the two spaces before INFO and WARN. Text
// values are quoted, so "7" can be told from the number 7, while display() leaves the quotes out.
// A whole double keeps its .0, and an error field shows its own message without the cause. The
// lambda makes each name part of a test name, so names must be unique and free of blanks and
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogLine,
    testing::Values(
        LineCase{"Trace", make(Level::trace, "t", "m"), "2026-01-02T03:04:05.000007Z TRACE t: m"},
        LineCase{"Debug", make(Level::debug, "t", "m"), "2026-01-02T03:04:05.000007Z DEBUG t: m"},
        LineCase{"Info", make(Level::info, "vrell_acp", "started"), "2026-01-02T03:04:05.000007Z  INFO vrell_acp: started"},
        LineCase{"Warn", make(Level::warn, "vrell_acp", "Chat core ended; host remains running", {{"failed", true}}),
                 "2026-01-02T03:04:05.000007Z  WARN vrell_acp: Chat core ended; host remains running failed=true"},
        LineCase{"Error", make(Level::error, "vrell_acp::permission", "Permission settlement write failed"),
                 "2026-01-02T03:04:05.000007Z ERROR vrell_acp::permission: Permission settlement write failed"},
        // The message is printed as is, even with quotes or line breaks.
        LineCase{"MessageUnquoted", make(Level::info, "t", "say \"hi\"\nbye"),
                 "2026-01-02T03:04:05.000007Z  INFO t: say \"hi\"\nbye"},
        LineCase{"IntegerFields",
                 make(Level::info, "vrell_acp::lifecycle", "transport end: worker inventory at abort",
                      {{"workers", 3}, {"capacity_max", std::uint64_t{18446744073709551615u}}, {"delta", -7}}),
                 "2026-01-02T03:04:05.000007Z  INFO vrell_acp::lifecycle: transport end: worker inventory at abort "
                 "workers=3 capacity_max=18446744073709551615 delta=-7"},
        LineCase{"TextFieldsQuoted", make(Level::info, "t", "m", {{"resolution", "7"}, {"reason", std::string("owner_absent")}}),
                 "2026-01-02T03:04:05.000007Z  INFO t: m resolution=\"7\" reason=\"owner_absent\""},
        LineCase{"TextFieldEscapes", make(Level::info, "t", "m", {{"s", "a\"b\\c\nd\re\tf"}}),
                 "2026-01-02T03:04:05.000007Z  INFO t: m s=\"a\\\"b\\\\c\\nd\\re\\tf\""},
        LineCase{"ControlAndUnicode", make(Level::info, "t", "m", {{"s", std::string("\x1b[0m\x7f\0é", 8)}}),
                 "2026-01-02T03:04:05.000007Z  INFO t: m s=\"\\u{1b}[0m\\u{7f}\\0é\""},
        LineCase{"EmptyText", make(Level::info, "t", "m", {{"s", ""}}), "2026-01-02T03:04:05.000007Z  INFO t: m s=\"\""},
        LineCase{"DisplayUnquoted", make(Level::info, "t", "Permission policy applied", {{"policy", base::log::display("Ask")}}),
                 "2026-01-02T03:04:05.000007Z  INFO t: Permission policy applied policy=Ask"},
        LineCase{"ErrorValueShowsMessage",
                 make(Level::warn, "t", "native worker launch failed",
                      {{"error", base::Error("spawn failed", base::Error("No such file or directory (os error 2)"))}}),
                 "2026-01-02T03:04:05.000007Z  WARN t: native worker launch failed error=spawn failed"},
        LineCase{"Floats", make(Level::info, "t", "m", {{"a", 1.5}, {"b", 2.0}, {"c", 1e300}}),
                 "2026-01-02T03:04:05.000007Z  INFO t: m a=1.5 b=2.0 c=1e+300"},
        LineCase{"BoolFalseAndOrder", make(Level::info, "t", "m", {{"z", false}, {"a", true}}),
                 "2026-01-02T03:04:05.000007Z  INFO t: m z=false a=true"}),
    [](const testing::TestParamInfo<LineCase>& info) { return info.param.name; });

TEST(LogQuote, EscapesWhatCouldHideOrForgeText) {
  struct Case {
    std::string in, out;
  };
  for (const auto& c : std::vector<Case>{
           {"plain text", "\"plain text\""},
           {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe6\x97\xa5", "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe6\x97\xa5\""},  // printable non-ASCII as is
           {"it's", "\"it's\""},
           {"\xc2\x9b" "31m", "\"\\u{9b}31m\""},                // C1 control introducer
           {"abc\xe2\x80\xae" "cba", "\"abc\\u{202e}cba\""},     // right-to-left override
           {"\xe2\x80\x8bx\xef\xbb\xbf", "\"\\u{200b}x\\u{feff}\""},  // zero-width space, BOM
           {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},                   // invalid byte
           {"\xe2\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},      // truncated sequence
           {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},      // overlong '/'
           {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
       })
    EXPECT_EQ(base::log::quote(c.in), c.out) << c.in;
}

TEST(LogValue, CharacterTypesAreText) {
  // A char is not a number; a pointer to chars is text, not a bool.
  EXPECT_EQ(base::log::Value("x").render(), "\"x\"");
  EXPECT_EQ(base::log::Value(std::string_view("y")).render(), "\"y\"");
  EXPECT_EQ(base::log::Value(true).render(), "true");
  // unsigned char counts as an integer, so 200 is printed in digits and not as one raw byte.
  EXPECT_EQ(base::log::Value(static_cast<unsigned char>(200)).render(), "200");
  EXPECT_EQ(base::log::Value(std::numeric_limits<std::int64_t>::min()).render(), "-9223372036854775808");
}

struct FilterCase {
  const char* filter;
  const char* target;
  Level level;
  bool enabled;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << '"' << c.filter << "\" " << c.target << ' ' << base::log::level_name(c.level);
}

class LogFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilter, Enabled) {
  const auto& c = GetParam();
  auto f = Filter::parse(c.filter);
  // The filter is dereferenced below, so a text that was refused has to end the test here.
  ASSERT_TRUE(f) << c.filter;
  EXPECT_EQ(f->enabled(c.target, c.level), c.enabled) << c.filter << " / " << c.target << " / "
                                                      << base::log::level_name(c.level);
}

// A directive covers its own target and those nested under it, and a level lets through itself and
// anything more severe. A bare level serves the targets that no named directive matches. The more
// specific match decides even when it is the stricter one: under "trace,vrell_acp=error",
// vrell_acp::mcp at warn is off, because trace is not consulted. Tests are named by index, since
// the filter texts hold characters that a test name may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogFilter,
    testing::Values(
        FilterCase{"vrell_acp=info", "vrell_acp", Level::info, true},
        FilterCase{"vrell_acp=info", "vrell_acp", Level::debug, false},
        FilterCase{"vrell_acp=info", "vrell_acp::permission", Level::warn, true},
        FilterCase{"vrell_acp=info", "vrell_acp::permission", Level::debug, false},
        FilterCase{"vrell_acp=info", "other", Level::error, false},  // no directive matches
        FilterCase{"vrell_acp=info", "vrell", Level::error, false},  // a shorter target is no match
        FilterCase{"debug", "anything::at_all", Level::debug, true},
        FilterCase{"debug", "anything", Level::trace, false},
        // The longest matching prefix wins, whatever the order.
        FilterCase{"vrell_acp=warn,vrell_acp::permission=trace", "vrell_acp::permission", Level::trace, true},
        FilterCase{"vrell_acp::permission=trace,vrell_acp=warn", "vrell_acp::permission", Level::trace, true},
        FilterCase{"vrell_acp=warn,vrell_acp::permission=trace", "vrell_acp::lifecycle", Level::info, false},
        FilterCase{"trace,vrell_acp=error", "vrell_acp::mcp", Level::warn, false},
        FilterCase{"trace,vrell_acp=error", "serde", Level::trace, true},
        // Same target twice: the later one wins.
        FilterCase{"t=error,t=debug", "t", Level::debug, true},
        FilterCase{"t=debug,t=error", "t", Level::warn, false},
        // Levels are case-insensitive, blanks around directives and empty directives are ignored.
        FilterCase{" vrell_acp=DEBUG , ,", "vrell_acp", Level::debug, true},
        FilterCase{"t=WARNING", "t", Level::warn, true},
        FilterCase{"error", "x", Level::error, true}),
    [](const testing::TestParamInfo<FilterCase>& info) { return "Case" + std::to_string(info.index); });

TEST(LogFilter, InvalidFiltersAreRefused) {
  // Empty pieces are skipped when they stand beside a valid directive, as in the table above, but
  // a text made of nothing else is refused. So are a missing target, a missing or unknown level, a
  // second equals sign and a blank inside a target.
  for (const char* text : {"", "   ", ",", "vrell_acp=loud", "=info", "verbose", "a=b=c", "a b=info", "vrell_acp="})
    EXPECT_FALSE(Filter::parse(text)) << '"' << text << '"';
}

TEST(LogFilter, FromEnvFallsBackWhenUnsetBlankOrInvalid) {
  const char* var = "VRELL_LOG_TEST_FILTER";
  struct Case {
    const char* value;  // nullptr: unset
    bool debug_enabled;
  };
  // The fallback allows info but not debug for x, so the debug answer tells which filter is in
  // force, while info must pass in both cases.
  for (auto c : {Case{nullptr, false}, Case{"", false}, Case{"bogus=", false}, Case{"x=debug", true},
                 Case{"debug", true}}) {
    // setenv needs a real string, so the null case has to go through unsetenv.
    if (c.value) {
      ::setenv(var, c.value, 1);
    } else {
      ::unsetenv(var);
    }
    auto f = Filter::from_env(var, "x=info");
    EXPECT_EQ(f.enabled("x", Level::debug), c.debug_enabled) << (c.value ? c.value : "(unset)");
    EXPECT_TRUE(f.enabled("x", Level::info));
  }
  ::unsetenv(var);
}

// Fixes the clock so that captured lines can be compared exactly. The clock belongs to the whole
// process, so TearDown resets it; otherwise tests that run later would still get kTime.
class LogCapture : public testing::Test {
 protected:
  void SetUp() override { base::log::set_clock([] { return kTime; }); }
  void TearDown() override { base::log::set_clock({}); }
};

TEST_F(LogCapture, CollectsRecordsAndLines) {
  base::log::Capture capture;
  base::log::info("vrell_acp::permission", "Native permission received",
                  {{"resolution", "42"}, {"policy", base::log::display("Auto")}});
  base::log::warn("vrell_acp", "plain");
  // A field list put together at run time goes through emit as a vector, where the calls above use
  // a braced list.
  std::vector<Field> dynamic{{"n", 5}};
  base::log::emit(Level::debug, "x", "dyn", dynamic);

  auto records = capture.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].level, Level::info);
  EXPECT_EQ(records[0].target, "vrell_acp::permission");
  // field returns null for an absent name, so the pointer is checked before the next line
  // dereferences it.
  ASSERT_NE(records[0].field("resolution"), nullptr);
  EXPECT_EQ(*records[0].field("resolution"), base::log::Value("42"));
  EXPECT_EQ(records[0].field("missing"), nullptr);
  EXPECT_EQ(records[2].fields, dynamic);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "2026-01-02T03:04:05.000007Z  INFO vrell_acp::permission: Native permission received resolution=\"42\" "
                "policy=Auto",
                "2026-01-02T03:04:05.000007Z  WARN vrell_acp: plain",
                "2026-01-02T03:04:05.000007Z DEBUG x: dyn n=5"}));
  EXPECT_EQ(capture.find("plain").size(), 1u);
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(LogCapture, OwnFilterAndLifetime) {
  auto only_warn = *Filter::parse("a=warn");
  {
    // Both captures are live at once and each applies its own filter: the first takes all three
    // records, the second drops "info" for its level and "other target" for its target. Both stop
    // listening when the block ends.
    base::log::Capture all;
    base::log::Capture filtered(only_warn);
    // One interested capture is enough: the filtered one would refuse trace for zzz, but the other
    // accepts it.
    EXPECT_TRUE(base::log::enabled(Level::trace, "zzz"));
    base::log::info("a::b", "info");
    base::log::error("a::b", "error");
    base::log::error("b", "other target");
    EXPECT_EQ(all.records().size(), 3u);
    ASSERT_EQ(filtered.records().size(), 1u);
    EXPECT_EQ(filtered.records()[0].message, "error");
  }
  // With no capture and no writer nothing is enabled, and emitting is harmless.
  EXPECT_FALSE(base::log::enabled(Level::error, "a"));
  base::log::error("a", "nobody listens");
  // A capture starts empty; the error emitted just before it was created is not replayed.
  base::log::Capture later;
  EXPECT_TRUE(later.records().empty());
}

TEST_F(LogCapture, ConcurrentEmittersLoseNothing) {
  base::log::Capture capture;
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) base::log::info("t", "tick", {{"thread", t}, {"i", i}});
    });
  // Captures coming and going meanwhile must not disturb the one that stays.
  for (int i = 0; i < 200; ++i) base::log::Capture transient;
  // The emitters must be done before the records are read, or the count of 4 * 500 = 2000 would
  // depend on timing.
  for (auto& th : threads) th.join();
  auto records = capture.records();
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] holds the i expected next from thread t. Each record must match it and then moves it
  // on by one, so a lost, doubled or swapped record fails the test. The order between different
  // threads is left open.
  std::vector<int> next(kThreads, 0);
  for (const auto& r : records) {  // each thread's records arrive in its own order
    // An int field is held as std::int64_t; std::get throws if the value holds another type.
    auto t = std::get<std::int64_t>(r.field("thread")->get());
    EXPECT_EQ(std::get<std::int64_t>(r.field("i")->get()), next[static_cast<std::size_t>(t)]++);
  }
}

// Runs `body` in a child whose stdout and stderr go to separate pipes; returns both outputs.
struct ChildOutput {
  std::string out, err;
  // The raw status from waitpid, to be read with WIFEXITED or WIFSIGNALED and not as an exit code.
  int status = 0;
};

// Reads until end of file or an error, then closes the descriptor. A pipe reports its end only
// when no write end is open any more, so the parent has to close its own copies first, or this
// would block forever.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return s;
}

// The writer is installed for the whole process and its output goes to descriptors 1 and 2, so
// each body gets a process of its own with both redirected. The body works on a copy of the
// memory: a GoogleTest check failing in there would not be counted by the parent, so results must
// travel through the output or the exit status.
template <class F>
ChildOutput run_child(F body) {
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  // The child must not return from this branch, or it would carry on with the remaining tests as a
  // second test runner.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    body();
    // _exit does not flush stdio buffers, so anything the body left in them has to be written out
    // first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildOutput r;
  // Pipes are small; the outputs here are far below their capacity, so reading one then the other is safe.
  r.err = drain(err[0]);
  r.out = drain(out[0]);
  ::waitpid(pid, &r.status, 0);
  return r;
}

TEST(LogWriter, WritesFilteredLinesToTheChosenStream) {
  for (auto writer : {base::log::Writer::stderr_stream, base::log::Writer::stdout_stream}) {
    auto r = run_child([writer] {
      ::setenv("VRELL_LOG", "vrell_acp=debug,vrell_acp::noisy=error", 1);
      base::log::set_clock([] { return kTime; });
      // The default stops at info while the variable allows debug, so the "shown" line also proves
      // that the environment takes precedence.
      base::log::init({.filter_variable = "VRELL_LOG", .default_filter = "vrell_acp=info", .writer = writer});
      base::log::debug("vrell_acp", "shown", {{"k", "v"}});
      base::log::trace("vrell_acp", "hidden trace");
      // The noisy target has a stricter directive of its own, so this is dropped although
      // vrell_acp allows debug.
      base::log::warn("vrell_acp::noisy", "hidden warn");
      base::log::error("other", "hidden other");
      base::log::error("vrell_acp::noisy", "shown error", {{"n", 1}});
    });
    ASSERT_TRUE(WIFEXITED(r.status));
    const std::string expected =
        "2026-01-02T03:04:05.000007Z DEBUG vrell_acp: shown k=\"v\"\n"
        "2026-01-02T03:04:05.000007Z ERROR vrell_acp::noisy: shown error n=1\n";
    const bool to_stdout = writer == base::log::Writer::stdout_stream;
    EXPECT_EQ(to_stdout ? r.out : r.err, expected);
    EXPECT_EQ(to_stdout ? r.err : r.out, "");
  }
}

// "chatty" is not a level, so the variable is ignored and vrell_acp=info applies, which hides the
// debug record and the one for another target.
TEST(LogWriter, InvalidEnvironmentFilterUsesDefault) {
  auto r = run_child([] {
    ::setenv("VRELL_LOG", "vrell_acp=chatty", 1);
    base::log::set_clock([] { return kTime; });
    // No writer is named here, yet the line is expected on stderr, so that is the default stream.
    base::log::init({.filter_variable = "VRELL_LOG", .default_filter = "vrell_acp=info"});
    base::log::debug("vrell_acp", "hidden");
    base::log::info("vrell_acp::x", "shown");
    base::log::info("elsewhere", "hidden");
  });
  EXPECT_EQ(r.err, "2026-01-02T03:04:05.000007Z  INFO vrell_acp::x: shown\n");
}

TEST(LogWriter, SecondInitIsRefused) {
  auto r = run_child([] {
    ::unsetenv("VRELL_LOG");
    base::log::Options options{.default_filter = "info", .writer = base::log::Writer::stdout_stream};
    // The exit codes mark the step that went wrong: 3 if the first try_init fails, 4 if the second
    // succeeds or gives another message, 5 if init returns. The parent expects the child to die by
    // a signal, so each of these codes fails the test.
    if (!base::log::try_init(options)) ::_exit(3);
    auto again = base::log::try_init(options);
    if (again || again.error().message() != "Unable to install global subscriber") ::_exit(4);
    base::log::init(options);  // fatal
    ::_exit(5);
  });
  EXPECT_TRUE(WIFSIGNALED(r.status)) << r.status;
  // Log lines were directed to stdout, but the reason for the fatal end must appear on stderr.
  EXPECT_NE(r.err.find("Unable to install global subscriber"), std::string::npos) << r.err;
}

// The records a line stands for: itself and the `folded=N` before it.
std::uint64_t stands_for(const std::string& line) {
  const auto at = line.find(" folded=");
  return at == std::string::npos ? 1 : 1 + std::stoull(line.substr(at + 8));
}

TEST(LogWriter, RepeatedWarningsPastABurstAreFoldedIntoALineASecondWithACount) {
  auto r = run_child([] {
    ::setenv("VRELL_LOG", "info", 1);
    base::log::init({.filter_variable = "VRELL_LOG", .default_filter = "info", .writer = base::log::Writer::stdout_stream});
    for (int i = 0; i < 1000; ++i) base::log::warn("vrell_acp::backend", "frame rejected");
    // A few repeats are all written.
    for (int i = 0; i < 2; ++i) base::log::error("vrell_acp::backend", "frame rejected", {{"id", 7}});
    // Records below warn are never folded.
    for (int i = 0; i < 3; ++i) base::log::info("vrell_acp::backend", "connected");
    // Longer than a second, so that the window in which the warnings were folded has ended and its
    // count is due.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The next record written brings the counts of the windows that ended.
    base::log::info("vrell_acp::backend", "later");
    base::log::warn("vrell_acp::backend", "frame rejected");
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // These count records rather than lines. How many warning lines appear depends on how the loop
  // fell across the seconds, but the sum of what they stand for must not change.
  std::uint64_t warned = 0, errored = 0, connected = 0, warn_lines = 0;
  for (const auto& line : lines) {
    // No fixed clock is set in this child, so lines are recognised by the text that follows the
    // timestamp.
    if (line.find("WARN vrell_acp::backend: frame rejected") != std::string::npos) {
      warned += stands_for(line);
      ++warn_lines;
    }
    if (line.find("ERROR vrell_acp::backend: frame rejected id=7") != std::string::npos) errored += stands_for(line);
    // ends_with leaves no room for a count after the message, so three hits mean three separate
    // lines.
    if (line.ends_with("INFO vrell_acp::backend: connected")) ++connected;
  }
  // 1000 from the loop and one after the sleep.
  EXPECT_EQ(warned, 1001u) << r.out;
  // Five at first, then one a second at most (and the loop may straddle a second).
  EXPECT_LE(warn_lines, 12u) << r.out;
  EXPECT_EQ(errored, 2u) << r.out;
  // Two records on two lines: neither error was folded, although target and message are the same
  // as in the flood of warnings before them.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("id=7") != std::string::npos; }), 2)
      << r.out;
  EXPECT_EQ(connected, 3u) << r.out;
  // The final warning is the last line, so "later" must be the one before it, with any counts it
  // released written ahead of it. The size check keeps size() - 2 from wrapping around.
  EXPECT_TRUE(lines.size() >= 2 && lines[lines.size() - 2].ends_with("INFO vrell_acp::backend: later")) << r.out;
}

}  // namespace
