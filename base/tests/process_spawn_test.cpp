#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <pthread.h>
#include <unistd.h>

#include "base/async/task_set.hpp"
#include "base/process/process.hpp"
#include "tests/support/coro.hpp"

namespace base::process {
namespace {

namespace asio = boost::asio;
using namespace base::async::testing;

asio::awaitable<std::string> read_all(Pipe pipe) {
  std::string out;
  auto op = asio::async_read(pipe, asio::dynamic_buffer(out), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  EXPECT_EQ(ec, asio::error::eof);
  (void)n;
  co_return out;
}

struct Ran {
  std::string out;
  std::string status;
};

// Spawns `command` with stdout piped and returns what it printed and how it ended.
asio::awaitable<Ran> run_capture(Command command) {
  auto ex = co_await asio::this_coro::executor;
  command.set_stdout(Stdio::Pipe);
  auto child = spawn(ex, command);
  EXPECT_TRUE(child) << (child ? "" : child.error().report());
  if (!child) co_return Ran{};
  auto reading = read_all(std::move(*child->take_stdout()));
  auto out = co_await std::move(reading);
  auto status = co_await child->wait();
  EXPECT_TRUE(status);
  co_return Ran{out, status ? status->to_string() : ""};
}

Command sh(std::string script) {
  Command c("/bin/sh");
  c.arg("-c").arg(std::move(script));
  return c;
}

TEST(ProcessSpawn, ClearedEnvironmentHoldsOnlyTheGivenVariables) {
  ::setenv("VRELL_PROCESS_TEST_LEAK", "parent", 1);
  Command cleared("/usr/bin/env");
  cleared.set_env("FOO", "bar").set_env("EMPTY", "").set_env("FOO", "baz");
  auto ran = run(run_capture(cleared));
  EXPECT_EQ(ran.out, "EMPTY=\nFOO=baz\n");
  EXPECT_EQ(ran.status, "exit status: 0");

  Command inherited("/usr/bin/env");
  inherited.inherit_env = true;
  inherited.set_env("VRELL_PROCESS_TEST_LEAK", "child");
  auto all = run(run_capture(inherited));
  EXPECT_NE(all.out.find("\nVRELL_PROCESS_TEST_LEAK=child\n"), std::string::npos);
  EXPECT_EQ(all.out.find("VRELL_PROCESS_TEST_LEAK=parent"), std::string::npos);
  EXPECT_NE(all.out.find("PATH="), std::string::npos);
}

TEST(ProcessSpawn, ProgramIsLookedUpInTheChildsPath) {
  Command c("env");
  c.set_env("PATH", "/nonexistent:/usr/bin");
  auto ran = run(run_capture(c));
  EXPECT_EQ(ran.out, "PATH=/nonexistent:/usr/bin\n");
}

TEST(ProcessSpawn, ExitStatusAndSignalOfRealChildren) {
  struct Case {
    const char* script;
    const char* status;
  };
  const Case cases[] = {
      {"exit 3", "exit status: 3"},
      {"true", "exit status: 0"},
      {"kill -TERM $$", "signal: 15 (SIGTERM)"},
      {"kill -KILL $$", "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(run_capture(sh(c.script))).status, c.status) << c.script;
}

// A descriptor the parent opened without close-on-exec (as Asio opens its sockets) never reaches
// the child, so a child cannot keep the parent's connections open after the parent is gone.
TEST(ProcessSpawn, OnlyStandardDescriptorsReachTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 3);
  auto ran = run(run_capture(sh("test -e /proc/self/fd/" + std::to_string(leaky) + " && echo open || echo closed")));
  ::close(leaky);
  EXPECT_EQ(ran.out, "closed\n");
}

TEST(ProcessSpawn, WorkingDirectoryAndNullStdio) {
  auto dir = ::testing::TempDir();
  Command c("/bin/pwd");
  c.cwd = dir;
  c.set_stdin(Stdio::Null).set_stderr(Stdio::Null);
  auto ran = run(run_capture(c));
  char real[PATH_MAX];
  ASSERT_NE(::realpath(dir.c_str(), real), nullptr);
  EXPECT_EQ(ran.out, std::string(real) + "\n");

  // stdin from /dev/null reads as empty.
  auto counted = run(run_capture([] {
    Command wc("/usr/bin/wc");
    wc.arg("-c").set_stdin(Stdio::Null);
    return wc;
  }()));
  EXPECT_EQ(counted.out, "0\n");
}

TEST(ProcessSpawn, ErrorsCarryTheOsError) {
  asio::io_context io;
  auto missing = spawn(io.get_executor(), Command("/nonexistent/program"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), std::errc::no_such_file_or_directory);
  auto unnamed = spawn(io.get_executor(), Command("no-such-program-anywhere"));
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().code(), std::errc::no_such_file_or_directory);
  Command bad_dir("/bin/true");
  bad_dir.cwd = "/nonexistent/dir";
  auto in_missing_dir = spawn(io.get_executor(), bad_dir);
  ASSERT_FALSE(in_missing_dir);
  EXPECT_EQ(in_missing_dir.error().code(), std::errc::no_such_file_or_directory);
}

asio::awaitable<void> write_all(Pipe pipe, std::string data) {
  auto op = asio::async_write(pipe, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  EXPECT_FALSE(ec);
  EXPECT_EQ(n, data.size());
  // `pipe` closes here: the child sees end of input.
}

asio::awaitable<void> pipes_both_ways() {
  auto ex = co_await asio::this_coro::executor;
  Command cat("/bin/cat");
  cat.set_stdin(Stdio::Pipe).set_stdout(Stdio::Pipe);
  auto child = spawn(ex, cat);
  CO_ASSERT(child.has_value());
  // More than a pipe buffer each way, so writing and reading must overlap.
  std::string data;
  for (int i = 0; data.size() < (1 << 20); ++i) data += std::to_string(i) + "\n";
  base::async::TaskSet tasks(ex);
  tasks.spawn(write_all(std::move(*child->take_stdin()), data));
  auto reading = read_all(std::move(*child->take_stdout()));
  auto echoed = co_await std::move(reading);
  EXPECT_EQ(echoed.size(), data.size());
  EXPECT_TRUE(echoed == data);
  auto status = co_await child->wait();
  CO_ASSERT(status.has_value());
  EXPECT_TRUE(status->success());
  co_await tasks.wait_all();
}

TEST(ProcessSpawn, PipesBothWays) { run(pipes_both_ways()); }

asio::awaitable<void> wait_one(Child child, int expected) {
  auto status = co_await child.wait();
  CO_ASSERT(status.has_value());
  EXPECT_EQ(status->code(), expected);
  // Asking again answers the same status without waiting again.
  auto again = co_await child.wait();
  CO_ASSERT(again.has_value());
  EXPECT_EQ(*again, *status);
}

asio::awaitable<void> many_children_at_once() {
  auto ex = co_await asio::this_coro::executor;
  base::async::TaskSet tasks(ex);
  for (int i = 0; i < 24; ++i) {
    auto child = spawn(ex, sh(fmt::format("sleep 0.0{}; exit {}", i % 5, i)));
    CO_ASSERT(child.has_value());
    tasks.spawn(wait_one(std::move(*child), i));
  }
  co_await tasks.wait_all();
  EXPECT_EQ(tasks.failures(), 0u);
}

TEST(ProcessSpawn, SeveralChildrenWaitedAtOnceFromManyThreads) { run(many_children_at_once()); }

asio::awaitable<void> own_group_and_group_kill() {
  auto ex = co_await asio::this_coro::executor;
  auto child = spawn(ex, sh("sleep 60 & wait"));
  CO_ASSERT(child.has_value());
  EXPECT_EQ(::getpgid(child->id()), child->id());
  EXPECT_NE(::getpgid(child->id()), ::getpgrp());
  auto before = child->try_wait();
  CO_ASSERT(before.has_value());
  EXPECT_EQ(*before, std::nullopt);
  EXPECT_TRUE(child->kill_group(SIGKILL));
  auto status = co_await child->wait();
  CO_ASSERT(status.has_value());
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  // Once reaped, the pid is no longer ours to signal.
  EXPECT_FALSE(child->kill(SIGKILL));
}

TEST(ProcessSpawn, ChildLeadsItsOwnProcessGroup) { run(own_group_and_group_kill()); }

// A child in a session of its own: its session and group are its pid, and it has no controlling
// terminal (tty_nr 0 in /proc), so an interactive shell cannot be stopped by terminal access.
TEST(ProcessSpawn, NewSessionLeavesTheTerminal) {
  Command command("/bin/sh");
  command.arg("-c").arg("cut -d' ' -f5,6,7 /proc/$$/stat");
  command.new_session = true;
  auto ran = run(run_capture(command));
  ASSERT_EQ(ran.status, "exit status: 0");
  std::istringstream fields(ran.out);
  long pgid = 0, sid = 0, tty = -1;
  fields >> pgid >> sid >> tty;
  EXPECT_EQ(sid, pgid);
  EXPECT_NE(sid, static_cast<long>(::getsid(0)));
  EXPECT_EQ(tty, 0);
}

bool gone_or_zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

asio::awaitable<void> guard_kills_the_whole_group() {
  auto ex = co_await asio::this_coro::executor;
  Command c = sh("sleep 60 & echo $!; wait");
  c.set_stdout(Stdio::Pipe);
  auto child = spawn(ex, c);
  CO_ASSERT(child.has_value());
  auto out = *child->take_stdout();
  std::string line;
  auto op = asio::async_read_until(out, asio::dynamic_buffer(line), '\n', asio::as_tuple(asio::use_awaitable));
  auto [ec, n] = co_await std::move(op);
  CO_ASSERT(!ec);
  pid_t grandchild = std::stoi(line.substr(0, n));
  {
    ProcessGroupGuard guard(child->id());
    ProcessGroupGuard disarmed(child->id());
    disarmed.disarm();
  }
  auto status = co_await child->wait();
  CO_ASSERT(status.has_value());
  EXPECT_EQ(status->signal(), SIGKILL);
  for (int i = 0; i < 3000 && !gone_or_zombie(grandchild); ++i) co_await base::async::sleep(5ms);
  EXPECT_TRUE(gone_or_zombie(grandchild));
}

TEST(ProcessSpawn, GuardKillsTheGroupOnDestruction) { run(guard_kills_the_whole_group()); }

TEST(ProcessSpawn, ChildStartsWithDefaultSignalsAndAnEmptyMask) {
  ignore_sigpipe();
  // Blocked here, so the child would inherit the block without an explicit mask.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  asio::io_context io;
  auto self_term = spawn(io.get_executor(), sh("kill -TERM $$; exit 0"));
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &old, nullptr), 0);
  ASSERT_TRUE(self_term);

  // The parent ignores SIGPIPE; `yes` writing into a closed pipe must still die of it.
  Command yes("/usr/bin/yes");
  yes.set_stdout(Stdio::Pipe).set_stderr(Stdio::Null);
  auto writer = spawn(io.get_executor(), yes);
  ASSERT_TRUE(writer);
  writer->take_stdout().reset();

  std::string term_status, pipe_status;
  asio::co_spawn(io, [](Child* a, Child* b, std::string* sa, std::string* sb) -> asio::awaitable<void> {
    auto ra = co_await a->wait();
    auto rb = co_await b->wait();
    *sa = ra ? ra->to_string() : ra.error().report();
    *sb = rb ? rb->to_string() : rb.error().report();
  }(&*self_term, &*writer, &term_status, &pipe_status), asio::detached);
  io.run();
  EXPECT_EQ(term_status, "signal: 15 (SIGTERM)");
  EXPECT_EQ(pipe_status, "signal: 13 (SIGPIPE)");
}

}  // namespace
}  // namespace base::process
