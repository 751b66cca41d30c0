/*
 * Runs the base::fs functions against real files: atomic replacement, private opening, private
 * directories and bounded reads. Each test works in a new temporary directory that the fixture
 * makes before the body and removes after it, so tests share no files. The helpers check results
 * from outside the functions under test, through raw lstat modes, directory listings and the chain
 * of error causes; contents are the exception, as they come back through read_file. Tests that
 * compare exact modes first set the process-wide creation mask, so the result does not depend on
 * the caller's environment.
 */
#include "base/fs/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

class Fs : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable string, and
    // it holds the real path afterwards. dir_ is set only once that succeeded; after a failed
    // SetUp it is still empty and TearDown finds nothing to remove.
    std::string tmpl = (stdfs::temp_directory_path() / "vrell-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the fixture; the result
    // is ignored on purpose.
    stdfs::remove_all(dir_, ec);
  }

  // Uses lstat, so a symbolic link reports itself and not its target. The result includes the file
  // type bits, which is why callers compare with S_IFREG | 0600 and not with 0600 alone. If lstat
  // fails, the zeroed struct yields 0, which matches none of the expected modes.
  static mode_t mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }
  static std::string slurp(const stdfs::path& p) {
    // The limit is 16 MiB, well above the largest file written here (300000 bytes). A failed read
    // is recorded as a test failure and then yields an empty string, so a caller comparing with ""
    // still fails.
    auto r = base::fs::read_file(p, 1 << 24);
    EXPECT_TRUE(r) << (r ? "" : r.error().report());
    return r ? *r : std::string();
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Walks from the outermost error down its causes and returns the first code that is set, or 0 if
  // none is. Wrapping an OS error in further context therefore does not change the answer.
  static int os_code(const base::Error& e) {
    for (const base::Error* c = &e; c; c = c->cause())
      if (c->code()) return c->code().value();
    return 0;
  }

  stdfs::path dir_;
};

// Restores the file-creation mask at scope end.
struct Umask {
  // umask can only be read by setting it, so the call that installs the new mask also yields the
  // old one. The destructor puts it back even when an ASSERT leaves the test early.
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST_F(Fs, AtomicWriteCreatesAndReplacesPrivately) {
  Umask mask(0);  // a permissive mask must not widen the file
  auto target = dir_ / "state.json";
  ASSERT_TRUE(base::fs::write_atomic(target, "first"));
  EXPECT_EQ(slurp(target), "first");
  EXPECT_EQ(mode_of(target), S_IFREG | 0600);
  // Shrinking to nothing and then growing to 300000 bytes shows that no bytes of the previous
  // content survive a replacement.
  ASSERT_TRUE(base::fs::write_atomic(target, ""));
  EXPECT_EQ(slurp(target), "");
  ASSERT_TRUE(base::fs::write_atomic(target, std::string(300000, 'x')));
  EXPECT_EQ(slurp(target), std::string(300000, 'x'));
  // Nothing but the target is left behind.
  EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
}

TEST_F(Fs, AtomicWriteModes) {
  Umask mask(077);  // the final mode is exact, not filtered by the mask
  auto target = dir_ / "f";
  ASSERT_TRUE(base::fs::write_atomic(target, "a", {.mode = 0644}));
  EXPECT_EQ(mode_of(target), S_IFREG | 0644);
  // 0640 differs both from the 0644 written before and from the 0600 requested next, so finding it
  // afterwards proves that the mode was taken from the existing file.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(base::fs::write_atomic(target, "b", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(target), S_IFREG | 0640);
  // With no options the mode returns to 0600: by default an existing file's mode is not carried
  // over.
  ASSERT_TRUE(base::fs::write_atomic(target, "c"));
  EXPECT_EQ(mode_of(target), S_IFREG | 0600);
  auto fresh = dir_ / "fresh";
  // There is no file to take a mode from here, so the requested one applies.
  ASSERT_TRUE(base::fs::write_atomic(fresh, "d", {.mode = 0600, .keep_existing_mode = true}));
  EXPECT_EQ(mode_of(fresh), S_IFREG | 0600);
}

TEST_F(Fs, AtomicWriteReplacesSymlinkWithoutFollowing) {
  auto victim = dir_ / "victim";
  ASSERT_TRUE(base::fs::write_atomic(victim, "untouched"));
  auto link = dir_ / "link";
  stdfs::create_symlink(victim, link);
  ASSERT_TRUE(base::fs::write_atomic(link, "new"));
  // mode_of does not follow links, so a regular file here means the link itself was replaced.
  EXPECT_TRUE(S_ISREG(mode_of(link)));
  EXPECT_EQ(slurp(link), "new");
  EXPECT_EQ(slurp(victim), "untouched");
}

TEST_F(Fs, AtomicWriteFailuresCarryTheOsError) {
  auto r = base::fs::write_atomic(dir_ / "missing" / "f", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::fs::is_not_found(r.error())) << r.error().report();
  EXPECT_NE(r.error().report().find("Caused by:"), std::string::npos);
  // Target is a directory: the rename fails and the temporary sibling is removed.
  stdfs::create_directory(dir_ / "d");
  auto d = base::fs::write_atomic(dir_ / "d", "x");
  ASSERT_FALSE(d);
  EXPECT_EQ(os_code(d.error()), EISDIR) << d.error().report();
  EXPECT_FALSE(base::fs::is_not_found(d.error()));
  EXPECT_EQ(entries(), std::vector<std::string>{"d"});
}

TEST_F(Fs, PrivateAppendCreatesAppendsAndReopens) {
  Umask mask(0);
  auto p = dir_ / "lifecycle.log";
  {
    auto f = base::fs::open_private_append(p);
    ASSERT_TRUE(f) << f.error().report();
    EXPECT_EQ(mode_of(p), S_IFREG | 0600);
    ASSERT_TRUE(f->write_all("one\n"));
    // "one\n" is four bytes; seeing the same size after the reopen below shows that opening for
    // append did not truncate.
    EXPECT_EQ(*f->size(), 4u);
    EXPECT_EQ(::fcntl(f->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  {
    auto f = base::fs::open_private_append(p);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f->size(), 4u);
    ASSERT_TRUE(f->write_all("two\n"));
  }
  EXPECT_EQ(slurp(p), "one\ntwo\n");
  // Unlike the append open, create_private empties an existing file: the eight bytes are gone and
  // only "fresh" remains.
  auto c = base::fs::create_private(p);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->write_all("fresh"));
  c->close();
  EXPECT_EQ(slurp(p), "fresh");
}

// Each name breaks one rule: a link, a dangling link, access for group and others, an execute bit,
// a second hard link, and a file that is not regular. The 0700 case shows that owner-only access
// is not enough.
TEST_F(Fs, PrivateOpenRefusesUnsafeFiles) {
  auto real = dir_ / "real";
  ASSERT_TRUE(base::fs::write_atomic(real, "secret"));
  stdfs::create_symlink(real, dir_ / "symlink");
  stdfs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  ASSERT_TRUE(base::fs::write_atomic(dir_ / "open", "x", {.mode = 0644}));
  ASSERT_TRUE(base::fs::write_atomic(dir_ / "exec", "x", {.mode = 0700}));
  ASSERT_TRUE(base::fs::write_atomic(dir_ / "linked", "x"));
  ASSERT_EQ(::link((dir_ / "linked").c_str(), (dir_ / "second-name").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);  // must not hang the open

  for (const char* name : {"symlink", "dangling", "open", "exec", "linked", "fifo"}) {
    auto a = base::fs::open_private_append(dir_ / name);
    EXPECT_FALSE(a) << name;
    auto c = base::fs::create_private(dir_ / name);
    EXPECT_FALSE(c) << name;
  }
  // Refusal leaves the files alone: a refused create does not truncate, the dangling link
  // does not create its target.
  EXPECT_EQ(slurp(real), "secret");
  EXPECT_EQ(slurp(dir_ / "open"), "x");
  EXPECT_FALSE(stdfs::exists(dir_ / "nowhere"));
  // ELOOP shows that the refusal came from the link itself, not from the mode or content of its
  // target.
  auto sym = base::fs::open_private_append(dir_ / "symlink");
  EXPECT_EQ(os_code(sym.error()), ELOOP) << sym.error().report();
}

TEST_F(Fs, PrivateOpenRefusesForeignOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  auto p = dir_ / "foreign";
  // The default mode is already private, so after the chown only the owner can be the reason for
  // refusal. The directory below is made with 0700 for the same purpose.
  ASSERT_TRUE(base::fs::write_atomic(p, "x"));
  ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  auto f = base::fs::open_private_append(p);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().message().find("another user"), std::string::npos) << f.error().report();
  auto d = dir_ / "foreign-dir";
  ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(base::fs::ensure_private_dir(d));
}

TEST_F(Fs, EnsurePrivateDir) {
  Umask mask(0);
  auto nested = dir_ / "a" / "b" / "c";
  ASSERT_TRUE(base::fs::ensure_private_dir(nested));
  // Every level that had to be created is checked, not just the last one.
  for (auto p : {dir_ / "a", dir_ / "a" / "b", nested}) EXPECT_EQ(mode_of(p), S_IFDIR | 0700) << p;
  // Again: succeeds, and narrows an existing open directory.
  ASSERT_EQ(::chmod(nested.c_str(), 0755), 0);
  ASSERT_TRUE(base::fs::ensure_private_dir(nested));
  EXPECT_EQ(mode_of(nested), S_IFDIR | 0700);
  // Trailing separator is the same directory.
  EXPECT_TRUE(base::fs::ensure_private_dir(nested.string() + "/"));

  // A symbolic link to a directory and a plain file are refused; the link's target stays as it was.
  auto elsewhere = dir_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  stdfs::create_directory_symlink(elsewhere, dir_ / "dirlink");
  EXPECT_FALSE(base::fs::ensure_private_dir(dir_ / "dirlink"));
  // Following the link would have narrowed this directory to 0700, as happened to the nested one
  // above.
  EXPECT_EQ(mode_of(elsewhere), S_IFDIR | 0755);
  ASSERT_TRUE(base::fs::write_atomic(dir_ / "file", "x"));
  EXPECT_FALSE(base::fs::ensure_private_dir(dir_ / "file"));
  EXPECT_FALSE(base::fs::ensure_private_dir(dir_ / "file" / "below"));
}

TEST_F(Fs, ReadFileLimitAndErrors) {
  auto p = dir_ / "data";
  std::string content(200000, 'q');
  // An embedded zero byte catches any handling of the content as a C string.
  content[12345] = '\0';
  ASSERT_TRUE(base::fs::write_atomic(p, content));
  // The limit is inclusive: 200000 bytes pass with a limit of 200000 and fail with 199999. An
  // empty file passes even with a limit of 0.
  auto exact = base::fs::read_file(p, content.size());
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, content);
  auto over = base::fs::read_file(p, content.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(os_code(over.error()), EFBIG);
  EXPECT_FALSE(base::fs::is_not_found(over.error()));
  auto empty = dir_ / "empty";
  ASSERT_TRUE(base::fs::write_atomic(empty, ""));
  EXPECT_EQ(base::fs::read_file(empty, 0).value(), "");

  auto missing = base::fs::read_file(dir_ / "missing", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::fs::is_not_found(missing.error()));
  // The OS error is the direct cause beneath the outer error, and its text carries the errno
  // value.
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");
  auto isdir = base::fs::read_file(dir_, 10);
  ASSERT_FALSE(isdir);
  EXPECT_FALSE(base::fs::is_not_found(isdir.error()));
}

}  // namespace
