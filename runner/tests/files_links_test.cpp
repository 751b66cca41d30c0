// Attempts to reach outside the working directory through symbolic links, hard links and special
// files, each refused with its code and leaving the outside untouched; and the codes an
// unprivileged runner gets for what it may not touch.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runner/files/sandbox.hpp"
#include "runner/tests/files_support.hpp"

namespace runner::files::testing {
namespace {

using FilesLinks = FilesFixture;

enum class Op { Read, Write, Delete, List };

const char* op_name(Op op) {
  switch (op) {
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Delete: return "delete";
    case Op::List: return "list";
  }
  return "?";
}

TEST_F(FilesLinks, AttacksAreRefused) {
  struct Case {
    const char* what;
    std::function<void()> plant;
    Op op;
    std::string path;
    const char* expected;
  };
  const auto outside_secret = outside_ / "secret";
  const std::vector<Case> cases = {
      {"link to a file inside", [&] { put_file(work_ / "real", "r"); fs::create_symlink("real", work_ / "l"); },
       Op::Read, "l", "invalid_path"},
      {"link to a file outside", [&] { fs::create_symlink(outside_secret, work_ / "l"); }, Op::Read, "l",
       "invalid_path"},
      {"write through a link to a file outside", [&] { fs::create_symlink(outside_secret, work_ / "l"); },
       Op::Write, "l", "invalid_path"},
      {"write through a dangling link", [&] { fs::create_symlink(outside_ / "planted", work_ / "l"); },
       Op::Write, "l", "invalid_path"},
      {"delete a link", [&] { fs::create_symlink(outside_secret, work_ / "l"); }, Op::Delete, "l",
       "invalid_path"},
      {"read below a linked directory", [&] { fs::create_directory_symlink(outside_, work_ / "ld"); }, Op::Read,
       "ld/secret", "invalid_path"},
      {"write below a linked directory", [&] { fs::create_directory_symlink(outside_, work_ / "ld"); }, Op::Write,
       "ld/planted", "invalid_path"},
      {"write deep below a linked directory", [&] { fs::create_directory_symlink(outside_, work_ / "ld"); },
       Op::Write, "ld/new/planted", "invalid_path"},
      {"delete below a linked directory", [&] { fs::create_directory_symlink(outside_, work_ / "ld"); },
       Op::Delete, "ld/secret", "invalid_path"},
      {"list a linked directory", [&] { fs::create_directory_symlink(outside_, work_ / "ld"); }, Op::List, "ld",
       "invalid_path"},
      {"linked level in the middle",
       [&] {
         fs::create_directories(work_ / "a");
         fs::create_directory_symlink(outside_, work_ / "a/b");
       },
       Op::Read, "a/b/secret", "invalid_path"},
      {"hard link to a file outside", [&] { fs::create_hard_link(outside_secret, work_ / "h"); }, Op::Read, "h",
       "invalid_path"},
      {"overwrite a hard link to a file outside", [&] { fs::create_hard_link(outside_secret, work_ / "h"); },
       Op::Write, "h", "invalid_path"},
      {"delete a hard link", [&] { fs::create_hard_link(outside_secret, work_ / "h"); }, Op::Delete, "h",
       "invalid_path"},
      {"two names inside",
       [&] {
         put_file(work_ / "one", "x");
         fs::create_hard_link(work_ / "one", work_ / "two");
       },
       Op::Read, "one", "invalid_path"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0); }, Op::Read, "fifo",
       "invalid_path"},
      {"write over a FIFO", [&] { ASSERT_EQ(::mkfifo((work_ / "fifo").c_str(), 0600), 0); }, Op::Write, "fifo",
       "invalid_path"},
      {"absolute path through a linked directory", [&] { fs::create_directory_symlink(outside_, work_ / "ld"); },
       Op::Read, (work_ / "ld/secret").string(), "invalid_path"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_);
    fs::create_directories(work_);
    c.plant();
    protocol::AssignmentFileResult r;
    switch (c.op) {
      case Op::Read: r = files::read(store(), read_cmd(c.path)); break;
      case Op::Write: r = files::write(store(), write_cmd(c.path, b64("pwned"))); break;
      case Op::Delete: r = files::remove(store(), delete_cmd(c.path)); break;
      case Op::List: r = files::list(store(), list_cmd(c.path)); break;
    }
    EXPECT_EQ(code(r), c.expected) << op_name(c.op) << " " << c.path;
    EXPECT_FALSE(r.content_base64) << "nothing may be read";
    EXPECT_EQ(slurp(outside_secret), "top secret");
    EXPECT_TRUE(fs::exists(outside_secret));
    EXPECT_FALSE(fs::exists(outside_ / "planted"));
    EXPECT_FALSE(fs::exists(outside_ / "new"));
  }
}

TEST_F(FilesLinks, WorkingDirectoryReachedThroughALinkIsRefused) {
  put_file(work_ / "f", "x");
  fs::create_directory_symlink(work_, base_ / "work-link");
  auto r = record();
  r.workdir = (base_ / "work-link").string();
  put_record(r);
  EXPECT_EQ(code(files::read(store(), read_cmd("f"))), "invalid_path");
  EXPECT_EQ(code(files::write(store(), write_cmd("g", b64("x")))), "invalid_path");
  EXPECT_EQ(code(files::list(store(), list_cmd(""))), "invalid_path");
  EXPECT_EQ(code(files::remove(store(), delete_cmd("f"))), "invalid_path");
  EXPECT_FALSE(fs::exists(work_ / "g"));
  EXPECT_TRUE(fs::exists(work_ / "f"));
}

TEST_F(FilesLinks, ALevelSwappedForALinkAfterTheCheckCannotRedirect) {
  // A directory handle taken before a level is swapped for a link keeps pointing at the real
  // directory: nothing the walk has already opened can be redirected.
  fs::create_directories(work_ / "a");
  auto holder = sandbox::parent(work_, "a/file", false);
  ASSERT_TRUE(holder.has_value());
  fs::rename(work_ / "a", work_ / "a-moved");
  fs::create_directory_symlink(outside_, work_ / "a");
  const std::string name = "file";
  const int fd = ::openat(holder->first.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(fs::exists(work_ / "a-moved/file"));
  EXPECT_FALSE(fs::exists(outside_ / "file"));
  // And a new walk refuses the planted link.
  EXPECT_EQ(code(files::write(store(), write_cmd("a/file", b64("x")))), "invalid_path");
}

TEST_F(FilesLinks, AFifoDoesNotBlockAReader) {
  ASSERT_EQ(::mkfifo((work_ / "pipe").c_str(), 0600), 0);
  // Runs in a thread so a hang fails the test instead of stalling the run.
  std::promise<std::string> outcome;
  auto future = outcome.get_future();
  std::thread reader([&] { outcome.set_value(code(files::read(store(), read_cmd("pipe")))); });
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Release the blocked open before failing.
    const int fd = ::open((work_ / "pipe").c_str(), O_WRONLY);
    if (fd >= 0) ::close(fd);
    reader.join();
    FAIL() << "reading a FIFO blocked";
  }
  reader.join();
  EXPECT_EQ(future.get(), "invalid_path");
}

// Runs `body` as the unprivileged user "nobody" in a child process; the child writes one line per
// check into the pipe and the parent returns them.
std::string as_nobody(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      out = "could not drop privileges";
    } else {
      out = body();
    }
    const auto written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(FilesLinks, WhatTheRunnerUserMayNotTouchIsAnIoError) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // Everything the child needs to reach is open to others; the targets below are not.
  for (const auto& p : {base_, state_, work_}) fs::permissions(p, static_cast<fs::perms>(0755));
  fs::permissions(state_ / "agents.json", static_cast<fs::perms>(0644));
  put_file(work_ / "readable", "r");
  fs::permissions(work_ / "readable", static_cast<fs::perms>(0644));
  put_file(work_ / "closed", "c");
  fs::permissions(work_ / "closed", static_cast<fs::perms>(0000));
  fs::create_directories(work_ / "locked/inner");
  put_file(work_ / "locked/inner/f", "x");
  fs::permissions(work_ / "locked", static_cast<fs::perms>(0700));
  fs::create_directories(work_ / "readonly");
  fs::permissions(work_ / "readonly", static_cast<fs::perms>(0555));

  const std::string got = as_nobody([&] {
    std::string out;
    auto line = [&](const protocol::AssignmentFileResult& r) { out += code(r) + "\n"; };
    line(files::read(store(), read_cmd("readable")));
    line(files::read(store(), read_cmd("closed")));
    line(files::read(store(), read_cmd("locked/inner/f")));
    line(files::list(store(), list_cmd("locked")));
    line(files::write(store(), write_cmd("readonly/f", b64("x"))));
    line(files::write(store(), write_cmd("locked/new/f", b64("x"))));
    line(files::remove(store(), delete_cmd("readable")));  // the working directory is root's
    return out;
  });
  EXPECT_EQ(got, "ok\nio_error\nio_error\nio_error\nio_error\nio_error\nio_error\n");
  EXPECT_TRUE(fs::exists(work_ / "readable"));
  EXPECT_FALSE(fs::exists(work_ / "readonly/f"));
}

}  // namespace
}  // namespace runner::files::testing
