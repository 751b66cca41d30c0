// Chunked transfers through the shared table: a multi-chunk round trip, the limits, idle expiry on
// a stepped clock, connection changes and the order in which a command's checks decide its code.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "runner/files/transfers.hpp"
#include "runner/tests/files_support.hpp"

namespace runner::files::testing {
namespace {

using namespace std::chrono_literals;
using runner::protocol::AssignmentFileTransfer;
using runner::protocol::AssignmentFileTransferResult;

constexpr std::uint64_t kGen = 7;
constexpr std::uint64_t kMiB = 1048576;

std::string tid(int n) {
  std::string id = "aaaaaaaa-0000-4000-8000-000000000000";
  const auto digits = std::to_string(n);
  id.replace(id.size() - digits.size(), digits.size(), digits);
  return id;
}

AssignmentFileTransfer cmd(std::string id, std::string action, std::string path = "", std::uint64_t total = 0,
                           std::uint64_t offset = 0, std::string content = "") {
  return {"c-" + action, kAssignment, kAgent, std::move(id), std::move(action), std::move(path), total, offset,
          std::move(content)};
}
AssignmentFileTransfer open_write(std::string id, std::string path, std::uint64_t total) {
  return cmd(std::move(id), "open_write", std::move(path), total);
}
AssignmentFileTransfer open_read(std::string id, std::string path, std::uint64_t total = 52428800) {
  return cmd(std::move(id), "open_read", std::move(path), total);
}
AssignmentFileTransfer chunk(std::string id, std::uint64_t offset, std::uint64_t total, std::string_view bytes) {
  return cmd(std::move(id), "write", "", total, offset, b64(bytes));
}
AssignmentFileTransfer read_chunk(std::string id, std::uint64_t offset, std::uint64_t total) {
  return cmd(std::move(id), "read", "", total, offset);
}
AssignmentFileTransfer commit(std::string id, std::uint64_t offset, std::uint64_t total) {
  return cmd(std::move(id), "commit", "", total, offset);
}

// "code offset/total"
std::string summary(const AssignmentFileTransferResult& r) {
  return (r.result.ok ? std::string("ok") : r.result.error.value_or("<none>")) + " " + std::to_string(r.offset) +
         "/" + std::to_string(r.total);
}

class FilesTransfers : public FilesFixture {
 protected:
  void SetUp() override {
    FilesFixture::SetUp();
    reset_table();
  }

  void reset_table() {
    table_.emplace(TransferSettings{.now = [this] { return now_; }});
    table_->activate(kGen);
  }

  AssignmentFileTransferResult ex(const AssignmentFileTransfer& c, std::uint64_t generation = kGen) {
    auto r = table_->exchange(store(), generation, c);
    EXPECT_EQ(r.transfer_id, c.transfer_id);
    EXPECT_EQ(r.result.command_id, c.command_id);
    return r;
  }

  TransferClock::time_point now_ = TransferClock::time_point() + 1h;
  std::optional<Transfers> table_;
};

std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return out;
}

TEST_F(FilesTransfers, ThreeMebibytesWrittenAndReadBackInChunks) {
  const std::string data = pattern(3 * kMiB);
  const std::string id = tid(1);
  EXPECT_EQ(summary(ex(open_write(id, "big/file.bin", 3 * kMiB))), "ok 0/3145728");
  for (std::uint64_t off = 0; off < 3 * kMiB; off += kMiB) {
    auto r = ex(chunk(id, off, 3 * kMiB, std::string_view(data).substr(off, kMiB)));
    EXPECT_EQ(summary(r), "ok " + std::to_string(off + kMiB) + "/3145728");
    EXPECT_FALSE(r.result.content_base64);
  }
  EXPECT_FALSE(fs::exists(work_ / "big/file.bin")) << "nothing reaches the target before the commit";
  EXPECT_EQ(temporaries(work_ / "big").size(), 1u);
  EXPECT_EQ(summary(ex(commit(id, 3 * kMiB, 3 * kMiB))), "ok 3145728/3145728");
  EXPECT_EQ(table_->size(), 0u);
  EXPECT_TRUE(temporaries(work_ / "big").empty());
  EXPECT_EQ(fs::status(work_ / "big/file.bin").permissions(), static_cast<fs::perms>(0600));
  ASSERT_EQ(slurp(work_ / "big/file.bin"), data);

  const std::string rid = tid(2);
  EXPECT_EQ(summary(ex(open_read(rid, "big/file.bin"))), "ok 0/3145728");
  std::string back;
  for (std::uint64_t off = 0; off < 3 * kMiB; off += kMiB) {
    auto r = ex(read_chunk(rid, off, 3 * kMiB));
    EXPECT_EQ(summary(r), "ok " + std::to_string(off + kMiB) + "/3145728");
    back += unb64(r.result.content_base64);
  }
  EXPECT_EQ(back, data);
  auto past_end = ex(read_chunk(rid, 3 * kMiB, 3 * kMiB));
  EXPECT_EQ(summary(past_end), "ok 3145728/3145728");
  EXPECT_EQ(past_end.result.content_base64, "");
  EXPECT_EQ(summary(ex(commit(rid, 3 * kMiB, 3 * kMiB))), "ok 3145728/3145728");
  EXPECT_EQ(table_->size(), 0u);
}

TEST_F(FilesTransfers, TargetKeepsItsContentUntilCommitAndAbortLeavesItAlone) {
  put_file(work_ / "doc", "old");
  EXPECT_EQ(summary(ex(open_write(tid(1), "doc", 3))), "ok 0/3");
  EXPECT_EQ(summary(ex(chunk(tid(1), 0, 3, "new"))), "ok 3/3");
  EXPECT_EQ(slurp(work_ / "doc"), "old");
  EXPECT_EQ(summary(ex(cmd(tid(1), "abort", "", 3, 3))), "ok 3/3");
  EXPECT_EQ(slurp(work_ / "doc"), "old");
  EXPECT_TRUE(temporaries(work_).empty());

  EXPECT_EQ(summary(ex(open_write(tid(2), "doc", 3))), "ok 0/3");
  EXPECT_EQ(summary(ex(chunk(tid(2), 0, 3, "new"))), "ok 3/3");
  EXPECT_EQ(summary(ex(commit(tid(2), 3, 3))), "ok 3/3");
  EXPECT_EQ(slurp(work_ / "doc"), "new");

  // A write announced as empty commits an empty file.
  EXPECT_EQ(summary(ex(open_write(tid(3), "empty", 0))), "ok 0/0");
  EXPECT_EQ(summary(ex(commit(tid(3), 0, 0))), "ok 0/0");
  EXPECT_EQ(slurp(work_ / "empty"), "");
}

TEST_F(FilesTransfers, ReadOfAnEmptyFile) {
  put_file(work_ / "zero", "");
  EXPECT_EQ(summary(ex(open_read(tid(1), "zero", 10))), "ok 0/0");
  auto r = ex(read_chunk(tid(1), 0, 0));
  EXPECT_EQ(summary(r), "ok 0/0");
  EXPECT_EQ(r.result.content_base64, "");
  EXPECT_EQ(summary(ex(commit(tid(1), 0, 0))), "ok 0/0");
}

TEST_F(FilesTransfers, AtMostEightAtOnce) {
  put_file(work_ / "src", "data");
  for (int i = 1; i <= 8; ++i) {
    auto open = i % 2 ? open_read(tid(i), "src") : open_write(tid(i), "dst" + std::to_string(i), 4);
    EXPECT_EQ(summary(ex(open)), "ok 0/4") << i;
  }
  EXPECT_EQ(summary(ex(open_write(tid(9), "ninth", 4))), "unavailable 0/4");
  EXPECT_EQ(table_->size(), 8u);
  EXPECT_EQ(temporaries(work_).size(), 4u);
  EXPECT_EQ(summary(ex(cmd(tid(4), "abort", "", 4, 0))), "ok 0/4");
  EXPECT_EQ(temporaries(work_).size(), 3u);
  EXPECT_EQ(summary(ex(open_write(tid(9), "ninth", 4))), "ok 0/4");
  EXPECT_EQ(table_->size(), 8u);
}

TEST_F(FilesTransfers, IdleTransfersExpire) {
  EXPECT_EQ(summary(ex(open_write(tid(1), "slow", 3))), "ok 0/3");
  now_ += 29s;
  EXPECT_EQ(summary(ex(chunk(tid(1), 0, 3, "a"))), "ok 1/3");  // activity restarts the idle time
  now_ += 29s;
  EXPECT_EQ(summary(ex(chunk(tid(1), 1, 3, "b"))), "ok 2/3");
  now_ += 30s;
  EXPECT_EQ(summary(ex(chunk(tid(1), 2, 3, "c"))), "unavailable 2/3");
  EXPECT_TRUE(temporaries(work_).empty());
  EXPECT_FALSE(fs::exists(work_ / "slow"));

  // The session's periodic pass does the same between commands.
  EXPECT_EQ(summary(ex(open_write(tid(2), "slow", 3))), "ok 0/3");
  now_ += 29s;
  table_->expire();
  EXPECT_EQ(table_->size(), 1u);
  now_ += 1s;
  table_->expire();
  EXPECT_EQ(table_->size(), 0u);
  EXPECT_TRUE(temporaries(work_).empty());
}

TEST_F(FilesTransfers, ShrunkIdleTime) {
  // A table built with an idle time of zero keeps nothing from one exchange to the next.
  Transfers table(TransferSettings{.idle = 0s});
  table.activate(kGen);
  EXPECT_EQ(summary(table.exchange(store(), kGen, open_write(tid(1), "f", 1))), "ok 0/1");
  EXPECT_EQ(summary(table.exchange(store(), kGen, chunk(tid(1), 0, 1, "x"))), "unavailable 0/1");
  EXPECT_TRUE(temporaries(work_).empty());
}

TEST_F(FilesTransfers, TransfersBelongToTheirConnection) {
  EXPECT_EQ(summary(ex(open_write(tid(1), "f", 2))), "ok 0/2");
  EXPECT_EQ(summary(ex(chunk(tid(1), 0, 2, "a"), kGen + 1)), "unavailable 0/2");  // not the active connection
  EXPECT_EQ(table_->size(), 1u);

  // A new connection empties the table.
  table_->activate(kGen + 1);
  EXPECT_TRUE(temporaries(work_).empty());
  EXPECT_EQ(summary(ex(chunk(tid(1), 0, 2, "a"), kGen + 1)), "unavailable 0/2");
  EXPECT_EQ(summary(ex(open_write(tid(2), "g", 2), kGen + 1)), "ok 0/2");

  // A late clean-up of the old connection touches nothing of the new one.
  table_->release(kGen);
  EXPECT_EQ(table_->active(), kGen + 1);
  EXPECT_EQ(table_->size(), 1u);

  // The new connection ending takes its transfers and leaves no connection served.
  table_->release(kGen + 1);
  EXPECT_EQ(table_->active(), std::nullopt);
  EXPECT_EQ(table_->size(), 0u);
  EXPECT_TRUE(temporaries(work_).empty());
  EXPECT_EQ(summary(ex(open_write(tid(3), "h", 2), kGen + 1)), "unavailable 0/2");
}

TEST_F(FilesTransfers, ChecksDecideInOrder) {
  const std::string other_agent = "99999999-8888-4777-8666-555555555555";
  const std::string other_assignment = "44444444-3333-4222-8111-000000000000";
  auto as_other = [&](AssignmentFileTransfer c) {
    c.agent_id = other_agent;
    c.assignment_id = other_assignment;
    return c;
  };
  auto with_assignment = [](AssignmentFileTransfer c, std::string a) {
    c.assignment_id = std::move(a);
    return c;
  };
  struct Case {
    const char* what;
    std::vector<AssignmentFileTransfer> setup;  // each must succeed
    AssignmentFileTransfer probe;
    const char* expected;
    bool first_remains = false;  // whether tid(1) is still open afterwards
  };
  std::vector<AssignmentFileTransfer> eight;
  for (int i = 1; i <= 8; ++i) eight.push_back(open_write(tid(i), "f" + std::to_string(i), 4));
  const std::vector<Case> cases = {
      {"unknown assignment before sizes", {}, with_assignment(open_write(tid(1), "f", 52428801), other_assignment),
       "unavailable 0/52428801"},
      {"total above 50 MiB", {}, open_write(tid(1), "f", 52428801), "too_large 0/52428801"},
      {"total of exactly 50 MiB", {}, open_write(tid(1), "f", 52428800), "ok 0/52428800", true},
      {"transfer id not a uuid", {}, open_write("transfer-1", "f", 4), "too_large 0/4"},
      {"transfer id of 32 hex digits", {}, open_write("AAAAAAAA00004000800000000000000F", "f", 4), "ok 0/4"},
      {"chunk text too long before the lookup", {}, cmd(tid(1), "write", "", 4, 0, std::string(1398105, 'A')),
       "too_large 0/4"},
      {"open with content", {}, cmd(tid(1), "open_write", "f", 4, 0, b64("x")), "invalid_path 0/4"},
      {"open with an offset before the path", {}, cmd(tid(1), "open_read", "missing", 4, 1), "invalid_path 1/4"},
      {"ninth open before its content", eight, cmd(tid(9), "open_write", "g", 4, 0, b64("x")), "unavailable 0/4",
       true},
      {"open of an id in use ends that transfer", {open_write(tid(1), "f", 4)}, open_write(tid(1), "g", 4),
       "unavailable 0/4"},
      {"unknown action on an unknown id", {}, cmd(tid(1), "frobnicate", "", 4, 0), "unavailable 0/4"},
      {"another assignment's transfer is left alone", {open_write(tid(1), "f", 4)},
       as_other(cmd(tid(1), "abort", "", 4, 0)), "unavailable 0/4", true},
      {"action with a capital", {open_read(tid(1), "src")}, cmd(tid(1), "Read", "", 4, 0), "invalid_path 0/4"},
      {"action in capitals", {open_read(tid(1), "src")}, cmd(tid(1), "READ", "", 4, 0), "invalid_path 0/4"},
      {"write on a read transfer", {open_read(tid(1), "src")}, chunk(tid(1), 0, 4, "x"), "invalid_path 0/4"},
      {"read on a write transfer", {open_write(tid(1), "f", 4)}, read_chunk(tid(1), 0, 4), "invalid_path 0/4"},
      {"read with content", {open_read(tid(1), "src")}, cmd(tid(1), "read", "", 4, 0, b64("x")),
       "invalid_path 0/4"},
      {"abort ignores offsets", {open_write(tid(1), "f", 4)}, cmd(tid(1), "abort", "", 9, 99), "ok 0/4"},
      {"offset checked before the chunk", {open_write(tid(1), "f", 4)}, cmd(tid(1), "write", "", 4, 5),
       "invalid_path 0/4"},
      {"total must match", {open_write(tid(1), "f", 4)}, chunk(tid(1), 0, 5, "x"), "invalid_path 0/4"},
      {"retry of an applied chunk", {open_write(tid(1), "f", 4), chunk(tid(1), 0, 4, "ab")},
       chunk(tid(1), 0, 4, "ab"), "invalid_path 2/4"},
      {"chunk past the total", {open_write(tid(1), "f", 4), chunk(tid(1), 0, 4, "ab")},
       chunk(tid(1), 2, 4, "cde"), "too_large 2/4"},
      {"empty chunk", {open_write(tid(1), "f", 4)}, cmd(tid(1), "write", "", 4, 0), "too_large 0/4"},
      {"chunk not base64", {open_write(tid(1), "f", 4)}, cmd(tid(1), "write", "", 4, 0, "YQ"),
       "invalid_path 0/4"},
      {"commit before the end", {open_write(tid(1), "f", 4), chunk(tid(1), 0, 4, "ab")}, commit(tid(1), 2, 4),
       "invalid_path 2/4"},
      {"commit with content", {open_write(tid(1), "f", 0)}, cmd(tid(1), "commit", "", 0, 0, b64("x")),
       "invalid_path 0/0"},
      {"open_read of a file above the total", {}, open_read(tid(1), "src", 3), "too_large 0/3"},
      {"open_read of a missing file", {}, open_read(tid(1), "missing", 3), "not_found 0/3"},
      {"open_read outside a docker working directory", {}, open_read(tid(1), "/etc/hosts"),
       "not_supported 0/52428800"},
      {"open_write of an absolute path", {}, open_write(tid(1), (work_ / "f").string(), 3), "invalid_path 0/3"},
      {"open_write through a link", {}, open_write(tid(1), "ld/f", 3), "invalid_path 0/3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work_);
    fs::create_directories(work_);
    put_file(work_ / "src", "data");
    fs::create_directory_symlink(outside_, work_ / "ld");
    auto other = record();
    other.agent_id = other_agent;
    other.assignment_id = other_assignment;
    put_records({record(), other});
    reset_table();
    for (const auto& s : c.setup) ASSERT_TRUE(ex(s).result.ok) << s.action << " " << s.transfer_id;
    EXPECT_EQ(summary(ex(c.probe)), c.expected);
    EXPECT_EQ(table_->contains(tid(1)), c.first_remains);
    if (table_->size() == 0) {
      EXPECT_TRUE(temporaries(work_).empty());
    }
    EXPECT_FALSE(fs::exists(outside_ / "f"));
  }
}

TEST_F(FilesTransfers, AFileChangingUnderAReadIsAnIoError) {
  put_file(work_ / "shrinks", std::string(10, 's'));
  EXPECT_EQ(summary(ex(open_read(tid(1), "shrinks"))), "ok 0/10");
  fs::resize_file(work_ / "shrinks", 4);
  EXPECT_EQ(summary(ex(read_chunk(tid(1), 0, 10))), "io_error 0/10");
  EXPECT_FALSE(table_->contains(tid(1)));

  put_file(work_ / "grows", "abc");
  EXPECT_EQ(summary(ex(open_read(tid(2), "grows"))), "ok 0/3");
  EXPECT_EQ(summary(ex(read_chunk(tid(2), 0, 3))), "ok 3/3");
  put_file(work_ / "grows", "abcdef");
  EXPECT_EQ(summary(ex(commit(tid(2), 3, 3))), "io_error 3/3");
  EXPECT_FALSE(table_->contains(tid(2)));
}

TEST_F(FilesTransfers, ProcessAssignmentsReadHostFiles) {
  put_record(record(AssignmentState::Running, Executor::Process));
  const auto hosts = slurp("/etc/hosts");
  EXPECT_EQ(summary(ex(open_read(tid(1), "/etc/hosts"))), "ok 0/" + std::to_string(hosts.size()));
  auto r = ex(read_chunk(tid(1), 0, hosts.size()));
  EXPECT_EQ(unb64(r.result.content_base64), hosts);
  // Writes stay relative.
  EXPECT_EQ(summary(ex(open_write(tid(2), "/tmp/x", 1))), "invalid_path 0/1");
}

TEST_F(FilesTransfers, AssignmentLeavingFileAccessEndsItsTransfer) {
  EXPECT_EQ(summary(ex(open_write(tid(1), "f", 2))), "ok 0/2");
  put_record(record(AssignmentState::Stopping));
  EXPECT_EQ(summary(ex(chunk(tid(1), 0, 2, "ab"))), "unavailable 0/2");
  EXPECT_FALSE(table_->contains(tid(1)));
  EXPECT_TRUE(temporaries(work_).empty());
}

}  // namespace
}  // namespace runner::files::testing
