/*
 * Answers the backend's chunked file commands one at a time. exchange runs step and wraps its
 * outcome in a receipt; step first discards idle transfers, then checks connection, ownership and
 * limits, and either opens a transfer or moves one chunk of an open one. A transfer is taken out
 * of the table while its command runs and put back only after a successful chunk, so an early
 * return drops it together with its file handle. The caller must have named the connection through
 * activate, or every command is refused.
 */
#include "runner/files/transfers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encode/encode.hpp"
#include "base/uuid/uuid.hpp"

namespace runner::files {

using runner::persistence::AgentsStore;
using runner::persistence::AssignmentRecord;
using runner::protocol::AssignmentFileTransfer;
using runner::protocol::AssignmentFileTransferResult;
using namespace sandbox;

namespace {

// An action outside these six matches no branch of step: once its transfer is found, it ends that
// transfer with kInvalidPath.
constexpr std::string_view kOpenRead = "open_read";
constexpr std::string_view kOpenWrite = "open_write";
constexpr std::string_view kRead = "read";
constexpr std::string_view kWrite = "write";
constexpr std::string_view kCommit = "commit";
constexpr std::string_view kAbort = "abort";

// Exactly `size` bytes at `offset`; a file that ends earlier is a failure.
Coded<Bytes> read_exact(int fd, std::uint64_t offset, std::uint64_t size) {
  Bytes out(static_cast<std::size_t>(size));
  std::size_t have = 0;
  // pread may return fewer bytes than asked, so the loop continues where the last call stopped. A
  // size of 0 skips it and gives an empty result.
  while (have < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + have, out.size() - have, static_cast<off_t>(offset + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kIoError);
    }
    // End of file before `size` bytes means that the file shrank after its size was taken.
    if (n == 0) return std::unexpected(kIoError);
    have += static_cast<std::size_t>(n);
  }
  return out;
}

}  // namespace

Coded<Transfer> Transfer::open(const AssignmentRecord& record, std::uint64_t generation,
                               const AssignmentFileTransfer& command, TransferClock::time_point now) {
  // The ids and the generation stored here are what later commands are compared with; the empty Fd
  // is replaced below.
  Transfer transfer{record.assignment_id, record.agent_id, now, Fd(), generation, 0, 0};
  if (command.action == kOpenWrite) {
    if (auto valid = validate_path(command.path); !valid) return std::unexpected(valid.error());
    auto root = working_directory(record);
    if (!root) return std::unexpected(root.error());
    auto pending = AtomicWrite::create(*root, command.path);
    if (!pending) return std::unexpected(pending.error());
    transfer.file = std::move(*pending);
    transfer.total = command.total;
    return transfer;
  }
  // The size comes from the descriptor that will be read, not from the path, so replacing the path
  // in between cannot mix two files.
  auto fd = open_for_read(record, command.path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(kIoError);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The command's total is the largest size the backend accepts.
  if (size > command.total) return std::unexpected(kTooLarge);
  transfer.file = std::move(*fd);
  // From here the real size counts, not the limit: a file of 3,000,000 bytes opened with a limit
  // of 52,428,800 gets the total 3,000,000, and later commands must repeat that number.
  transfer.total = size;
  return transfer;
}

// What step hands back to exchange, which adds the ids: the outcome and the position and total to
// report with it.
struct Transfers::Step {
  Payload outcome;
  std::uint64_t offset = 0;
  std::uint64_t total = 0;
};

void Transfers::activate(std::uint64_t generation) {
  transfers_.clear();
  active_ = generation;
}

void Transfers::release(std::uint64_t generation) {
  std::erase_if(transfers_, [&](const auto& item) { return item.second.generation == generation; });
  // A late release of an older connection must not switch off its successor: after activate(5),
  // activate(6) and release(5), 6 stays active.
  if (active_ == generation) active_.reset();
}

void Transfers::expire() {
  const auto now = settings_.now();
  std::erase_if(transfers_, [&](const auto& item) { return now - item.second.last_activity >= settings_.idle; });
}

AssignmentFileTransferResult Transfers::exchange(const AgentsStore& store, std::uint64_t generation,
                                                 const AssignmentFileTransfer& command) {
  Step done = step(store, generation, command);
  // Refusals made before step takes the transfer out leave it in the table; later failures have
  // already dropped it.
  if (std::holds_alternative<Failure>(done.outcome)) {
    // An error on a transfer's id ends that transfer, when it is this connection's and assignment's.
    if (auto it = transfers_.find(command.transfer_id);
        it != transfers_.end() && it->second.generation == generation &&
        it->second.assignment_id == command.assignment_id && it->second.agent_id == command.agent_id) {
      transfers_.erase(it);
    }
  }
  AssignmentFileTransferResult result;
  result.result = receipt(command.command_id, command.assignment_id, command.agent_id, std::move(done.outcome));
  result.transfer_id = command.transfer_id;
  result.offset = done.offset;
  result.total = done.total;
  return result;
}

Transfers::Step Transfers::step(const AgentsStore& store, std::uint64_t generation,
                                const AssignmentFileTransfer& command) {
  const auto refuse = [&](std::string_view code) { return Step{Failure{code}, command.offset, command.total}; };

  // Runs before the lookups, so an idle transfer neither takes up a slot nor can be resumed.
  expire();
  // An empty active_ differs from every generation, so nothing is served between connections.
  if (active_ != generation) return refuse(kUnavailable);
  auto record = owned_record(store, command.assignment_id, command.agent_id);
  if (!record) return refuse(record.error());
  // The encoded length is checked before any decoding, which bounds the memory one command can
  // take.
  if (command.total > kMaxTransferTotal || !base::uuid::Uuid::parse(command.transfer_id) ||
      command.content_base64.size() > kMaxBase64Chars) {
    return refuse(kTooLarge);
  }

  if (command.action == kOpenRead || command.action == kOpenWrite) {
    // The limit counts the transfers of all agents together, since they share this table.
    if (transfers_.size() >= kMaxTransfers) return refuse(kUnavailable);
    if (contains(command.transfer_id)) return refuse(kUnavailable);
    if (!command.content_base64.empty() || command.offset != 0) return refuse(kInvalidPath);
    auto opened = Transfer::open(*record, generation, command, settings_.now());
    if (!opened) return Step{Failure{opened.error()}, 0, command.total};
    const std::uint64_t total = opened->total;
    transfers_.emplace(command.transfer_id, std::move(*opened));
    return Step{Done{}, 0, total};
  }

  auto found = transfers_.find(command.transfer_id);
  if (found == transfers_.end()) return refuse(kUnavailable);
  if (found->second.generation != generation || found->second.assignment_id != command.assignment_id ||
      found->second.agent_id != command.agent_id) {
    return refuse(kUnavailable);
  }
  // Out of the table from here on: only a successful chunk puts it back.
  Transfer transfer = std::move(found->second);
  transfers_.erase(found);
  const auto end = [&](Payload outcome) { return Step{std::move(outcome), transfer.offset, transfer.total}; };
  const auto keep = [&](Payload outcome) {
    // Read again after the chunk was moved, so slow disk work does not count as idle time.
    transfer.last_activity = settings_.now();
    Step next{std::move(outcome), transfer.offset, transfer.total};
    transfers_.emplace(command.transfer_id, std::move(transfer));
    return next;
  };

  // Handled before the position check, so an abort works at whatever offset the transfer has
  // reached.
  if (command.action == kAbort) return end(Done{});
  // Both sides must agree on the position. A chunk sent twice carries the old offset and ends the
  // transfer instead of being applied again.
  if (command.offset != transfer.offset || command.total != transfer.total) return end(Failure{kInvalidPath});
  const bool commit = command.action == kCommit;
  // With the check above, this means that the transfer itself has moved all of its bytes.
  if (commit && (!command.content_base64.empty() || command.offset != command.total)) {
    return end(Failure{kInvalidPath});
  }

  // The kind of file held decides the direction: a write on a read transfer, or a read on a write
  // transfer, falls through to kInvalidPath.
  if (auto* fd = std::get_if<Fd>(&transfer.file)) {
    if (command.action == kRead && command.content_base64.empty()) {
      // The last chunk is whatever remains. At offset == total this is 0, and the read succeeds
      // with empty content and keeps the transfer open for its commit.
      const std::uint64_t n = std::min(transfer.total - transfer.offset, kMaxChunkBytes);
      auto bytes = read_exact(fd->get(), transfer.offset, n);
      if (!bytes) return end(Failure{bytes.error()});
      transfer.offset += n;
      return keep(Content{base::encode::base64_encode(*bytes)});
    }
    if (commit) {
      struct stat st {};
      // A size that changed since the open means the chunks may not form one consistent file, so
      // the commit fails.
      if (::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != transfer.total) {
        return end(Failure{kIoError});
      }
      return end(Done{});
    }
    return end(Failure{kInvalidPath});
  }

  auto& pending = std::get<AtomicWrite>(transfer.file);
  if (command.action == kWrite) {
    auto bytes = base::encode::base64_decode(command.content_base64);
    if (!bytes) return end(Failure{kInvalidPath});
    // The subtraction cannot wrap, because offset never passes total. Empty chunks are refused, so
    // an empty file is written by an open with total 0 followed directly by its commit.
    if (bytes->empty() || bytes->size() > kMaxChunkBytes || bytes->size() > transfer.total - transfer.offset) {
      return end(Failure{kTooLarge});
    }
    if (!write_all(pending.file(), bytes->data(), bytes->size())) return end(Failure{kIoError});
    // Advanced only after the whole chunk is written, so offset always matches the bytes in the
    // pending file.
    transfer.offset += bytes->size();
    return keep(Done{});
  }
  if (commit) {
    if (auto committed = pending.commit(); !committed) return end(Failure{committed.error()});
    return end(Done{});
  }
  return end(Failure{kInvalidPath});
}

}  // namespace runner::files
