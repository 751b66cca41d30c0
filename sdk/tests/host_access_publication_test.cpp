// Publication helpers of the host-access publisher: exec checks, working-directory pinning, and
// the event sink.

#include <gtest/gtest.h>

#include <unistd.h>

#include "sdk/host_access/host_access.hpp"
#include "sdk/tests/support/temp_dir.hpp"

namespace sdk::host_access {
namespace {

using sdk::testing::TempDir;

ExecResource exec(std::vector<std::string> argv, std::uint32_t timeout, std::optional<std::string> cwd = "/") {
  return ExecResource{std::move(argv), std::move(cwd), timeout, true};
}

TEST(HostAccessPublication, ExecChecks) {
  struct Case {
    const char* name;
    Resource resource;
    bool ok;
  };
  const Case cases[] = {
      {"no_argv", exec({}, 30), false},
      {"empty_program", exec({"", "x"}, 30), false},
      {"timeout_301", exec({"ls"}, 301), false},
      {"timeout_300", exec({"ls"}, 300), true},
      {"timeout_0", exec({"ls"}, 0), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_exec_publication(c.resource);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error(), HostError::transport("invalid exec publication"));
    }
  }
  EXPECT_EQ(HostError::transport("invalid exec publication").display(),
            "host call transport failed: invalid exec publication");
}

TEST(HostAccessPublication, ConnectPassesUnchanged) {
  Resource connect = ConnectResource{8080};
  EXPECT_EQ(validate_exec_publication(connect), connect);
}

TEST(HostAccessPublication, WorkingDirectoryIsCanonical) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  sdk::testing::write_file(dir / "file", "x");
  const std::string real = std::filesystem::canonical(dir / "real").string();

  auto through_link = validate_exec_publication(exec({"ls", "-l"}, 10, (dir / "link" / "." / ".." / "real").string()));
  ASSERT_TRUE(through_link.has_value());
  EXPECT_EQ(std::get<ExecResource>(*through_link), (ExecResource{{"ls", "-l"}, real, 10, true}));

  auto file = validate_exec_publication(exec({"ls"}, 10, (dir / "file").string()));
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), HostError::transport("invalid working directory"));

  auto missing = validate_exec_publication(exec({"ls"}, 10, (dir / "missing").string()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), HostError::transport("No such file or directory (os error 2)"));

  // Without cwd the current directory is used, in canonical form.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir / "link");
  auto current = validate_exec_publication(exec({"ls"}, 10, std::nullopt));
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(std::get<ExecResource>(*current).cwd, real);
}

TEST(HostAccessPublication, NonUnicodeWorkingDirectory) {
  TempDir dir;
  auto odd = dir / std::string("bad\xff");
  std::filesystem::create_directory(odd);
  auto r = validate_exec_publication(exec({"ls"}, 10, odd.string()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), HostError::transport("non-Unicode working directory"));
}

struct Event {
  int n = 0;
};

TEST(HostAccessPublication, EventSink) {
  EventSink<Event> none;
  EXPECT_TRUE(publish_event(none, Event{1}).has_value());

  auto [sender, receiver] = base::async::mpsc::unbounded_channel<Event>();
  EventSink<Event> sink = std::move(sender);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(publish_event(sink, Event{i}).has_value());
  for (int i = 0; i < 100; ++i) {
    auto e = receiver.try_recv();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->n, i);
  }
  { auto gone = std::move(receiver); }
  auto closed = publish_event(sink, Event{7});
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error(), HostError::transport("host publisher event sink closed"));
}

}  // namespace
}  // namespace sdk::host_access
