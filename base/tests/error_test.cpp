/*
 * Checks how errors stack up into a chain of causes and how that chain is printed. A table of
 * cases builds errors through stack and compares the whole report text, so spacing and line breaks
 * count. The remaining tests cover copying when context is added, operating system codes, and the
 * fail helper that turns an error into a failed Result.
 */
#include "base/error/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Builds an error from outermost to innermost message.
base::Error stack(const std::vector<std::string>& messages) {
  // Starts from the innermost message and wraps outwards: for outer, middle, inner it creates
  // inner, then adds middle, then outer. The list must not be empty, since back() needs an
  // element.
  base::Error e(messages.back());
  for (auto it = messages.rbegin() + 1; it != messages.rend(); ++it) e = std::move(e).context(*it);
  return e;
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct ReportCase {
  const char* name;
  std::vector<std::string> messages;
  std::string expected;
};

// GoogleTest finds this overload by argument type and prints the case's name in place of its raw
// bytes.
void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ErrorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReport, Layout) { EXPECT_EQ(stack(GetParam().messages).report(), GetParam().expected); }

// A single cause is indented by four spaces without a number. Several are numbered from 0,
// right-aligned to five columns so that 10 lines up with 9, and their further lines are indented
// by seven to sit under the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorReport,
    testing::Values(
        ReportCase{"NoCause", {"boom"}, "boom"},
        ReportCase{"MultiLineMessageWithoutCause", {"first\nsecond"}, "first\nsecond"},
        ReportCase{"OneCause", {"outer", "inner"}, "outer\n\nCaused by:\n    inner"},
        ReportCase{"OneMultiLineCause", {"outer", "line one\nline two"},
                   "outer\n\nCaused by:\n    line one\n    line two"},
        ReportCase{"OneCauseTrailingNewline", {"outer", "inner\n"}, "outer\n\nCaused by:\n    inner\n    "},
        ReportCase{"TwoCauses", {"outer", "middle", "inner"}, "outer\n\nCaused by:\n    0: middle\n    1: inner"},
        ReportCase{"MultiLineAmongSeveral", {"outer", "a1\na2\na3", "b"},
                   "outer\n\nCaused by:\n    0: a1\n       a2\n       a3\n    1: b"},
        ReportCase{"MultiLineOuterWithCause", {"o1\no2", "inner"}, "o1\no2\n\nCaused by:\n    inner"},
        ReportCase{"EmptyCause", {"outer", ""}, "outer\n\nCaused by:\n    "},
        ReportCase{"ElevenCauses",
                   {"top", "c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9", "c10"},
                   "top\n\nCaused by:\n    0: c0\n    1: c1\n    2: c2\n    3: c3\n    4: c4\n    5: c5\n"
                   "    6: c6\n    7: c7\n    8: c8\n    9: c9\n   10: c10"}),
    [](const testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

TEST(Error, ChainAndContextKeepOrderAndOriginal) {
  base::Error inner("inner");
  // Here inner is an lvalue, so context has to work on a copy; stack moves its error instead.
  base::Error outer = inner.context("middle").context("outer");
  EXPECT_EQ(outer.chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
  // Copy-context leaves the original untouched.
  EXPECT_EQ(inner.chain(), std::vector<std::string>{"inner"});
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "middle");
  EXPECT_EQ(base::Error("x").cause(), nullptr);
}

TEST(Error, OsErrorTextAndCode) {
  auto e = base::Error::from_errno(ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  // Comparing with std::errc goes through the portable error condition, so it does not depend on
  // which category holds the code.
  EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  auto s = base::Error::from_code(std::error_code(EACCES, std::system_category()));
  EXPECT_EQ(s.message(), "Permission denied (os error 13)");
  EXPECT_EQ(s.code().value(), EACCES);
  // Context above an OS error keeps the code on the cause, not the wrapper.
  auto wrapped = base::Error("failed to open x", e);
  // An error code converts to false when its value is 0, so the wrapper reports none of its own;
  // callers must look at the cause.
  EXPECT_FALSE(wrapped.code());
  EXPECT_EQ(wrapped.report(), "failed to open x\n\nCaused by:\n    No such file or directory (os error 2)");
}

TEST(Error, FailBuildsUnexpected) {
  auto f = []() -> base::Result<int> { return base::fail("outer", base::Error("inner")); };
  auto r = f();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().report(), "outer\n\nCaused by:\n    inner");
  // The same helper must also convert to a Result that carries no value.
  auto g = []() -> base::Result<void> { return base::fail(base::Error("plain")); };
  EXPECT_EQ(g().error().message(), "plain");
}

}  // namespace
