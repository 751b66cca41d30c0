// Confined opens, the outbox copy and the content-type sniffer, on real files in a private
// directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/attachments/confined.hpp"

namespace bridge::attachments {
namespace {

namespace fs = std::filesystem;

// Runs the confined open, the outbox copy, the limited read and the type sniffer, mostly on real
// directories, links and FIFOs, since the kernel's answers are part of what is tested. The file
// tests each build their own Tree, a private directory that its destructor removes, so they share
// no state. Tables compare error texts, with an empty string for success. Where a refusal is
// expected, several tests also look at the directory afterwards to see that nothing was left or
// written elsewhere.
struct Tree {
  fs::path root;
  Tree() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/attach-confined-XXXXXX";
    // Made canonical because /tmp may itself be a link, and a link on the way to the workspace is
    // refused by the opens under test.
    root = fs::canonical(::mkdtemp(pattern));
  }
  ~Tree() { fs::remove_all(root); }
  // The stream is a temporary that closes at the end of its statement, so the bytes are in the
  // file before the path is returned.
  fs::path write(const std::string& relative, const std::string& bytes) {
    fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Lists dot files too, so a leftover temporary would show up. The iterator throws if the outbox
  // does not exist.
  std::set<std::string> outbox() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root / ".outbox")) names.insert(entry.path().filename().string());
    return names;
  }
};

// A file that cannot be opened reads as an empty string, so compare with non-empty content.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string error_of(const base::Result<base::fs::File>& opened) { return opened ? "" : opened.error().message(); }

TEST(AttachmentsConfined, OpenRefusesEveryWayOutOfTheConfinement) {
  Tree t;
  t.write("ws/a.txt", "hello");
  fs::create_directory(t.root / "ws/dir");
  // The target lies inside the workspace on purpose: a link is refused even when following it
  // would not leave the confinement.
  fs::create_directory_symlink(t.root / "ws/dir", t.root / "ws/linkdir");
  t.write("ws/dir/in.txt", "x");
  fs::create_symlink(t.root / "ws/a.txt", t.root / "ws/link.txt");
  // Opening a FIFO for reading normally waits for a writer. None exists here, so a blocking open
  // would hang the test.
  ASSERT_EQ(::mkfifo((t.root / "ws/fifo").c_str(), 0600), 0);
  const std::string ws = (t.root / "ws").string();

  // The error text shows which stage refused. Dots, a relative root and an absolute relative part
  // fail on the text alone, even "../ws/a.txt", which would lead back inside. Links and missing
  // names fail at the open. A directory asked for as a file opens and is then refused by kind,
  // whereas a file asked for as a directory already fails at the open.
  struct Case {
    std::string root, relative;
    Kind kind;
    std::string error;
  } cases[] = {
      {ws, "a.txt", Kind::File, ""},
      {ws, "dir", Kind::Directory, ""},
      {"/", "", Kind::Directory, ""},
      {ws, "../ws/a.txt", Kind::File, "Invalid confined path"},
      {ws, "./a.txt", Kind::File, "Invalid confined path"},
      {ws + "/..", "ws/a.txt", Kind::File, "Invalid confined path"},
      {"relative", "a.txt", Kind::File, "Invalid confined path"},
      {ws, "/a.txt", Kind::File, "Invalid confined path"},
      {"/", "", Kind::File, "Missing file path"},
      {ws, "linkdir/in.txt", Kind::File, "Confined file open failed"},
      {ws, "link.txt", Kind::File, "Confined file open failed"},
      {ws, "linkdir", Kind::Directory, "Confined file open failed"},
      {ws, "missing.txt", Kind::File, "Confined file open failed"},
      {ws, "a.txt/b", Kind::File, "Confined file open failed"},
      {ws, "dir", Kind::File, "Unexpected file kind"},
      // Opened without blocking, then refused by its kind.
      {ws, "fifo", Kind::File, "Unexpected file kind"},
      {ws, "a.txt", Kind::Directory, "Confined file open failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(open_confined_kind(c.root, c.relative, c.kind)), c.error) << c.root << " + " << c.relative;
  }
}

TEST(AttachmentsConfined, CopiesIntoAPrivateOutboxAndSuffixesTakenNames) {
  Tree t;
  const std::string ws = t.root.string();
  // No r.pdf exists in the tree: the content comes from the third argument and the path only
  // supplies the name.
  auto first = materialize(ws, "r.pdf", "one", false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->path, ".outbox/r.pdf");
  EXPECT_TRUE(first->copied);
  // The mask leaves just the permission bits, which must be exactly 0700 for the directory and
  // 0600 for the file.
  EXPECT_EQ(fs::status(t.root / ".outbox").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(t.root / ".outbox/r.pdf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The suffix goes before the last dot: archive.tar.gz becomes archive.tar-<digits>.gz. A leading
  // dot starts no extension, so .env becomes .env-<digits>.
  struct Case {
    std::string name, stem, extension;
  } cases[] = {{"r.pdf", "r-", ".pdf"}, {"archive.tar.gz", "archive.tar-", ".gz"}, {".env", ".env-", ""},
               {"README", "README-", ""}};
  for (const auto& c : cases) {
    // Takes the name first. The sub/ part is dropped, so both calls compete for the same outbox
    // name. For r.pdf the name is already held by the copy made above.
    ASSERT_TRUE(materialize(ws, "sub/" + c.name, "first", false));
    auto second = materialize(ws, c.name, "second", false);
    ASSERT_TRUE(second) << second.error().message();
    const std::string name = second->path.substr(std::string(".outbox/").size());
    // Must stop the test on failure, because the unsigned subtraction below would wrap for a name
    // shorter than stem and extension.
    ASSERT_TRUE(name.starts_with(c.stem) && name.ends_with(c.extension)) << name;
    // For "r-" plus 18 digits plus ".pdf" the name has 24 characters, and 24 - 2 - 4 gives 18.
    const std::string digits = name.substr(c.stem.size(), name.size() - c.stem.size() - c.extension.size());
    EXPECT_GE(digits.size(), 18u) << name;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(read(t.root / second->path), "second");
  }
  // The colliding copies must leave the first file's content alone.
  EXPECT_EQ(read(t.root / ".outbox/r.pdf"), "one");
}

TEST(AttachmentsConfined, OverwriteReplacesThroughATemporaryThatDoesNotStay) {
  Tree t;
  const std::string ws = t.root.string();
  ASSERT_TRUE(materialize(ws, "r.pdf", "old", false));
  auto again = materialize(ws, "r.pdf", "new", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->path, ".outbox/r.pdf");
  EXPECT_EQ(read(t.root / ".outbox/r.pdf"), "new");
  // Comparing the whole listing catches both a leftover temporary and a suffixed second copy.
  EXPECT_EQ(t.outbox(), (std::set<std::string>{"r.pdf"}));
  // The replacement is a new file, so its mode has to be checked again.
  EXPECT_EQ(fs::status(t.root / ".outbox/r.pdf").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(AttachmentsConfined, AFileAlreadyInTheOutboxIsSharedWithoutCopy) {
  Tree t;
  t.write(".outbox/a.txt", "x");
  auto shared = materialize(t.root.string(), ".outbox/a.txt", "x", false);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->path, ".outbox/a.txt");
  EXPECT_FALSE(shared->copied);
  EXPECT_EQ(t.outbox(), (std::set<std::string>{"a.txt"}));
}

TEST(AttachmentsConfined, AnOutboxThatIsALinkOrAFileIsRefusedAndNothingIsWritten) {
  Tree t;
  fs::create_directory(t.root / "elsewhere");
  fs::create_directory(t.root / "ws1");
  // The link leads to a real, writable directory, so a copy that followed it would succeed and
  // show up in elsewhere.
  fs::create_directory_symlink(t.root / "elsewhere", t.root / "ws1/.outbox");
  t.write("ws2/.outbox", "a file");
  for (const char* ws : {"ws1", "ws2"}) {
    auto refused = materialize((t.root / ws).string(), "r.pdf", "x", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Outbox is not a confined directory");
  }
  EXPECT_TRUE(fs::is_empty(t.root / "elsewhere"));
  // A workspace reached through a link is not opened either.
  fs::create_directory_symlink(t.root / "elsewhere", t.root / "wslink");
  // Here the workspace itself is the link, so the failure comes from opening it and not from the
  // outbox check.
  auto through = materialize((t.root / "wslink").string(), "r.pdf", "x", false);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(), "Confined file open failed");
  EXPECT_TRUE(fs::is_empty(t.root / "elsewhere"));
}

TEST(AttachmentsConfined, NamesWithoutAUsableLastComponentAreRefused) {
  Tree t;
  // The first ends in "..", which names no file; the second holds the byte 0xff, which cannot
  // occur in UTF-8.
  const std::string relatives[] = {"dir/..", "bad\xff.txt"};
  for (const auto& relative : relatives) {
    auto refused = materialize(t.root.string(), relative, "x", false);
    ASSERT_FALSE(refused) << relative;
    EXPECT_EQ(refused.error().message(), "Invalid filename");
  }
}

// The one pass over a file: its chunks in order through a buffer smaller than the file; a read
// failure, a stream longer than the limit and a refusing sink each end it with their own error.
TEST(AttachmentsConfined, ReadsThroughInChunksUpToTheLimit) {
  Tree t;
  const std::string bytes = "the whole file, read seven bytes at a time";
  t.write("f.txt", bytes);
  // The text has 42 bytes, so a 7-byte buffer fills exactly six times. The end of the file must
  // not produce a seventh, empty chunk.
  char small[7];
  std::string seen;
  std::size_t chunks = 0;
  auto file = open_attachable((t.root / "f.txt").string());
  ASSERT_TRUE(file);
  auto read = read_through(file->file, small, [&](std::string_view chunk) -> base::Result<void> {
    seen.append(chunk);
    ++chunks;
    return {};
  });
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes.size());
  EXPECT_EQ(seen, bytes);
  // Division rounded up: (42 + 6) / 7 is 6.
  EXPECT_EQ(chunks, (bytes.size() + 6) / 7);

  // One byte more than the limit through a pipe (a file that grew while it was read).
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  base::fs::File reader(ends[0]);
  // A pipe holds far less than 50 MiB, so the writer needs its own thread; on this one it would
  // block with nobody reading. The thread owns the write end and closes it, which gives the reader
  // its end of file.
  std::thread writer([fd = ends[1]] {
    const std::string block(1 << 16, 'x');
    std::uint64_t left = kMaxFileBytes + 1;
    while (left > 0) {
      const ssize_t put = ::write(fd, block.data(), std::min<std::uint64_t>(left, block.size()));
      if (put <= 0) break;
      left -= static_cast<std::uint64_t>(put);
    }
    ::close(fd);
  });
  std::vector<char> buffer(1 << 18);
  std::uint64_t handed = 0;
  auto over = read_through(reader, buffer, [&](std::string_view chunk) -> base::Result<void> {
    handed += chunk.size();
    return {};
  });
  // Closed before the join, so a writer still blocked on a full pipe could not keep the join
  // waiting for ever.
  reader.close();
  writer.join();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "File exceeds 50 MiB");
  // The chunk that would cross the limit must not reach the sink.
  EXPECT_LE(handed, kMaxFileBytes);

  // A directory can be opened for reading, but read on it fails, which gives a real read error
  // without a faulty disk.
  base::fs::File directory(::open(t.root.c_str(), O_RDONLY | O_DIRECTORY));
  auto failed = read_through(directory, buffer, [](std::string_view) -> base::Result<void> { return {}; });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Is a directory")) << failed.error().message();

  // The first handle already stands at the end of the file, so the refusing sink needs a fresh
  // one.
  auto again = open_attachable((t.root / "f.txt").string());
  ASSERT_TRUE(again);
  std::size_t calls = 0;
  auto refused = read_through(again->file, small, [&](std::string_view) -> base::Result<void> {
    ++calls;
    return base::fail("disk full");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disk full");
  // Five more chunks were available, so a single call proves that the first refusal ends the pass.
  EXPECT_EQ(calls, 1u);
}

TEST(AttachmentsConfined, OpensOnlyARegularFileWithinTheLimit) {
  Tree t;
  t.write("ok.bin", "x");
  {
    std::ofstream out(t.root / "big.bin", std::ios::binary);
    // Seeking to the limit and writing one byte makes a file of limit + 1 bytes without writing 50
    // MiB. The inner block closes it before it is opened below.
    out.seekp(static_cast<std::streamoff>(kMaxFileBytes));
    out.put('z');
  }
  fs::create_directory(t.root / "dir");
  ASSERT_EQ(::mkfifo((t.root / "fifo").c_str(), 0600), 0);
  // The system refusal comes before the kind check: /dev/null is a device and /proc a directory,
  // yet neither gives "Unexpected file kind".
  struct Case {
    std::string path, error;
  } cases[] = {
      {(t.root / "ok.bin").string(), ""},
      {(t.root / "big.bin").string(), "Expected file at most 50 MiB"},
      {(t.root / "dir").string(), "Unexpected file kind"},
      {(t.root / "fifo").string(), "Unexpected file kind"},
      {"relative/ok.bin", "Invalid confined path"},
      {"/", "Missing file path"},
      // Regular files to the kernel, but views of processes and devices.
      {"/proc/self/environ", std::string(kSystemFileRefusal)},
      {"/proc/version", std::string(kSystemFileRefusal)},
      {"/sys/kernel/uevent_seqnum", std::string(kSystemFileRefusal)},
      {"/dev/null", std::string(kSystemFileRefusal)},
      {"/proc", std::string(kSystemFileRefusal)},
  };
  for (const auto& c : cases) {
    auto opened = open_attachable(c.path);
    EXPECT_EQ(opened ? "" : opened.error().message(), c.error) << c.path;
    if (opened) {
      // Only ok.bin opens, and it holds one byte.
      EXPECT_EQ(opened->size, 1u);
    }
  }
}

TEST(AttachmentsConfined, SniffsTheTypeFromTheLeadingBytesOnly) {
  using namespace std::string_literals;
  // The s suffix keeps the literal's full length. Without it the RIFF rows would end at their
  // first zero byte and never reach WEBP. Rows one byte short of a signature, such as seven of
  // PNG's eight bytes, must fall back to the generic type.
  struct Case {
    std::string bytes;
    std::string_view mime;
  } cases[] = {
      {"\x89PNG\r\n\x1a\n"s, "image/png"},
      {"\x89PNG\r\n\x1a"s, "application/octet-stream"},
      {"\xff\xd8\xff"s, "image/jpeg"},
      {"\xff\xd8"s, "application/octet-stream"},
      {""s, "application/octet-stream"},
      {"GIF89a!"s, "image/gif"},
      {"GIF87a"s, "image/gif"},
      {"RIFF\0\0\0\0WEBP"s, "image/webp"},
      {"RIFF\0\0\0\0WEBX"s, "application/octet-stream"},
      {"PK\x03\x04"s, "application/zip"},
      {"PK\x05\x06"s, "application/zip"},
      {"%PDF-1.7"s, "application/pdf"},
      {"%PDF"s, "application/octet-stream"},
      {"hello"s, "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_mime(c.bytes), c.mime) << c.bytes;
}

}  // namespace
}  // namespace bridge::attachments
